#!/usr/bin/python3
"""A scripted stand-in for the Norvash knowledge service's mail API.

HTTPS on 127.0.0.1 (a free port) with the certificate given (one for the service's fixed host,
from the test CA), announced as "ready <port>" on standard output. Scripted through standard
input, one JSON object per line, each acknowledged with "ok":

  {"op": "push", "path": "/api/mail/capabilities", "answer": {...}}
        queue one answer for requests on exactly this path (the query is not part of it)
  {"op": "release"}                let one held answer go
  {"op": "service", "settings": {...}}
        answer like the service for every path without a queued answer (settings below)
  {"op": "embedding", "text": "...", "vector": [...]}
        service mode answers this exact input text with this vector
  {"op": "deliver", "path": "/api/mail/analyze", "answer": {"cut": true}}
        the next request on this path that service mode answers is answered with these delivery
        members ("hold", "delay", "cut", "stall_after", ...): the service's state changes as
        usual, only the answer travels differently
  {"op": "reset"}                  forget queued answers, deliveries, service mode, vectors and the record

An answer (every member optional):
  {"status": 200,
   "body": "<text>" | "body_base64": "<bytes>",
   "json_pad": N,          the body (valid JSON) followed by spaces up to exactly N bytes
   "headers": [["Retry-After", "5"], ["Location", "https://..."]],
   "chunked": false,       sent in chunks of 16 KiB
   "delay": 0.0,           seconds before the head is sent
   "stall_after": K,       the head, then K body bytes, then nothing for "stall_seconds" (120)
   "cut": false,           Content-Length promises 100 bytes more than are sent; then close
   "hold": false}          answered only after a release

Service mode settings (every member optional):
  {"retry_after": "2",                 the Retry-After header of every service answer
   "capabilities": {...},              GET /api/mail/capabilities (default: personal, allowed)
   "models": {...},                    GET /api/mail/models
   "outcome": "completed" | "failed",  where analyses end
   "initial": "queued",                the status a new analysis has at its POST (any of the four)
   "category": "process",              the category a completed analysis picks when the request
                                       offers it (otherwise the first category offered)
   "reply_draft": "...",               the replyDraft of completed analyses
   "rate_limit": {"requests": N, "window": S},   429 once N requests came within S seconds
   "keys": ["nv_mail_..."],            only these bearer keys are accepted (401 otherwise)
   "sources": [...]}                   the customer sources GET /api/mail/customer-sources lists
  Analyses: POST /api/mail/analyze answers "queued", or the "initial" status (the same
  analysisId again for the same Idempotency-Key); every GET /api/mail/analyses/{id} moves it one
  step: running, then the outcome. POST .../retry restarts a failed one, DELETE forgets it ({"deleted": true}; 409 while
  running), POST .../feedback and .../knowledge answer the analysis. POST /api/mail/embeddings
  answers one 1,024-value vector per input text: the scripted one, or one made from the text's
  words (each word's SHA-256 picks a dimension and a sign). PUT /api/mail/mailboxes confirms every
  mailbox sent, POST /api/mail/customer-messages stores one message. Anything else gets 500.

Without a queued answer and outside service mode every request gets 500 {"error":"unscripted"}.
Every request is recorded to --record before it is answered, one JSON object per line:
  {"method", "path", "target", "headers": [[name, value], ...] (in arrival order),
   "body_base64", "time" (seconds since the epoch)}
Stops when standard input closes or on SIGTERM.
"""
import argparse
import base64
import collections
import hashlib
import json
import os
import re
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EMBEDDING_MODEL = "Qwen/Qwen3-Embedding-0.6B"
DIMENSIONS = 1024
CHUNK = 16384

lock = threading.Lock()
queues = collections.defaultdict(collections.deque)
deliveries = collections.defaultdict(collections.deque)  # path -> delivery members of service answers
releases = threading.Semaphore(0)
record_path = None
service = None          # the settings while service mode is on
vectors = {}            # input text -> scripted vector
analyses = {}           # analysisId -> analysis state
by_key = {}             # Idempotency-Key -> analysisId
arrivals = collections.deque()  # request times for the rate limit


def record(entry):
    with lock, open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


def reset():
    global service
    with lock:
        queues.clear()
        deliveries.clear()
        service = None
        vectors.clear()
        analyses.clear()
        by_key.clear()
        arrivals.clear()
        open(record_path, "w").close()


def json_answer(status, value, extra_headers=()):
    headers = list(extra_headers)
    return {"status": status, "body": json.dumps(value, ensure_ascii=False), "headers": headers}


# --- service mode ----------------------------------------------------------------------------

def analysis_view(a):
    view = {"analysisId": a["analysisId"], "apiVersion": "1", "accountId": a["accountId"],
            "messageId": a["messageId"], "status": a["status"], "result": None}
    if a["status"] == "completed":
        view["result"] = {"categoryId": a["categoryId"], "needsReview": True,
                          "summary": "Zusammenfassung: " + a["subject"],
                          "replyDraft": a.get("replyDraft", "Vielen Dank für Ihre Nachricht."), "priority": "normal",
                          "actionRequired": False}
    for extra in ("feedback", "knowledge"):
        if extra in a:
            view[extra] = a[extra]
    return view


def word_vector(text):
    vector = [0.0] * DIMENSIONS
    for word in re.findall(r"\w+", text.lower()):
        digest = hashlib.sha256(word.encode("utf-8")).digest()
        vector[int.from_bytes(digest[:4], "big") % DIMENSIONS] += 1.0 if digest[4] & 1 == 0 else -1.0
    if not any(vector):
        vector[0] = 1.0
    return vector


def service_answer(settings, method, path, headers, body):
    retry = [["Retry-After", settings.get("retry_after", "2")]]
    limit = settings.get("rate_limit")
    if limit:
        now = time.monotonic()
        while arrivals and now - arrivals[0] > limit.get("window", 60):
            arrivals.popleft()
        if len(arrivals) >= limit.get("requests", 1):
            return json_answer(429, {"error": "rate_limited"}, retry)
        arrivals.append(now)
    keys = settings.get("keys")
    auth = headers.get("Authorization", "")
    if keys is not None and auth not in ["Bearer " + k for k in keys]:
        return json_answer(401, {"error": "unauthorized"})
    try:
        payload = json.loads(body) if body else None
    except ValueError:
        return json_answer(400, {"error": "invalid_json"})

    if method == "GET" and path == "/api/mail/capabilities":
        return json_answer(200, settings.get("capabilities",
                                             {"apiVersion": "1", "kind": "personal", "knowledgeAllowed": True}))
    if method == "GET" and path == "/api/mail/models":
        return json_answer(200, settings.get("models", {"models": [
            {"id": EMBEDDING_MODEL, "kind": "embedding", "dimensions": DIMENSIONS},
            {"id": "norvash-mail-1", "kind": "analysis"}]}))
    if method == "POST" and path == "/api/mail/embeddings":
        if not isinstance(payload, dict) or not isinstance(payload.get("input"), list):
            return json_answer(400, {"error": "invalid_request"})
        data = [{"index": i, "embedding": vectors.get(text) or word_vector(str(text))}
                for i, text in enumerate(payload["input"])]
        return json_answer(200, {"stored": False, "model": EMBEDDING_MODEL, "data": data})
    if method == "POST" and path == "/api/mail/analyze":
        if not isinstance(payload, dict):
            return json_answer(400, {"error": "invalid_request"})
        key = headers.get("Idempotency-Key")
        if key is not None and key in by_key and by_key[key] in analyses:
            return json_answer(200, analysis_view(analyses[by_key[key]]), retry)
        categories = payload.get("categories") or []
        first = categories[0].get("id") if categories and isinstance(categories[0], dict) else None
        wanted = settings.get("category")
        if wanted is not None and any(isinstance(c, dict) and c.get("id") == wanted for c in categories):
            first = wanted
        a = {"analysisId": "ma_" + secrets.token_hex(16), "accountId": payload.get("accountId", ""),
             "messageId": payload.get("messageId", ""), "subject": str(payload.get("subject", "")),
             "categoryId": first, "status": settings.get("initial", "queued")}
        if "reply_draft" in settings:
            a["replyDraft"] = settings["reply_draft"]
        analyses[a["analysisId"]] = a
        if key is not None:
            by_key[key] = a["analysisId"]
        return json_answer(200, analysis_view(a), retry)
    match = re.fullmatch(r"/api/mail/analyses/([^/]+)(/retry|/feedback|/knowledge)?", path)
    if match:
        a = analyses.get(match.group(1))
        if a is None:
            return json_answer(404, {"error": "not_found"})
        action = match.group(2)
        if method == "GET" and action is None:
            if a["status"] == "queued":
                a["status"] = "running"
            elif a["status"] == "running":
                a["status"] = settings.get("outcome", "completed")
            return json_answer(200, analysis_view(a), retry)
        if method == "DELETE" and action is None:
            if a["status"] == "running":
                return json_answer(409, {"error": "running"})
            del analyses[a["analysisId"]]
            return json_answer(200, {"deleted": True})
        if method == "POST" and action == "/retry":
            if a["status"] != "failed":
                return json_answer(409, {"error": "not_failed"})
            a["status"] = "queued"
            return json_answer(200, analysis_view(a), retry)
        if method == "POST" and action in ("/feedback", "/knowledge"):
            if a["status"] != "completed":
                return json_answer(409, {"error": "not_completed"})
            a[action[1:]] = payload
            return json_answer(200, analysis_view(a), retry)
    if method == "PUT" and path == "/api/mail/mailboxes":
        boxes = payload.get("mailboxes") if isinstance(payload, dict) else None
        if not isinstance(boxes, list):
            return json_answer(400, {"error": "invalid_request"})
        return json_answer(200, {"apiVersion": "1", "registered": len(boxes)})
    if method == "GET" and path == "/api/mail/customer-sources":
        return json_answer(200, {"apiVersion": "1", "sources": settings.get("sources", [])})
    if method == "POST" and path == "/api/mail/customer-messages":
        if not isinstance(payload, dict):
            return json_answer(400, {"error": "invalid_request"})
        return json_answer(200, {"apiVersion": "1", "stored": 1})
    return json_answer(500, {"error": "unscripted"})


# --- the server --------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = urllib.parse.urlsplit(self.path).path
        record({"method": self.command, "path": path, "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_base64": base64.b64encode(raw).decode("ascii"), "time": time.time()})
        with lock:
            answer = queues[path].popleft() if queues[path] else None
            if answer is None and service is not None:
                answer = service_answer(service, self.command, path, self.headers, raw)
                if deliveries[path]:
                    answer = dict(answer, **deliveries[path].popleft())
        if answer is None:
            answer = {"status": 500, "body": '{"error":"unscripted"}'}
        try:
            self.answer(answer)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def answer(self, answer):
        if answer.get("hold"):
            releases.acquire()
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if "body_base64" in answer:
            body = base64.b64decode(answer["body_base64"])
        else:
            body = answer.get("body", "").encode("utf-8")
        pad = answer.get("json_pad")
        if pad is not None and pad > len(body):
            body += b" " * (pad - len(body))
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), CHUNK):
                chunk = body[start:start + CHUNK]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if answer.get("stall_after") is not None:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:answer["stall_after"]])
            self.wfile.flush()
            time.sleep(answer.get("stall_seconds", 120))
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
        self.wfile.write(body)
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up early is part of the tests


def main():
    global record_path, service
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", required=True)
    args = p.parse_args()
    record_path = args.record
    open(record_path, "w").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server = Server(("127.0.0.1", 0), Handler)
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
        op = command["op"]
        if op == "push":
            with lock:
                queues[command["path"]].append(command["answer"])
        elif op == "release":
            releases.release()
        elif op == "service":
            with lock:
                service = command.get("settings") or {}
                arrivals.clear()
        elif op == "deliver":
            with lock:
                deliveries[command["path"]].append(command["answer"])
        elif op == "embedding":
            with lock:
                vectors[command["text"]] = command["vector"]
        elif op == "reset":
            reset()
        print("ok", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
