#!/usr/bin/python3
"""Throughput and memory of the outbound pass (netmail to SMTP).

Gates, in two separate runs of the built gateway against a real loopback SMTP
server (aiosmtpd, the one the tests use):
  1. 1000 netmails of about 4 KB each;
  2. one netmail with a 50 MB file attachment (MIME base64).
Prints messages per second, megabytes per second and the gateway's peak
resident memory for each run. Memory must stay flat: the second run's peak
should be close to the first one's, not 50 MB larger.

Usage: bench/outbound_bench.py [path/to/kestro] [--address 127.0.0.201]
       [--count 1000] [--attachment-mb 50]
Run as root (the server binds port 25).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def header(sender, to, subject, attribute=0):
    def field(text, size):
        return text.encode("latin-1")[: size - 1].ljust(size, b"\0")
    return (field(sender, 36) + field(to, 36) + field(subject, 72) +
            field("07 Mar 97  14:22:05", 20) +
            struct.pack("<13H", 0, 1, 100, 0, 5020, 5020, 2, 2, 0, 0, 0, attribute, 0))


def write_ini(node, address):
    with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=%s\r\nUsers=1\r\n"
                "\r\n[User 1]\r\nName=John Doe\r\nAddress=2:5020/100\r\n"
                "eMail=john@example.org\r\n" % address)


def start_server(address, out):
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "smtp_server.py"),
         "--host", address, "--out", out], stdout=subprocess.PIPE)
    if server.stdout.readline().strip() != b"READY":
        server.terminate()
        sys.exit("SMTP server on %s did not start" % address)
    return server


def run_gateway(binary, node):
    """Runs one pass; returns seconds, peak resident memory in KB and CPU seconds.
    `binary` is the program's path, or the command list that starts it."""
    command = list(binary) if isinstance(binary, (list, tuple)) else [binary]
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=node, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("kestro ended with %d" % os.waitstatus_to_exitcode(status))
    return seconds, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def scenario(name, binary, address, prepare):
    node = tempfile.mkdtemp(prefix="kestro-bench-")
    mail = os.path.join(node, "received")
    server = start_server(address, mail)
    try:
        os.makedirs(os.path.join(node, "netmail"))
        write_ini(node, address)
        count, size = prepare(node)
        seconds, peak, cpu = run_gateway(binary, node)
        left = [n for n in os.listdir(os.path.join(node, "netmail"))]
        received = len([n for n in os.listdir(mail) if n.endswith(".eml")])
        print("%-28s %5d msgs %8.1f MB %7.2f s %9.1f msgs/s %7.1f MB/s  peak %6.1f MB"
              "  cpu %.2f s  (received %d, left %d)" %
              (name, count, size / 1e6, seconds, count / seconds, size / 1e6 / seconds,
               peak / 1024.0, cpu, received, len(left)))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(node, ignore_errors=True)


def many_small(count):
    def prepare(node):
        line = b"The quick brown fox jumps over the lazy dog, again and again.\r"
        text = line * 64  # about 4 KB
        total = 0
        for n in range(1, count + 1):
            data = header("John Doe", "friend@example.net", "Message %d" % n) + text + b"\0"
            with open(os.path.join(node, "netmail", "%d.msg" % n), "wb") as f:
                f.write(data)
            total += len(data)
        return count, total
    return prepare


def one_attachment(megabytes):
    def prepare(node):
        size = megabytes * 1000 * 1000
        with open(os.path.join(node, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            written = 0
            while written < size:
                piece = chunk[: min(len(chunk), size - written)]
                f.write(piece)
                written += len(piece)
        # FileAttached and Local: a path is honoured only in netmail written here.
        data = header("John Doe", "friend@example.net", "big.bin", 0x0110) + b"See file.\r\0"
        with open(os.path.join(node, "netmail", "1.msg"), "wb") as f:
            f.write(data)
        return 1, size
    return prepare


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "kestro"))
    parser.add_argument("--address", default="127.0.0.201")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--attachment-mb", type=int, default=50)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    scenario("%d netmails of ~4 KB" % args.count, binary, args.address, many_small(args.count))
    scenario("one %d MB attachment" % args.attachment_mb, binary, args.address,
             one_attachment(args.attachment_mb))


if __name__ == "__main__":
    main()
