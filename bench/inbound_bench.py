#!/usr/bin/python3
"""Throughput and memory of the mailbox pass (Internet mail to netmail).

Runs the built kestro in a scratch node directory twice: once over 1000 mailbox
messages of a few kilobytes, once over a single 50 MB message, and prints
messages per second, MB per second and the peak resident memory of each run,
beside the time `cp` needs to copy the same bytes. Not a test: numbers vary
with the machine.

    bench/inbound_bench.py [path/to/kestro] [--small N] [--big-mb M]
"""
import argparse
import os
import random
import resource
import shutil
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def index_bytes(paths):
    data = bytearray(struct.pack("<iii", 0, len(paths), 0))
    for p in paths:
        rec = bytearray(276)
        raw = p.encode()
        rec[16:16 + len(raw)] = raw
        data += rec
    return bytes(data)


def message(n, body_bytes, rng, newline="\r\n", to=None, dot_lines=False):
    """A plain-text message of about `body_bytes`; with `to` a To header, with
    `dot_lines` some lines starting with a dot (which POP3 must byte-stuff)."""
    words = ["mail", "gate", "netmail", "fido", "point", "node", "zone", "text", "line",
             "message", "tosser", "mailer", "echo", "area", "sysop"]
    if dot_lines:
        words.append(".dot")
    head = ["From: Sender %d <sender%d@example.com>" % (n, n)]
    if to:
        head.append("To: %s" % to)
    head += ["Subject: Benchmark message %d" % n, "Date: Tue, 15 Dec 2026 12:00:00 +0000",
             "Message-ID: <%d@example.com>" % n, ""]
    out = [newline.join(head) + newline]
    size = len(out[0])
    while size < body_bytes:
        line = " ".join(rng.choice(words) for _ in range(12)) + newline
        out.append(line)
        size += len(line)
    return "".join(out).encode()


def node_dir(root):
    os.makedirs(os.path.join(root, "netmail"))
    os.makedirs(os.path.join(root, "box"))
    with open(os.path.join(root, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.200\r\n"
                "Users=1\r\n[User 1]\r\nName=Bench User\r\nAddress=100\r\n"
                "eMail=bench@example.org\r\nHome=box\r\n[XLT]\r\nCount=0\r\n")


def measure(cmd, cwd):
    """Elapsed seconds and peak RSS (KB) of one command, in its own helper."""
    helper = ("import resource,subprocess,sys,time\n"
              "t=time.perf_counter()\n"
              "r=subprocess.run(sys.argv[2:],cwd=sys.argv[1],stdout=subprocess.DEVNULL,"
              "stderr=subprocess.DEVNULL).returncode\n"
              "e=time.perf_counter()-t\n"
              "print(r,e,resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    out = subprocess.run(["/usr/bin/python3", "-c", helper, cwd] + cmd,
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def bench(kestro, label, messages):
    root = tempfile.mkdtemp(prefix="kestro-bench-")
    try:
        node_dir(root)
        paths = []
        total = 0
        for i, data in enumerate(messages):
            rel = "box/m%05d.eml" % i
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
            paths.append(rel)
            total += len(data)
        with open(os.path.join(root, "box", "mailbox.idx"), "wb") as f:
            f.write(index_bytes(paths))
        copy_dir = os.path.join(root, "copy")
        os.makedirs(copy_dir)
        subprocess.run(["sync"])
        _, cp_time, _ = measure(["/bin/sh", "-c", "cp box/*.eml copy/"], root)
        shutil.rmtree(copy_dir)
        code, elapsed, rss = measure([kestro], root)
        written = len([n for n in os.listdir(os.path.join(root, "netmail"))
                       if n.lower().endswith(".msg")])
        mb = total / 1e6
        print("%-28s exit %d, %d of %d netmails, %.1f MB" % (label, code, written, len(paths), mb))
        print("  kestro: %.3f s, %.0f messages/s, %.1f MB/s, peak RSS %d KB"
              % (elapsed, len(paths) / elapsed, mb / elapsed, rss))
        print("  cp:     %.3f s, %.1f MB/s" % (cp_time, mb / cp_time if cp_time else 0))
        return rss
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kestro", nargs="?",
                        default=os.path.join(HERE, "..", "build", "kestro"))
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--big-mb", type=int, default=50)
    args = parser.parse_args()
    kestro = os.path.abspath(args.kestro)
    rng = random.Random(1)
    small = [message(i, rng.randint(2000, 6000), rng) for i in range(args.small)]
    rss_small = bench(kestro, "%d messages of 2-6 KB" % args.small, small)
    big = [message(0, args.big_mb * 1000 * 1000, rng)]
    rss_big = bench(kestro, "one message of %d MB" % args.big_mb, big)
    print("peak RSS, big run over small run: %.2f" % (rss_big / rss_small))


if __name__ == "__main__":
    main()
