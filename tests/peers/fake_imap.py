#!/usr/bin/python3
"""A scripted IMAP server for what Dovecot cannot show: XOAUTH2 continuations, a server
that never greets, and a plain-text server that records what a client sends it.

Listens on 127.0.0.1 on a free port and announces "ready <port>" on standard output.
Stops when standard input closes or on SIGTERM. Connections are served one per thread.

Modes:
  script  TLS; greets, answers AUTHENTICATE with the given continuations, then OK or NO;
          CAPABILITY, NOOP, LOGOUT as usual (LOGOUT refused with --refuse-logout);
          every command line is recorded.
  silent  TLS handshake, then nothing is ever sent.
  plain   no TLS; greets in clear text and records every byte received. A LOGIN is
          answered OK, so a client that signs in without TLS would not notice.

Recorded to --record, one JSON object per line:
  {"line": "<client line>"}   script mode, each line the client sent, without CRLF
  {"raw": "<hex>"}            plain mode, each chunk received
  {"closed": true}            the client's connection ended
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["script", "silent", "plain"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record", required=True)
    p.add_argument("--continuations", default='[""]',
                   help='JSON list: the text after "+ " of each continuation, null for a bare "+"')
    p.add_argument("--final", choices=["OK", "NO"], default="OK")
    p.add_argument("--refuse-logout", action="store_true", help="answer LOGOUT with NO")
    return p.parse_args()


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **fields):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(fields) + "\n")
            f.flush()


def read_line(conn, buffer):
    while b"\n" not in buffer:
        chunk = conn.recv(4096)
        if not chunk:
            return None, buffer
        buffer += chunk
    line, _, rest = buffer.partition(b"\n")
    return line.rstrip(b"\r"), rest


def serve_script(conn, args, recorder):
    continuations = json.loads(args.continuations)
    conn.sendall(b"* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] Fake IMAP ready\r\n")
    buffer = b""
    while True:
        line, buffer = read_line(conn, buffer)
        if line is None:
            return
        text = line.decode("latin-1")
        recorder.write(line=text)
        parts = text.split(" ", 2)
        tag = parts[0]
        command = parts[1].upper() if len(parts) > 1 else ""
        if command == "AUTHENTICATE":
            for challenge in continuations:
                conn.sendall(b"+\r\n" if challenge is None else ("+ " + challenge + "\r\n").encode())
                answer, buffer = read_line(conn, buffer)
                if answer is None:
                    return
                recorder.write(line=answer.decode("latin-1"))
            if args.final == "OK":
                conn.sendall((tag + " OK AUTHENTICATE completed\r\n").encode())
            else:
                conn.sendall((tag + " NO [AUTHENTICATIONFAILED] AUTHENTICATE failed\r\n").encode())
        elif command == "CAPABILITY":
            conn.sendall(("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n" + tag + " OK done\r\n").encode())
        elif command == "NOOP":
            conn.sendall((tag + " OK done\r\n").encode())
        elif command == "LOGOUT":
            if args.refuse_logout:
                conn.sendall((tag + " NO LOGOUT refused\r\n").encode())
            else:
                conn.sendall(("* BYE bye\r\n" + tag + " OK done\r\n").encode())
            return
        else:
            conn.sendall((tag + " BAD unknown command\r\n").encode())


def serve_silent(conn):
    while conn.recv(4096):
        pass


def serve_plain(conn, recorder):
    conn.sendall(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Plain IMAP ready\r\n")
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        recorder.write(raw=chunk.hex())
        for line in chunk.split(b"\n"):
            parts = line.split(b" ")
            if len(parts) > 1 and parts[1].upper() == b"LOGIN":
                conn.sendall(parts[0] + b" OK Logged in\r\n")


def handle(raw, args, context, recorder):
    try:
        if context is not None:
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                return
        else:
            conn = raw
        try:
            if args.mode == "script":
                serve_script(conn, args, recorder)
            elif args.mode == "silent":
                serve_silent(conn)
            else:
                serve_plain(conn, recorder)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()
    finally:
        recorder.write(closed=True)


def main():
    args = parse_args()
    recorder = Recorder(args.record)
    context = None
    if args.mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def accept_loop():
        while True:
            try:
                raw, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(raw, args, context, recorder), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("ready %d\n" % server.getsockname()[1])
    sys.stdout.flush()
    # Standard input closing (the test ended, however it ended) stops the server.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
