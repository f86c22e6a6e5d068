#!/usr/bin/python3
"""A token-introspection endpoint (RFC 7662) for the tests, on one loopback
address: a POST of "token=<t>" is answered {"active": true, "username":
<login>} for a token given with --token LOGIN=TOKEN, {"active": false} for any
other. Every token asked about adds a line to OUT/asked. Prints READY on
standard output once it listens.
"""
import argparse
import json
import os
import signal
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--token", action="append", default=[])
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tokens = {}
    for item in args.token:
        login, token = item.split("=", 1)
        tokens[token] = login

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            token = urllib.parse.parse_qs(body).get("token", [""])[0]
            with open(os.path.join(args.out, "asked"), "a") as f:
                f.write(token + "\n")
            if token in tokens:
                answer = {"active": True, "username": tokens[token]}
            else:
                answer = {"active": False}
            data = json.dumps(answer).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *unused):
            pass

    server = HTTPServer((args.host, args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(0))
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
