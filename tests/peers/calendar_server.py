#!/usr/bin/python3
"""A scripted HTTPS calendar server: iCalendar feeds and the CalDAV answers Radicale will not
give (redirects, odd multistatus texts, stalls).

Listens on 127.0.0.1 at a free port with --cert/--key and prints "ready <port>". Answers are
scripted through standard input, one JSON object per line, each acknowledged with "ok":

  {"op": "route", "method": "GET", "path": "/feed.ics", "answer": {...}}
      the answer for every request with this method and path (the last one set wins)
  {"op": "resourcetype", "path": "/x/", "answer": {...}}
      the answer for a PROPFIND at this path that asks for the resource type (the check of a
      new connection); other PROPFINDs go by their routes. Without one, every path is a
      calendar collection: 207 with collection and CalDAV calendar
  {"op": "clear"}   forget every route, resource type and stored resource
  {"op": "wait_held"}   acknowledged once an answer is held (at once if one was held since
                        the last wait_held), or with "timeout" after 20 seconds
  {"op": "release"}     lets one held answer go on

An answer: {"status": 200, "body": "<text>", "body_base64": "...", "pad": 0,
            "content_type": "text/calendar", "headers": {"Location": "..."},
            "store": false, "stall": false, "from_store": false, "hold": null}
  body_base64 wins over body; pad: that many spaces appended; hold: the head and that many
  bytes of the body are sent, the rest only after a release; store: the request body is kept
  as the resource at the request's path (a later GET of the path without a route answers it);
  stall: nothing is sent afterwards, the connection stays open; from_store: the body is a
  multistatus of every stored resource (href, etag "\"<n>\"", calendar data).
A request without a route gets a stored resource for GET, otherwise 404. Every request is
recorded to --record before it is answered, one JSON object per line:
  {"method", "path", "headers": [[name, value], ...], "body_base64": "..."}
Stops when standard input closes or on SIGTERM.
"""
import argparse
import base64
import json
import os
import signal
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

routes = {}
resource_types = {}
stored = {}
lock = threading.Lock()
record_lock = threading.Lock()
record_path = None
forever = threading.Event()
held = threading.Semaphore(0)
releases = threading.Semaphore(0)


def record(entry):
    with record_lock, open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def multistatus():
    parts = ['<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" '
             'xmlns:c="urn:ietf:params:xml:ns:caldav">']
    with lock:
        items = sorted(stored.items())
    for n, (path, data) in enumerate(items, 1):
        parts.append('<d:response><d:href>%s</d:href><d:propstat><d:prop><d:getetag>"%d"</d:getetag>'
                     '<c:calendar-data>%s</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status>'
                     '</d:propstat></d:response>' % (escape(path), n, escape(data.decode("utf-8"))))
    parts.append("</d:multistatus>")
    return "".join(parts).encode("utf-8")


def calendar_collection(path):
    return {"status": 207, "content_type": "application/xml; charset=utf-8",
            "body": '<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" '
                    'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response><d:href>%s</d:href><d:propstat><d:prop>'
                    '<d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop>'
                    '<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>' % escape(path)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        record({"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                "body_base64": base64.b64encode(body).decode("ascii")})
        with lock:
            if self.command == "PROPFIND" and b"resourcetype" in body:
                answer = resource_types.get(self.path) or calendar_collection(self.path)
            else:
                answer = routes.get((self.command, self.path))
            resource = stored.get(self.path)
        if answer is None:
            if self.command == "GET" and resource is not None:
                answer = {"status": 200, "body_base64": base64.b64encode(resource).decode("ascii")}
            else:
                answer = {"status": 404, "body": ""}
        if answer.get("store"):
            with lock:
                stored[self.path] = body
        if answer.get("from_store"):
            data = multistatus()
        elif "body_base64" in answer:
            data = base64.b64decode(answer["body_base64"])
        else:
            data = answer.get("body", "").encode("utf-8")
        data += b" " * answer.get("pad", 0)
        if answer.get("stall"):
            forever.wait()
            return
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("content_type", "text/calendar; charset=utf-8"))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if answer.get("hold") is not None:
            self.wfile.write(data[:answer["hold"]])
            self.wfile.flush()
            held.release()
            releases.acquire()
            data = data[answer["hold"]:]
        self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_REPORT = do_PROPFIND = do_POST = handle_any


class Server(ThreadingHTTPServer):
    # Room for many clients connecting at once: with the default backlog of 5 the others'
    # connection attempts are dropped and retried a second later.
    request_queue_size = 128


def control():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command["op"] == "route":
            with lock:
                routes[(command["method"], command["path"])] = command["answer"]
        elif command["op"] == "resourcetype":
            with lock:
                resource_types[command["path"]] = command["answer"]
        elif command["op"] == "clear":
            with lock:
                routes.clear()
                resource_types.clear()
                stored.clear()
        elif command["op"] == "release":
            releases.release()
        elif command["op"] == "wait_held":
            if not held.acquire(timeout=20):
                print("timeout", flush=True)
                continue
        print("ok", flush=True)
    os._exit(0)


def main():
    global record_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    record_path = args.record
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    control()


if __name__ == "__main__":
    main()
