#!/usr/bin/python3
"""A stand-in for the maker's account server, with scriptable faults.

HTTP/1.1 on --bind (127.0.0.1 unless told, "::1" for the IPv6 loopback) and a port the kernel
picks; HTTPS when --cert and --key are given. Prints "ready <port>" once it listens. Every
request is recorded (in memory, and to --record as one JSON object per line) before it is
answered. Stops when standard input closes or on SIGTERM.

Behaviour (JSON bodies; refusals are {"error": "<German sentence>"} with a 4xx status):
  every request needs "X-Tavolind-Request: 1"; the session is the cookie "tavolind_session".
  POST /api/auth/login, /api/auth/register  {email, password, otp, device}
       -> {"authenticated": true, "email"} and Set-Cookie; an account with an authenticator
          needs its code as `otp` (login). A new account's profile is the empty one.
  GET  /api/session                          -> {"authenticated": bool}
  POST /api/auth/logout                      -> {"loggedOut": true}, the session ends
  GET  /api/profile                          -> {"revision", "snapshot"}
  PUT  /api/profile {expectedRevision, snapshot} -> {"revision"}; a stale revision is a 409.
       The revision is the SHA-256 of the profile's canonical text, computed here on its own.
  POST /api/security {operation, ...}         status, totp_begin (-> secret), totp_confirm,
       totp_disable, recovery_create (-> recoveryKey), password (-> loggedOut true), revoke
  POST /api/auth/recover {email, recoveryKey, newPassword}
  POST /api/team {operation, ...}             list, create, members, grant, revoke, delete,
       mail (a write `mailOperation` on a "read" mailbox is refused), invitation
  POST /api/managed-ai {operation, requestId} start, poll: queued, running, then completed
       after `managed_ai_polls` polls
  POST /api/command {command: "calendar_preferences", args}  keeps the chosen `id`

Control, one JSON object per line on standard input, each answered by one JSON line
({"ok": true, ...} or {"error": "..."}):
  {"op": "push", "path": "/api/team", "answer": ANSWER}   the next request to that path (or
        "*" for any path) gets ANSWER instead of the behaviour; queued per path
  {"op": "release"}                      lets one held head, stall or unended body go on
  {"op": "account", "email", "password", "otp": "123456" (authenticator on),
        "recoveryKey", "snapshot"}         creates or replaces an account
  {"op": "session", "email", "device"}   a new session; answers "cookie" ("tavolind_session=...")
  {"op": "profile", "email"[, "snapshot"]}  answers (or sets) "snapshot" and "revision"
  {"op": "team", "name", "email", "owner", "members": {email: role}}  answers "id"
  {"op": "config", "managed_ai_polls": N, "calendar_id": "text"|"none"|"number",
        "otp_code": "123456"}
  {"op": "state"}                        accounts (sessions, switches, calendar choice), teams
  {"op": "digest", "snapshot"}           the revision of that snapshot
  {"op": "requests"}                     every recorded request, in order of arrival
  {"op": "count", "path"}                how many requests reached that path
  {"op": "clear"}                        forgets the recorded requests and queued answers

ANSWER: {"status": 200, "body": "<text>" | "json": VALUE | "body_base64": "..." |
         "size": N (a JSON document of exactly N >= 10 bytes), "real": true (the behaviour's
         own status and body),
         "content_type": "application/json" (null: none), "headers": [[name, value], ...] or
         {name: value} (values as Latin-1 bytes, so two Set-Cookie or bytes above 126 are
         possible),
         "raw_headers": ["Name: value with \\r inside", ...], "header_flood": N (that many bytes
         of filler headers),
         "hold": true | "hold_ms": MS (the head waits for a release, or that long),
         "stall_at": BYTES with "stall": true | "stall_ms": MS (the body pauses there),
         "cut_at": BYTES (the body ends there although Content-Length promised it all),
         "trickle_bytes": K, "trickle_ms": MS (the body in pieces of K bytes, MS apart),
         "chunked": true, "chunked_end": false (no last chunk; then waits for a release)}
A recorded request: {"seq", "method", "path", "query", "headers": [[name, value], ...],
  "body" (UTF-8, broken bytes replaced), "body_base64", "done" (the sequence number at which
  its answer was complete, null before)}.
"""
import argparse
import base64
import collections
import hashlib
import json
import math
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.RLock()
releases = threading.Semaphore(0)
queues = collections.defaultdict(collections.deque)
recorded = []
record_path = None
sequence = 0

config = {"managed_ai_polls": 2, "calendar_id": "text", "otp_code": "123456"}
accounts = {}   # email -> account
sessions = {}   # cookie value -> {"email", "device", "id", "lastActive"}
teams = {}      # id -> {"id", "name", "email", "owner", "members": {email: role}}
managed = {}    # requestId -> {"email", "polls", "mode"}
session_ids = [0]
team_ids = [0]

READ_MAIL_OPERATIONS = {"list", "folders", "get", "attachment", "cached", "conversation", "contacts", "search"}


# --- The profile's canonical text ---------------------------------------------------------

def canonical_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\r":
            out.append("\\r")
        elif code < 0x20:
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical_float(value):
    """Shortest round-trip digits; plain notation for decimal exponents -5 to 15."""
    if math.isnan(value) or math.isinf(value):
        raise ValueError("not a finite number")
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0:
        return sign + "0.0"
    text = repr(abs(value))  # Python's repr is the shortest text that reads back the same
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    leading = len(digits) - len(digits.lstrip("0"))
    significant = digits[leading:].rstrip("0") or "0"
    power = (len(digits) - leading - 1) + int(exponent or "0") - len(fraction)
    if -5 <= power <= 15:
        if power >= 0:
            head = significant[:power + 1].ljust(power + 1, "0")
            tail = significant[power + 1:] or "0"
        else:
            head = "0"
            tail = "0" * (-power - 1) + significant
        return sign + head + "." + tail
    rest = "." + significant[1:] if len(significant) > 1 else ""
    return sign + significant[0] + rest + "e" + ("+" if power > 0 else "-") + str(abs(power))


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return canonical_float(value)
    if isinstance(value, str):
        return canonical_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(canonical_string(k) + ":" + canonical(value[k]) for k in keys) + "}"
    raise ValueError("not a JSON value")


def revision(snapshot):
    text = ('{"version":' + str(snapshot["version"]) + ',"credentials":' + canonical(snapshot["credentials"]) +
            ',"calendar":' + canonical(snapshot["calendar"]) + "}")
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def empty_profile():
    return {"version": 1, "calendar": [], "credentials": {
        "accounts": {}, "address_book": [], "calendars": [], "managed_ai_examples": [], "norvash_jobs": [],
        "knowledge_exclusions": [], "auto_summary_suppressed": []}}


def is_snapshot(value):
    return (isinstance(value, dict) and set(value) == {"version", "credentials", "calendar"} and
            isinstance(value["version"], int) and not isinstance(value["version"], bool) and
            0 <= value["version"] <= 255)


def no_constants(name):
    raise ValueError("not JSON: " + name)


def parse_json(raw):
    return json.loads(raw.decode("utf-8"), parse_constant=no_constants)


# --- Accounts and sessions ------------------------------------------------------------------

def new_account(email, password, snapshot=None):
    snapshot = snapshot if snapshot is not None else empty_profile()
    return {"email": email, "password": password, "totp": False, "totp_pending": None, "recovery_key": None,
            "snapshot": snapshot, "revision": revision(snapshot), "calendar_id": None}


def new_session(email, device):
    session_ids[0] += 1
    token = secrets.token_urlsafe(24)
    sessions[token] = {"email": email, "device": device, "id": "s%d" % session_ids[0],
                       "lastActive": int(time.time())}
    return token


def end_sessions(email, keep=None):
    for token in [t for t, s in sessions.items() if s["email"] == email and t != keep]:
        del sessions[token]


def cookie_header(token):
    return "tavolind_session=%s; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000" % token


def session_of(headers):
    for value in headers.get_all("Cookie") or []:
        for part in value.split(";"):
            name, _, token = part.strip().partition("=")
            if name == "tavolind_session" and token in sessions:
                return token
    return None


def refuse(status, sentence):
    return status, {"error": sentence}, []


# --- The behaviour ----------------------------------------------------------------------------

def auth(method, body, register):
    if method != "POST":
        return refuse(405, "Methode nicht erlaubt.")
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("email", "password")):
        return refuse(400, "Bitte E-Mail-Adresse und Passwort angeben.")
    email, password = body["email"], body["password"]
    otp = body.get("otp") if isinstance(body.get("otp"), str) else ""
    device = body.get("device") if isinstance(body.get("device"), str) else ""
    if register:
        if email in accounts:
            return refuse(409, "Für diese E-Mail-Adresse besteht bereits ein Konto.")
        accounts[email] = new_account(email, password)
    else:
        account = accounts.get(email)
        if account is None or account["password"] != password:
            return refuse(401, "E-Mail-Adresse oder Passwort ist falsch.")
        if account["totp"]:
            if otp == "":
                return refuse(401, "Bitte den Code aus der Authenticator-App eingeben.")
            if otp != config["otp_code"]:
                return refuse(401, "Der Code aus der Authenticator-App stimmt nicht.")
    token = new_session(email, device)
    return 200, {"authenticated": True, "email": email}, [("Set-Cookie", cookie_header(token))]


def profile(method, body, account):
    if method == "GET":
        return 200, {"revision": account["revision"], "snapshot": account["snapshot"]}, []
    if method != "PUT":
        return refuse(405, "Methode nicht erlaubt.")
    if not isinstance(body, dict) or not isinstance(body.get("expectedRevision"), str) or \
            not is_snapshot(body.get("snapshot")):
        return refuse(400, "Ungültiges Profil.")
    if body["expectedRevision"] != account["revision"]:
        return refuse(409, "Das Profil wurde inzwischen auf einem anderen Gerät geändert.")
    try:
        new_revision = revision(body["snapshot"])
    except (ValueError, UnicodeEncodeError):
        return refuse(400, "Ungültiges Profil.")
    account["snapshot"] = body["snapshot"]
    account["revision"] = new_revision
    return 200, {"revision": new_revision}, []


def security(body, account, token):
    operation = body.get("operation") if isinstance(body, dict) else None
    text = lambda key: body.get(key) if isinstance(body.get(key), str) else ""
    if operation == "status":
        listed = [{"id": s["id"], "device": s["device"], "current": t == token, "lastActive": s["lastActive"]}
                  for t, s in sessions.items() if s["email"] == account["email"]]
        return 200, {"totpEnabled": account["totp"], "recoveryEnabled": account["recovery_key"] is not None,
                     "sessions": listed}, []
    if operation in ("password", "recovery_create", "totp_begin", "totp_disable") and \
            text("password") != account["password"]:
        return refuse(403, "Das Passwort stimmt nicht.")
    if operation == "totp_begin":
        account["totp_pending"] = base64.b32encode(secrets.token_bytes(10)).decode("ascii")
        return 200, {"secret": account["totp_pending"]}, []
    if operation == "totp_confirm":
        if account["totp_pending"] is None:
            return refuse(400, "Bitte die Einrichtung zuerst beginnen.")
        if text("otp") != config["otp_code"]:
            return refuse(400, "Der Code aus der Authenticator-App stimmt nicht.")
        account["totp"], account["totp_pending"] = True, None
        return 200, {"totpEnabled": True}, []
    if operation == "totp_disable":
        account["totp"] = False
        return 200, {"totpEnabled": False}, []
    if operation == "recovery_create":
        account["recovery_key"] = "-".join(secrets.token_hex(3).upper() for _ in range(4))
        return 200, {"recoveryKey": account["recovery_key"]}, []
    if operation == "password":
        if len(text("newPassword")) < 8:
            return refuse(400, "Das neue Passwort braucht mindestens 8 Zeichen.")
        account["password"] = text("newPassword")
        end_sessions(account["email"])
        return 200, {"loggedOut": True}, []
    if operation == "revoke":
        target = text("sessionId")
        mine = [t for t, s in sessions.items() if s["email"] == account["email"]]
        ended = [t for t in mine if (t != token if target == "others" else sessions[t]["id"] == target)]
        for t in ended:
            del sessions[t]
        return 200, {"revoked": len(ended), "loggedOut": token in ended}, []
    return refuse(400, "Unbekannte Kontoaktion.")


def recover(body):
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in
                                             ("email", "recoveryKey", "newPassword")):
        return refuse(400, "Bitte E-Mail-Adresse, Wiederherstellungsschlüssel und neues Passwort angeben.")
    account = accounts.get(body["email"])
    if account is None or account["recovery_key"] is None or account["recovery_key"] != body["recoveryKey"]:
        return refuse(403, "Der Wiederherstellungsschlüssel passt nicht zu diesem Konto.")
    if len(body["newPassword"]) < 8:
        return refuse(400, "Das neue Passwort braucht mindestens 8 Zeichen.")
    account["password"] = body["newPassword"]
    end_sessions(account["email"])
    return 200, {"recovered": True}, []


def team_role(team, email):
    if team["owner"] == email:
        return "owner"
    return team["members"].get(email)


def team(body, account):
    email = account["email"]
    operation = body.get("operation") if isinstance(body, dict) else None
    if operation == "list":
        listed = [{"id": t["id"], "name": t["name"], "email": t["email"], "role": team_role(t, email)}
                  for t in teams.values() if team_role(t, email)]
        return 200, listed, []
    if operation == "create":
        accounts_of_profile = account["snapshot"].get("credentials", {}).get("accounts", {})
        mailbox = accounts_of_profile.get(body.get("accountId")) if isinstance(accounts_of_profile, dict) else None
        if not isinstance(mailbox, dict) or not isinstance(body.get("name"), str) or not body["name"]:
            return refuse(400, "Dieses Postfach ist nicht im synchronisierten Profil.")
        team_ids[0] += 1
        created = {"id": "team:%d" % team_ids[0], "name": body["name"], "email": mailbox.get("email", ""),
                   "owner": email, "members": {}}
        teams[created["id"]] = created
        return 200, {"id": created["id"]}, []
    found = teams.get(body.get("id"))
    role = team_role(found, email) if found else None
    if role is None:
        return refuse(404, "Team-Postfach nicht gefunden.")
    if operation in ("members", "grant", "revoke", "delete") and role != "owner":
        return refuse(403, "Nur die Eigentümerin oder der Eigentümer verwaltet dieses Team-Postfach.")
    if operation == "members":
        return 200, {"members": [{"email": e, "role": r} for e, r in sorted(found["members"].items())]}, []
    if operation == "grant":
        if body.get("role") not in ("read", "write") or not isinstance(body.get("email"), str):
            return refuse(400, "Bitte eine E-Mail-Adresse und die Rolle read oder write angeben.")
        found["members"][body["email"]] = body["role"]
        return 200, {"granted": True}, []
    if operation == "revoke":
        found["members"].pop(body.get("email"), None)
        return 200, {"revoked": True}, []
    if operation == "delete":
        del teams[found["id"]]
        return 200, {"deleted": True}, []
    if operation == "mail":
        mail_operation = body.get("mailOperation")
        if role == "read" and mail_operation not in READ_MAIL_OPERATIONS:
            return refuse(403, "Dieses Team-Postfach ist für dich nur lesbar.")
        if mail_operation == "list":
            return 200, {"messages": [], "total": 0, "next": None, "validity": 1, "completeLoaded": True}, []
        if mail_operation == "folders":
            return 200, [{"path": "INBOX", "name": "Posteingang", "type": "inbox", "unread": 0,
                          "unreadKnown": True}], []
        return 200, {"ok": True, "mailOperation": mail_operation}, []
    if operation == "invitation":
        if role == "read":
            return refuse(403, "Dieses Team-Postfach ist für dich nur lesbar.")
        return 200, {"ok": True}, []
    return refuse(400, "Unbekannte Team-Aktion.")


def managed_ai(body, account):
    operation = body.get("operation") if isinstance(body, dict) else None
    request_id = body.get("requestId") if isinstance(body, dict) else None
    if not isinstance(request_id, str) or not request_id:
        return refuse(400, "Anfrage-ID fehlt.")
    if operation == "start":
        managed[request_id] = {"email": account["email"], "polls": 0, "mode": body.get("mode")}
        return 200, {"requestId": request_id, "status": "queued"}, []
    job = managed.get(request_id)
    if operation != "poll":
        return refuse(400, "Unbekannte KI-Aktion.")
    if job is None or job["email"] != account["email"]:
        return refuse(404, "Unbekannte KI-Anfrage.")
    job["polls"] += 1
    if job["polls"] < config["managed_ai_polls"]:
        return 200, {"requestId": request_id, "status": "running"}, []
    return 200, {"requestId": request_id, "status": "completed",
                 "text": "Vielen Dank für Ihre Nachricht. Ich melde mich morgen."}, []


def command(body, account):
    if not isinstance(body, dict) or body.get("command") != "calendar_preferences":
        return refuse(400, "Unbekannter Befehl.")
    args = body.get("args")
    if not isinstance(args, dict):
        return refuse(400, "Ungültige Kalendereinstellung.")
    if "id" in args:
        if not isinstance(args["id"], str) or not args["id"]:
            return refuse(400, "Ungültiger Standardkalender.")
        account["calendar_id"] = args["id"]
    mode = config["calendar_id"]
    if mode == "none":
        return 200, {"saved": True}, []
    if mode == "number":
        return 200, {"id": 5}, []
    return 200, {"id": account["calendar_id"] or "local"}, []


def behave(method, path, headers, raw):
    """The account server's own answer: (status, JSON value, extra headers)."""
    if headers.get("X-Tavolind-Request") != "1":
        return refuse(400, "Anfrage ohne Quiravelle-Kennung.")
    body = None
    if raw:
        try:
            body = parse_json(raw)
        except ValueError:
            return refuse(400, "Ungültiges JSON.")
    with lock:
        if path in ("/api/auth/login", "/api/auth/register"):
            return auth(method, body, path.endswith("register"))
        if path == "/api/auth/recover":
            return recover(body)
        token = session_of(headers)
        if path == "/api/session":
            return 200, {"authenticated": token is not None}, []
        known = ("/api/auth/logout", "/api/profile", "/api/security", "/api/team", "/api/managed-ai", "/api/command")
        if path not in known:
            return refuse(404, "Nicht gefunden.")
        if token is None:
            return refuse(401, "Bitte erneut anmelden.")
        sessions[token]["lastActive"] = int(time.time())
        account = accounts[sessions[token]["email"]]
        if path == "/api/profile":
            return profile(method, body, account)
        if method != "POST":
            return refuse(405, "Methode nicht erlaubt.")
        if path == "/api/auth/logout":
            del sessions[token]
            return 200, {"loggedOut": True}, []
        if path == "/api/security":
            return security(body, account, token)
        if path == "/api/team":
            return team(body, account)
        if path == "/api/managed-ai":
            return managed_ai(body, account)
        return command(body, account)


# --- Transport --------------------------------------------------------------------------------

def wait(answer, flag, ms_key):
    if answer.get(flag):
        releases.acquire()
    elif answer.get(ms_key):
        time.sleep(answer[ms_key] / 1000.0)


def sized_document(size):
    if size < 10:
        raise ValueError("size below 10")
    return ('{"pad":"' + "x" * (size - 10) + '"}').encode("ascii")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def serve(self):
        global sequence
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        with lock:
            sequence += 1
            entry = {"seq": sequence, "method": self.command, "path": path, "query": split.query,
                     "headers": [[k, v] for k, v in self.headers.items()],
                     "body": raw.decode("utf-8", "replace"), "body_base64": base64.b64encode(raw).decode("ascii"),
                     "done": None}
            recorded.append(entry)
            if record_path:
                with open(record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            answer = None
            for key in (path, "*"):
                if queues[key]:
                    answer = queues[key].popleft()
                    break
        self.close_connection = True
        self.entry = entry
        try:
            self.answer(answer or {"real": True}, self.command, path, raw)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.mark_done()

    def mark_done(self):
        """Numbers the answer's end just before its last bytes go out: whatever the client does
        after reading it comes later."""
        global sequence
        with lock:
            if self.entry["done"] is None:
                sequence += 1
                self.entry["done"] = sequence

    def answer(self, answer, method, path, raw):
        extra = []
        if answer.get("real"):
            status, document, extra = behave(method, path, self.headers, raw)
            body = json.dumps(document, ensure_ascii=False).encode("utf-8")
        else:
            status = answer.get("status", 200)
            if "json" in answer:
                body = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
            elif "body_base64" in answer:
                body = base64.b64decode(answer["body_base64"])
            elif "size" in answer:
                body = sized_document(answer["size"])
            else:
                body = answer.get("body", "").encode("utf-8")
        content_type = answer.get("content_type", "application/json")
        chunked = answer.get("chunked", False)

        head = [b"HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Antwort",))[0].encode("latin-1"))]
        if content_type is not None:
            head.append(b"Content-Type: " + content_type.encode("latin-1"))
        listed = answer.get("headers", [])
        listed = list(listed.items()) if isinstance(listed, dict) else [tuple(h) for h in listed]
        for name, value in extra + listed:
            head.append(name.encode("latin-1") + b": " + value.encode("latin-1"))
        for line in answer.get("raw_headers", []):
            head.append(line.encode("latin-1"))
        flood = answer.get("header_flood", 0)
        for i in range(0, flood, 100):
            head.append(b"X-Flood-%d: %s" % (i, b"f" * 88))
        head.append(b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % len(body))
        head.append(b"Connection: close")

        wait(answer, "hold", "hold_ms")
        if not body and not chunked:
            self.mark_done()
        self.wfile.write(b"\r\n".join(head) + b"\r\n\r\n")
        self.wfile.flush()

        stall_at = answer.get("stall_at")
        cut_at = answer.get("cut_at")
        piece = answer.get("trickle_bytes") or len(body) or 1
        end = len(body) if cut_at is None else min(cut_at, len(body))
        position = 0
        # bounded: one piece of the body per turn, up to its end
        while position < end:
            stop = min(end, position + piece)
            if stall_at is not None and position < stall_at <= stop:
                stop = stall_at
            chunk = body[position:stop]
            if stop == len(body):
                self.mark_done()
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            else:
                self.wfile.write(chunk)
            self.wfile.flush()
            position = stop
            if stall_at is not None and position == stall_at:
                wait(answer, "stall", "stall_ms")
                stall_at = None
            elif position < end and answer.get("trickle_ms"):
                time.sleep(answer["trickle_ms"] / 1000.0)
        if chunked and cut_at is None:
            if answer.get("chunked_end", True):
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.flush()
                releases.acquire()
        self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the request's own thread: a stuck client holds up nobody.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


class Server6(Server):
    address_family = socket.AF_INET6


# --- Control ----------------------------------------------------------------------------------

def control(request):
    op = request.get("op")
    with lock:
        if op == "push":
            queues[request["path"]].append(request["answer"])
            return {}
        if op == "release":
            releases.release()
            return {}
        if op == "account":
            account = new_account(request["email"], request["password"], request.get("snapshot"))
            if request.get("otp"):
                account["totp"] = True
                config["otp_code"] = request["otp"]
            account["recovery_key"] = request.get("recoveryKey")
            accounts[request["email"]] = account
            return {}
        if op == "session":
            if request["email"] not in accounts:
                return {"error": "no such account"}
            return {"cookie": "tavolind_session=" + new_session(request["email"], request.get("device", "Test"))}
        if op == "profile":
            account = accounts.get(request["email"])
            if account is None:
                return {"error": "no such account"}
            if "snapshot" in request:
                account["snapshot"] = request["snapshot"]
                account["revision"] = revision(request["snapshot"])
            return {"snapshot": account["snapshot"], "revision": account["revision"]}
        if op == "team":
            team_ids[0] += 1
            created = {"id": "team:%d" % team_ids[0], "name": request["name"], "email": request["email"],
                       "owner": request["owner"], "members": dict(request.get("members", {}))}
            teams[created["id"]] = created
            return {"id": created["id"]}
        if op == "config":
            for key in ("managed_ai_polls", "calendar_id", "otp_code"):
                if key in request:
                    config[key] = request[key]
            return {}
        if op == "state":
            listed = {}
            for email, account in accounts.items():
                listed[email] = {
                    "password": account["password"], "totpEnabled": account["totp"],
                    "recoveryKey": account["recovery_key"], "calendarId": account["calendar_id"],
                    "revision": account["revision"],
                    "sessions": [s["id"] for s in sessions.values() if s["email"] == email]}
            return {"accounts": listed, "teams": list(teams.values())}
        if op == "digest":
            return {"revision": revision(request["snapshot"])}
        if op == "requests":
            return {"requests": recorded}
        if op == "count":
            return {"count": sum(1 for r in recorded if r["path"] == request["path"])}
        if op == "clear":
            recorded.clear()
            queues.clear()
            return {}
    return {"error": "unknown op"}


def main():
    global record_path
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record")
    args = p.parse_args()
    record_path = args.record
    if record_path:
        open(record_path, "w").close()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server_class = Server6 if ":" in args.bind else Server
    server = server_class((args.bind, 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.context = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = control(json.loads(line))
        except (ValueError, KeyError, TypeError) as error:
            reply = {"error": "%s: %s" % (type(error).__name__, error)}
        if "error" not in reply:
            reply["ok"] = True
        print(json.dumps(reply), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
