#!/usr/bin/python3
"""The reference for bench/mail_read: the IMAP commands of one "list" (first page, every message
new), one "warm" list (first page, every message known: only flags travel) and one "get" sent
with imaplib, one TLS connection per request as the core opens one, and one "commit": a small
row written in a synced SQLite commit (WAL journal, full synchronous mode, as the store), on a
connection kept open, so that a warm list's one recorded commit has its reference too. Reads
"list", "warm", "get" or "commit" lines on standard input and answers each with the run's wall
time in milliseconds, so the driver can interleave the reference with the core's runs."""
import argparse
import imaplib
import sqlite3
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


class SmallCommit:
    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value BLOB NOT NULL)")
        self.n = 0

    def __call__(self, args):
        self.n += 1
        self.db.execute("BEGIN")
        self.db.execute("INSERT INTO meta VALUES (?1,?2) ON CONFLICT(name) DO UPDATE SET value=excluded.value",
                        ("folder", b"%072d" % self.n))
        self.db.execute("COMMIT")


def serve(args):
    runs = {"list": list_first_page, "warm": warm_first_page, "get": get_message, "commit": SmallCommit(args.db)}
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
    p.add_argument("--db", required=True, help="the SQLite file of the small commit")
    serve(p.parse_args())


if __name__ == "__main__":
    main()
