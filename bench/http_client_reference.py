#!/usr/bin/python3
"""The reference for bench/norvash_call: the same HTTPS GET with Python's http.client, a fresh
connection (and TLS handshake) per request, the service's host name checked against the test CA
while the connection goes to 127.0.0.1. Answers each "get" line on standard input with the
request's wall time in milliseconds, so the driver can interleave it with the core's runs."""
import argparse
import http.client
import json
import socket
import ssl
import sys
import time


class Loopback(http.client.HTTPSConnection):
    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--cafile", required=True)
    args = p.parse_args()
    context = ssl.create_default_context(cafile=args.cafile)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    headers = {"Authorization": "Bearer " + args.key, "Content-Type": "application/json"}
    for line in sys.stdin:
        if line.strip() != "get":
            continue
        start = time.perf_counter()
        connection = Loopback(args.host, args.port, context=context, timeout=30)
        connection.request("GET", args.path, headers=headers)
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        if answer.status != 200:
            raise SystemExit("status %d" % answer.status)
        json.loads(body)
        print("%.3f" % ((time.perf_counter() - start) * 1000), flush=True)


if __name__ == "__main__":
    main()
