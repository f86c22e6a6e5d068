#!/usr/bin/python3
"""A real TLS server (Python's ssl module) for the tests, on one loopback address.

Serves every connection in a thread of its own: the TLS handshake, the greeting
"+OK kestro test server", then one reply per line received:
  SNI      the server name the client sent, or "-"
  REUSED   "yes" when the handshake resumed an earlier session, else "no"
  FORGE    no reply: a record of junk straight onto the connection, past TLS
  QUIT     "+OK bye", then the connection is closed without TLS's closing alert
  UNWRAP   "+OK bye", then the closing alert, then the connection is closed
  anything else comes back as it was.
With --stls the session starts in the clear: the greeting "+OK ready", then on
"STLS" the reply "+OK begin TLS" (with the --inject bytes behind it in the same
write), the handshake, and the replies above without a second greeting.
Prints "READY <port>" once it listens.
"""
import argparse
import os
import signal
import socket
import ssl
import threading
import warnings


def lines(conn):
    """The lines the client sends, without their line ends, until it closes."""
    pending = b""
    while True:
        while b"\n" not in pending:
            data = conn.recv(4096)
            if not data:
                return
            pending += data
        line, pending = pending.split(b"\n", 1)
        yield line.rstrip(b"\r")


def serve(raw, context, args):
    conn = raw
    try:
        if args.stls:
            raw.sendall(b"+OK ready\r\n")
            for line in lines(raw):
                if line.upper() == b"STLS":
                    raw.sendall(b"+OK begin TLS\r\n" + args.inject.encode("latin-1"))
                    break
                raw.sendall(b"-ERR say STLS first\r\n")
            else:
                return
        conn = context.wrap_socket(raw, server_side=True)
        if not args.stls:
            conn.sendall(b"+OK kestro test server\r\n")
        for line in lines(conn):
            command = line.upper()
            if command == b"SNI":
                name = getattr(conn, "kestro_sni", None) or "-"
                conn.sendall(name.encode("ascii") + b"\r\n")
            elif command == b"REUSED":
                conn.sendall(b"yes\r\n" if conn.session_reused else b"no\r\n")
            elif command == b"FORGE":
                os.write(conn.fileno(), b"\x17\x03\x03\x00\x20" + b"\x5a" * 32)
            elif command in (b"QUIT", b"UNWRAP"):
                conn.sendall(b"+OK bye\r\n")
                if command == b"UNWRAP":
                    conn = conn.unwrap()
                break
            else:
                conn.sendall(line + b"\r\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def remember_sni(conn, name, context):
    conn.kestro_sni = name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--min-version", default="")
    parser.add_argument("--max-version", default="")
    parser.add_argument("--ciphers", default="")
    parser.add_argument("--stls", action="store_true")
    parser.add_argument("--inject", default="")
    args = parser.parse_args()
    # Old protocol versions are asked for on purpose.
    warnings.simplefilter("ignore")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.ciphers:
        context.set_ciphers(args.ciphers)
    if args.min_version:
        context.minimum_version = ssl.TLSVersion[args.min_version]
    if args.max_version:
        context.maximum_version = ssl.TLSVersion[args.max_version]
    context.sni_callback = remember_sni

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context, args), daemon=True).start()


if __name__ == "__main__":
    main()
