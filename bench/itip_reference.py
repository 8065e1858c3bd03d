#!/usr/bin/python3
"""The reference for bench/invitation_actions: the mail exchanges of one answered invitation,
made with imaplib and smtplib. "respond" logs in over IMAPS and fetches the invitation with the
commands the core's "get" sends (size, the message in pieces, its flags), then submits the reply
over SMTPS (login, the same reply message, quit). "copy" does the same and then stores the sent
copy: a second IMAP login, the folder list and an APPEND to the Sent folder ("Gesendet").

Reads "respond" or "copy" lines on standard input and answers each with three wall times in
milliseconds, "<total> <imap> <smtp>", so the driver can interleave the reference with the
core's runs."""
import argparse
import imaplib
import smtplib
import ssl
import sys
import time

import imap_fetch


def context(args):
    return ssl.create_default_context(cafile=args.cafile)


def fetch(args):
    imap = imaplib.IMAP4_SSL(args.imap_host, args.imap_port, ssl_context=context(args))
    imap.login(args.user, args.password)
    imap.select("INBOX")
    imap_fetch.fetch_message(imap, args.uid)
    imap.logout()


def submit(args, message):
    smtp = smtplib.SMTP_SSL(args.smtp_host, args.smtp_port, context=context(args))
    smtp.login(args.user, args.smtp_password)
    smtp.sendmail(args.user, [args.recipient], message)
    smtp.quit()


def sent_copy(args, message):
    imap = imaplib.IMAP4_SSL(args.imap_host, args.imap_port, ssl_context=context(args))
    imap.login(args.user, args.password)
    imap.list('""', "*")
    imap.append("Gesendet", "(\\Seen)", None, message)
    imap.logout()


def serve(args):
    with open(args.message, "rb") as f:
        message = f.read()
    for line in sys.stdin:
        what = line.strip()
        start = time.perf_counter()
        fetch(args)
        fetched = time.perf_counter()
        submit(args, message)
        if what == "copy":
            sent_copy(args, message)
        end = time.perf_counter()
        print("%.3f %.3f %.3f" % ((end - start) * 1000.0, (fetched - start) * 1000.0, (end - fetched) * 1000.0),
              flush=True)


def main():
    p = argparse.ArgumentParser()
    for name in ("imap-host", "smtp-host", "user", "password", "smtp-password", "cafile", "message", "recipient"):
        p.add_argument("--" + name, required=True)
    for name in ("imap-port", "smtp-port", "uid"):
        p.add_argument("--" + name, type=int, required=True)
    serve(p.parse_args())


if __name__ == "__main__":
    main()
