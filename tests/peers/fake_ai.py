#!/usr/bin/python3
"""A scripted stand-in for an OpenAI-style AI server (responses and chat-completions).

Listens on 127.0.0.1 twice, at free ports: HTTPS (with --cert/--key) and plain HTTP. Prints
"ready <https port>" and then "http <http port>" on standard output. Answers are scripted
through standard input, one JSON object per line, each acknowledged with "ok":

  {"op": "push", "answer": {...}}      queue one answer (answers go out in queue order)
  {"op": "default", "answer": {...}}   the answer for requests that find the queue empty
  {"op": "release"}                    let one held answer go

An answer: {"status": 200, "body": "<text>", "body_base64": "...", "pad": 0,
            "content_type": "application/json", "headers": {"Location": "..."},
            "chunked": false, "endless": false, "delay": 0, "hold": false,
            "stall": null, "cut": false, "redirect": null}
  body_base64 wins over body; pad: that many spaces appended to the body;
  chunked: sent in chunks; endless (with chunked): the body repeated without end until the
  client hangs up; delay: seconds to wait before answering; hold: answered only after a
  release; stall: "head" (nothing is ever sent) or "body" (the head and half the body, then
  nothing); cut: the body ends 100 bytes short of its Content-Length and the connection
  closes; redirect: a URL sent as Location (the status stays as given, 302 by default).
Without any answer a request gets 500 {"error":"unscripted"}. Every request is recorded to
--record before it is answered, one JSON object per line:
  {"scheme": "http"|"https", "method", "path", "headers": [[name, value], ...],
   "body_base64": "..."}
Stops when standard input closes or on SIGTERM.
"""
import argparse
import base64
import collections
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

queue = collections.deque()
default_answer = None
queue_lock = threading.Lock()
releases = threading.Semaphore(0)
record_lock = threading.Lock()
record_path = None
forever = threading.Event()  # never set: what a stalled answer waits on


def record(entry):
    with record_lock, open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


def handler_for(scheme):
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
            record({"scheme": scheme, "method": self.command, "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body_base64": base64.b64encode(raw).decode("ascii")})
            with queue_lock:
                answer = queue.popleft() if queue else default_answer
            if answer is None:
                answer = {"status": 500, "body": '{"error":"unscripted"}'}
            self.answer(answer)

        def answer(self, answer):
            if answer.get("delay"):
                time.sleep(answer["delay"])
            if answer.get("hold"):
                releases.acquire()
            if answer.get("stall") == "head":
                forever.wait()
            if "body_base64" in answer:
                body = base64.b64decode(answer["body_base64"])
            else:
                body = answer.get("body", "").encode("utf-8")
            body += b" " * answer.get("pad", 0)
            status = answer.get("status", 302 if answer.get("redirect") else 200)
            self.send_response(status)
            self.send_header("Content-Type", answer.get("content_type", "application/json"))
            if answer.get("redirect"):
                self.send_header("Location", answer["redirect"])
            for name, value in answer.get("headers", {}).items():
                self.send_header(name, value)
            if answer.get("chunked"):
                if answer.get("endless") and not body:
                    body = b" "
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    while True:
                        for start in range(0, len(body), 16384):
                            chunk = body[start:start + 16384]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        if not answer.get("endless"):
                            break
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True
                return
            if answer.get("cut"):
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if answer.get("stall") == "body":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                forever.wait()
            self.wfile.write(body)
            self.wfile.flush()

    return Handler


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    global record_path, default_answer
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", required=True)
    args = p.parse_args()
    record_path = args.record
    open(record_path, "w").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    tls = ThreadingHTTPServer(("127.0.0.1", 0), handler_for("https"))
    tls.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), handler_for("http"))
    plain.daemon_threads = True
    serve(tls)
    serve(plain)
    print("ready %d" % tls.server_address[1], flush=True)
    print("http %d" % plain.server_address[1], flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command["op"] == "push":
            with queue_lock:
                queue.append(command["answer"])
        elif command["op"] == "default":
            with queue_lock:
                default_answer = command["answer"]
        elif command["op"] == "release":
            releases.release()
        print("ok", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
