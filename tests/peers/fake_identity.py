#!/usr/bin/python3
"""A scripted stand-in for the Microsoft identity platform's devicecode and token endpoints.

HTTPS on 127.0.0.1 (a free port), announced as "ready <port>" on standard output. Answers
are scripted per endpoint (the last path segment) through standard input, one JSON object
per line, each acknowledged with "ok":

  {"op": "push", "endpoint": "token", "answer": {...}}   queue one answer
  {"op": "release"}                                      let one held answer go

An answer: {"status": 200, "body": "<text>", "content_type": "application/json",
            "headers": {"Location": "..."}, "chunked": false, "hold": false,
            "pad": 0, "cut": false}
  (pad: that many spaces appended to the body; cut: the body ends 100 bytes short of its
  Content-Length and the connection closes)
A request without a queued answer gets 500 {"error": "unscripted"}. Every request is
recorded to --record before it is answered, one JSON object per line:
  {"method": ..., "path": ..., "content_type": ..., "body": ..., "form": {name: value}}
Stops when standard input closes or on SIGTERM.
"""
import argparse
import collections
import json
import os
import signal
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

queues = collections.defaultdict(collections.deque)
queues_lock = threading.Lock()
releases = threading.Semaphore(0)
record_lock = threading.Lock()
record_path = None


def record(entry):
    with record_lock, open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        text = raw.decode("utf-8", "replace")
        form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        path = urllib.parse.urlsplit(self.path).path
        record({"method": self.command, "path": path, "content_type": self.headers.get("Content-Type", ""),
                "body": text, "form": form})
        endpoint = path.rstrip("/").rsplit("/", 1)[-1]
        with queues_lock:
            answer = queues[endpoint].popleft() if queues[endpoint] else None
        if answer is None:
            answer = {"status": 500, "body": '{"error":"unscripted"}'}
        if answer.get("hold"):
            releases.acquire()
        body = (answer.get("body", "") + " " * answer.get("pad", 0)).encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), 16384):
                chunk = body[start:start + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif answer.get("cut"):
            # Promises more than it sends, then hangs up.
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        self.wfile.flush()


def main():
    global record_path
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", required=True)
    args = p.parse_args()
    record_path = args.record
    open(record_path, "w").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command["op"] == "push":
            with queues_lock:
                queues[command["endpoint"]].append(command["answer"])
        elif command["op"] == "release":
            releases.release()
        print("ok", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
