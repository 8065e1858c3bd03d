#!/usr/bin/python3
"""The reference for bench/mail_read: the IMAP commands of one "list" (first page, every message
new), one "warm" list (first page, every message known: only flags travel) and one "get" sent
with imaplib, one TLS connection per request as the core opens one. Reads "list", "warm" or
"get" lines on standard input and answers each with the run's wall time in milliseconds, so
the driver can interleave the reference with the core's runs."""
import argparse
import imaplib
import ssl
import sys
import time

import imap_fetch

PAGE = 100


def connect(args):
    context = ssl.create_default_context(cafile=args.cafile)
    imap = imaplib.IMAP4_SSL(args.host, args.port, ssl_context=context)
    imap.login(args.user, args.password)
    return imap


def first_page(args, items):
    imap = connect(args)
    imap.select("INBOX", readonly=True)
    _, data = imap.uid("SEARCH", "UNDELETED")
    uids = sorted((int(u) for u in data[0].split()), reverse=True)[:PAGE]
    if uids:
        imap.uid("FETCH", ",".join(map(str, uids)), items)
    imap.logout()


def list_first_page(args):
    first_page(args, "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)")


def warm_first_page(args):
    first_page(args, "(UID FLAGS)")


def get_message(args):
    imap = connect(args)
    imap.select("INBOX")
    imap_fetch.fetch_message(imap, args.uid)
    imap.logout()


def serve(args):
    runs = {"list": list_first_page, "warm": warm_first_page, "get": get_message}
    for line in sys.stdin:
        run = runs[line.strip()]
        start = time.perf_counter()
        run(args)
        print("%.3f" % ((time.perf_counter() - start) * 1000.0), flush=True)


def main():
    p = argparse.ArgumentParser()
    for name in ("host", "user", "password", "cafile"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--uid", type=int, required=True)
    serve(p.parse_args())


if __name__ == "__main__":
    main()
