#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the tests, on one loopback address.

Every accepted message N is stored in the output directory as N.env (MAIL FROM
and one RCPT TO per line), N.eml (the DATA bytes as the server received them,
after dot-unstuffing) and N.helo (the argument of the client's HELO or EHLO). Refusals are chosen on the command line.
Every login attempt adds a line to "logins": the mechanism, "ok" or "refused",
and whether the connection was under TLS. N.opt holds the parameters of MAIL
FROM (BODY=8BITMIME). --no-8bitmime leaves 8BITMIME out of the EHLO reply;
--refuse-ehlo answers EHLO as a server from before the extensions does.

TLS on request: --tls-cert/--tls-key offer STARTTLS (--require-starttls refuses
mail before it), --implicit-tls speaks TLS from the first byte instead.
--auth-user/--auth-password offer AUTH (only under TLS unless
--auth-in-clear), --auth-mechanisms limits the mechanisms offered.
--oauth-user LOGIN with --oauth-token TOKEN (repeated) offers XOAUTH2 and
OAUTHBEARER and accepts exactly those tokens for that login; a refused token
gets the 334 JSON error challenge, then 535. Each attempt adds a line to
"logins" ("XOAUTH2 ok clear"), and the token tried to "tokens".
--oauth-unlisted leaves both out of the EHLO reply (they are still taken).
--from-reply, --rcpt-reply ADDRESS=REPLY and --data-reply answer MAIL FROM, the
RCPT TO of one address, or the end of the text with the reply given ("451 4.3.0
Try later"). --size-limit N offers SIZE N and refuses larger messages. Every
MAIL FROM (with its parameters) and every DATA command adds a line to
"commands".
--pipelining offers PIPELINING. Every connection adds "CONNECT" to "sessions",
every RSET "RSET" and every QUIT "QUIT"; --connections-a-minute N answers
"421" to a connection beyond N in the last minute, as providers do.
--discard keeps nothing: no message is stored and no command recorded, and
the number of messages accepted is written to "count" when the server ends.
The benchmarks use it, so that what they time is the SMTP dialogue, not the
files written for the tests to read.
Prints READY on standard output once it listens.
"""
import argparse
import asyncio
import base64
import collections
import json
import os
import signal
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, args):
        self.out = args.out
        self.refuse_rcpt = set(a.lower() for a in args.refuse_rcpt)
        self.refuse_from = args.refuse_from
        self.refuse_data = args.refuse_data
        self.no_8bitmime = args.no_8bitmime
        self.refuse_ehlo = args.refuse_ehlo
        self.from_reply = args.from_reply
        self.rcpt_replies = {}
        for item in args.rcpt_reply:
            address, reply = item.split("=", 1)
            self.rcpt_replies[address.lower()] = reply
        self.data_reply = args.data_reply
        self.pipelining = args.pipelining
        self.connections_a_minute = args.connections_a_minute
        self.connected = []
        self.count = 0
        self.discard = args.discard

    def record(self, line, name="commands"):
        if self.discard:
            return
        with open(os.path.join(self.out, name), "a", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(line + "\n")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.refuse_ehlo:
            session.extended_smtp = False
            return ["500 5.5.1 Command unrecognized: EHLO"]
        session.host_name = hostname
        if self.no_8bitmime:
            responses = [r for r in responses if r[4:] != "8BITMIME"]
        if self.pipelining:
            responses.insert(1, "250-PIPELINING")
        return responses

    def over_limit(self):
        """Notes a new connection; True when it is one too many this minute."""
        self.record("CONNECT", "sessions")
        if not self.connections_a_minute:
            return False
        now = time.monotonic()
        self.connected = [t for t in self.connected if now - t < 60] + [now]
        return len(self.connected) > self.connections_a_minute

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.record(" ".join(["MAIL", address] + list(mail_options)))
        if self.from_reply:
            return self.from_reply
        if self.refuse_from:
            return "550 5.7.1 Sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.rcpt_replies:
            return self.rcpt_replies[address.lower()]
        if address.lower() in self.refuse_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return "554 5.6.0 Message refused"
        if self.data_reply:
            return self.data_reply
        self.count += 1
        if self.discard:
            return "250 2.0.0 Message accepted for delivery"
        base = os.path.join(self.out, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env.tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        with open(base + ".opt", "w") as f:
            f.write(" ".join(envelope.mail_options))
        with open(base + ".helo", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(session.host_name or "")
        ssl_object = server.transport.get_extra_info("ssl_object")
        with open(base + ".tls", "w") as f:
            f.write("clear" if ssl_object is None else
                    "resumed" if ssl_object.session_reused else "new")
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".env.tmp", base + ".env")
        return "250 2.0.0 Message accepted for delivery"


class Authenticator:
    def __init__(self, args):
        self.out = args.out
        self.user = args.auth_user.encode("utf-8")
        self.password = args.auth_password.encode("utf-8")
        self.implicit_tls = args.implicit_tls

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        tls = self.implicit_tls or server._tls_protocol is not None
        with open(os.path.join(self.out, "logins"), "a") as f:
            f.write("%s %s %s\n" % (mechanism, "ok" if ok else "refused",
                                     "tls" if tls else "clear"))
        return AuthResult(success=ok, handled=False)


class RecordingSMTP(SMTP):
    """Notes every DATA command, even one refused before the handler sees it."""

    async def smtp_DATA(self, arg):
        self.event_handler.record("DATA")
        return await super().smtp_DATA(arg)

    async def smtp_RSET(self, arg):
        self.event_handler.record("RSET", "sessions")
        return await super().smtp_RSET(arg)

    async def smtp_QUIT(self, arg):
        self.event_handler.record("QUIT", "sessions")
        return await super().smtp_QUIT(arg)

    async def _handle_client(self):
        if self._original_transport is None and self.event_handler.over_limit():
            self.transport.write(b"421 4.7.0 test.smtp Error: too many connections\r\n")
            self.transport.close()
            return
        return await super()._handle_client()


class OAuthSMTP(RecordingSMTP):
    """Room for an AUTH line with a token of several KB: the limits of its
    own, since aiosmtpd keeps them in a dict shared by every server class."""

    line_length_limit = 70000
    command_size_limits = collections.defaultdict(lambda: SMTP.command_size_limit)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limits["AUTH"] = 70000


class OAuthHandler(Handler):
    """XOAUTH2 and OAUTHBEARER that check the bearer token."""

    def __init__(self, args):
        super().__init__(args)
        self.oauth_user = args.oauth_user
        self.oauth_tokens = set(args.oauth_token)
        self.unlisted = args.oauth_unlisted

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        responses = await super().handle_EHLO(server, session, envelope, hostname, responses)
        if self.unlisted:
            kept = []
            for r in responses:
                if r[4:].startswith("AUTH"):
                    words = [w for w in r[4:].split() if w not in ("XOAUTH2", "OAUTHBEARER")]
                    if len(words) == 1:
                        continue
                    r = r[:4] + " ".join(words)
                kept.append(r)
            responses = kept
        return responses

    async def check(self, server, args, mechanism):
        if len(args) > 1:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                blob = b""
        else:
            blob = await server.challenge_auth(b"", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        fields = blob.split(b"\x01")
        login = b""
        token = b""
        if mechanism == "XOAUTH2" and fields[0].startswith(b"user="):
            login = fields[0][5:]
        elif mechanism == "OAUTHBEARER" and fields[0].startswith(b"n,a="):
            login = fields[0][4:].rstrip(b",")
        for f in fields[1:]:
            if f.startswith(b"auth=Bearer "):
                token = f[12:]
        ok = (login.decode("utf-8", "replace") == self.oauth_user
              and token.decode("utf-8", "replace") in self.oauth_tokens)
        tls = server._tls_protocol is not None
        with open(os.path.join(self.out, "logins"), "a") as f:
            f.write("%s %s %s\n" % (mechanism, "ok" if ok else "refused",
                                     "tls" if tls else "clear"))
        with open(os.path.join(self.out, "tokens"), "a") as f:
            f.write(token.decode("utf-8", "replace") + "\n")
        if ok:
            return AuthResult(success=True, auth_data=login)
        error = json.dumps({"status": "401", "schemes": "bearer",
                            "scope": "https://mail.example.test/"}).encode()
        await server.challenge_auth(error)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        return await self.check(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self.check(server, args, "OAUTHBEARER")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--out", required=True)
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--refuse-from", action="store_true")
    parser.add_argument("--refuse-data", action="store_true")
    parser.add_argument("--no-8bitmime", action="store_true")
    parser.add_argument("--refuse-ehlo", action="store_true")
    parser.add_argument("--from-reply", default="")
    parser.add_argument("--rcpt-reply", action="append", default=[])
    parser.add_argument("--data-reply", default="")
    parser.add_argument("--size-limit", type=int, default=0)
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--auth-user", default="")
    parser.add_argument("--auth-password", default="")
    parser.add_argument("--auth-in-clear", action="store_true")
    parser.add_argument("--oauth-user", default="")
    parser.add_argument("--oauth-token", action="append", default=[])
    parser.add_argument("--oauth-unlisted", action="store_true")
    parser.add_argument("--pipelining", action="store_true")
    parser.add_argument("--discard", action="store_true")
    parser.add_argument("--connections-a-minute", type=int, default=0)
    parser.add_argument("--auth-mechanisms", default="",
                        help="comma-separated, e.g. LOGIN; empty: all")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    options = {}
    if context is not None and not args.implicit_tls:
        options["tls_context"] = context
        options["require_starttls"] = args.require_starttls
    if args.auth_user:
        options["authenticator"] = Authenticator(args)
        # A server socket with TLS of its own is not seen as TLS by aiosmtpd.
        options["auth_require_tls"] = not (args.auth_in_clear or args.implicit_tls)
        if args.auth_mechanisms:
            wanted = set(m.upper() for m in args.auth_mechanisms.split(","))
            options["auth_exclude_mechanism"] = [
                m for m in ("PLAIN", "LOGIN") if m not in wanted]

    if args.oauth_user:
        options["auth_require_tls"] = not (args.auth_in_clear or args.implicit_tls)
    handler = OAuthHandler(args) if args.oauth_user else Handler(args)
    smtp_class = OAuthSMTP if args.oauth_user else RecordingSMTP
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: smtp_class(handler, decode_data=False,
                                  data_size_limit=args.size_limit or None,
                                  enable_SMTPUTF8=False, hostname="test.smtp", **options),
            host=args.host, port=args.port, reuse_address=True,
            ssl=context if args.implicit_tls else None))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("READY", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        if args.discard:
            with open(os.path.join(args.out, "count"), "w") as f:
                f.write("%d\n" % handler.count)


if __name__ == "__main__":
    main()
