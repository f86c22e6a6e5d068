#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the tests, on one loopback address.

Every accepted message N is stored in the output directory as N.env (MAIL FROM
and one RCPT TO per line), N.eml (the DATA bytes as the server received them,
after dot-unstuffing) and N.helo (the argument of the client's HELO or EHLO). Refusals are chosen on the command line.
Prints READY on standard output once it listens.
"""
import argparse
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, args):
        self.out = args.out
        self.refuse_rcpt = set(a.lower() for a in args.refuse_rcpt)
        self.refuse_from = args.refuse_from
        self.refuse_data = args.refuse_data
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.refuse_from:
            return "550 5.7.1 Sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refuse_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return "554 5.6.0 Message refused"
        self.count += 1
        base = os.path.join(self.out, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env.tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        with open(base + ".helo", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(session.host_name or "")
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".env.tmp", base + ".env")
        return "250 2.0.0 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--out", required=True)
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--refuse-from", action="store_true")
    parser.add_argument("--refuse-data", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    handler = Handler(args)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: SMTP(handler, decode_data=False, data_size_limit=None,
                         enable_SMTPUTF8=False, hostname="test.smtp"),
            host=args.host, port=args.port, reuse_address=True))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("READY", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
