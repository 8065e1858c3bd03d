#!/usr/bin/python3
"""A submission server for the tests: implicit TLS on 465 and STARTTLS on 587 on one loopback
address, PLAIN/LOGIN (and optionally XOAUTH2) sign-in against one configured user, delivered
messages stored as files.

Runs under Debian's /usr/bin/python3 (python3-aiosmtpd). The first loopback address from
--address-from on which both ports are free is taken and announced on standard output as
"ready <address>". The server stops when standard input closes or on SIGTERM. With --hold-data
every DATA waits, its message unstored and unanswered, until a "release" line arrives on
standard input; from then on nothing is held.

Written to the store directory:
  events.jsonl   one JSON object per line: ehlo, auth, mail, noop, quit, data, held, dropped
  msg-N.eml      the bytes of each delivered message
  msg-N.json     its envelope: port, tls, login, mechanism, mail_from, rcpt_tos, mail_options
Passwords and tokens are never written.
"""
import argparse
import asyncio
import base64
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--address-from", default="127.0.0.2")
    p.add_argument("--address-count", type=int, default=250)
    p.add_argument("--implicit-port", type=int, default=465)
    p.add_argument("--starttls-port", type=int, default=587)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--token", default=None, help="bearer token accepted by XOAUTH2")
    p.add_argument("--store", required=True)
    p.add_argument("--mechanisms", default="PLAIN,LOGIN",
                   help="comma-separated subset of PLAIN, LOGIN, XOAUTH2")
    p.add_argument("--no-auth", action="store_true", help="offer no AUTH and accept mail without it")
    p.add_argument("--no-starttls", action="store_true", help="offer no STARTTLS on the plain port")
    p.add_argument("--refuse-noop", action="store_true")
    p.add_argument("--drop-after-data", action="store_true",
                   help="store each message, then close the connection without answering DATA")
    p.add_argument("--hold-data", action="store_true",
                   help="hold each DATA unanswered until a release line arrives on standard input")
    return p.parse_args()


class Store:
    def __init__(self, path):
        self.path = path
        self.count = 0
        os.makedirs(path, exist_ok=True)

    def event(self, **fields):
        with open(os.path.join(self.path, "events.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(fields, sort_keys=True) + "\n")

    def message(self, meta, content):
        self.count += 1
        base = os.path.join(self.path, "msg-%d" % self.count)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(content)
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f, sort_keys=True)
        # The JSON file appears last: a reader that sees it sees the whole message.
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".json.tmp", base + ".json")


def is_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


def local_port(server):
    sockname = server.transport.get_extra_info("sockname") if server.transport else None
    return sockname[1] if sockname else 0


class Handler:
    def __init__(self, args, store):
        self.args = args
        self.store = store
        self.released = asyncio.Event()
        if not args.hold_data:
            self.released.set()

    # Registered as an AUTH mechanism only when XOAUTH2 is asked for (see make_server).
    async def xoauth2(self, server, args):
        if len(args) == 2:
            try:
                raw = base64.b64decode(args[1], validate=True)
            except Exception:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        else:
            raw = await server.challenge_auth("")
            if raw is MISSING:
                return AuthResult(success=False)
        parts = raw.split(b"\x01")
        fields = {}
        for part in parts:
            if b"=" in part:
                k, v = part.split(b"=", 1)
                fields[k] = v
        well_formed = raw.startswith(b"user=") and raw.endswith(b"\x01\x01") and len(parts) == 4
        user = fields.get(b"user", b"")
        good = (well_formed and self.args.token is not None and
                user == self.args.user.encode() and
                fields.get(b"auth", b"") == b"Bearer " + self.args.token.encode())
        server.session.qv_mechanism = "XOAUTH2"
        self.store.event(kind="auth", mechanism="XOAUTH2", login=user.decode("utf-8", "replace"),
                         ok=good, port=local_port(server), tls=is_tls(server))
        if good:
            return AuthResult(success=True, auth_data=LoginPassword(user, b""))
        return AuthResult(success=False, handled=False)

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login if isinstance(auth_data, LoginPassword) else b""
        password = auth_data.password if isinstance(auth_data, LoginPassword) else b""
        good = login == self.args.user.encode() and password == self.args.password.encode()
        session.qv_mechanism = mechanism
        self.store.event(kind="auth", mechanism=mechanism, login=login.decode("utf-8", "replace"),
                         ok=good, port=local_port(server), tls=is_tls(server))
        return AuthResult(success=good, handled=False, auth_data=auth_data if good else None)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        out = []
        for line in responses:
            body = line[4:].upper()
            if self.args.no_auth and body.startswith("AUTH"):
                continue
            if self.args.no_starttls and body.startswith("STARTTLS"):
                continue
            out.append(line)
        self.store.event(kind="ehlo", port=local_port(server), tls=is_tls(server),
                         offered=[line[4:] for line in out])
        return out

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.store.event(kind="mail", port=local_port(server), tls=is_tls(server),
                         authenticated=bool(session.authenticated), address=address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_NOOP(self, server, session, envelope, arg):
        self.store.event(kind="noop", port=local_port(server), tls=is_tls(server))
        if self.args.refuse_noop:
            return "550 5.7.1 NOOP not allowed here"
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.store.event(kind="quit", port=local_port(server), tls=is_tls(server))
        return "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        if not self.released.is_set():
            self.store.event(kind="held", port=local_port(server), tls=is_tls(server))
            await self.released.wait()
        login = session.login_data.decode("utf-8", "replace") if session.login_data else None
        meta = {
            "port": local_port(server),
            "tls": is_tls(server),
            "login": login,
            "mechanism": getattr(session, "qv_mechanism", None),
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
        }
        self.store.event(kind="data", port=meta["port"], tls=meta["tls"])
        self.store.message(meta, envelope.original_content or b"")
        if self.args.drop_after_data:
            # The message is there, the confirmation never comes: the client cannot know.
            self.store.event(kind="dropped", port=meta["port"], tls=meta["tls"])
            server.transport.abort()
            return "421 4.3.0 connection dropped"
        return "250 2.0.0 Message accepted"


def make_server(args, handler, context, implicit):
    mechanisms = {m.strip().upper() for m in args.mechanisms.split(",") if m.strip()}
    exclude = [m for m in ("PLAIN", "LOGIN") if m not in mechanisms]

    class Server(SMTP):
        pass

    if "XOAUTH2" in mechanisms:
        async def auth_XOAUTH2(self, _, auth_args):
            return await handler.xoauth2(self, auth_args)
        Server.auth_XOAUTH2 = auth_XOAUTH2

    def factory():
        return Server(
            handler,
            hostname="smtp.test",
            data_size_limit=64 * 1024 * 1024,
            tls_context=None if (implicit or args.no_starttls) else context,
            require_starttls=not implicit and not args.no_starttls,
            auth_required=not args.no_auth,
            # On the implicit port the whole connection is TLS already.
            auth_require_tls=not implicit,
            auth_exclude_mechanism=exclude,
            authenticator=handler.authenticator,
            enable_SMTPUTF8=True,
        )
    return factory


def bind_both(address, ports):
    """Binds listening sockets on every port or none (the address is someone else's)."""
    socks = []
    try:
        for port in ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            socks.append(s)
            s.bind((address, port))
            s.listen(64)
        return socks
    except OSError:
        for s in socks:
            s.close()
        return None


async def main():
    args = parse_args()
    store = Store(args.store)
    handler = Handler(args, store)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    first = ipaddress.IPv4Address(args.address_from)
    socks = None
    address = None
    for i in range(args.address_count):
        address = str(first + i)
        socks = bind_both(address, (args.implicit_port, args.starttls_port))
        if socks:
            break
    if not socks:
        print("no free address", flush=True)
        sys.exit(1)

    loop = asyncio.get_running_loop()
    implicit = await loop.create_server(make_server(args, handler, context, True),
                                        sock=socks[0], ssl=context)
    starttls = await loop.create_server(make_server(args, handler, context, False), sock=socks[1])

    stop = loop.create_future()

    def finish():
        if not stop.done():
            stop.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, finish)
    loop.add_signal_handler(signal.SIGINT, finish)
    # The test process holds our standard input; when it goes away, so do we.
    def read_input():
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            finish()
        elif b"release" in data:
            handler.released.set()

    loop.add_reader(sys.stdin.fileno(), read_input)

    print("ready " + address, flush=True)
    await stop
    implicit.close()
    starttls.close()


if __name__ == "__main__":
    asyncio.run(main())
