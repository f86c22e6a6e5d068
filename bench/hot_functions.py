#!/usr/bin/python3
"""Writes cmake/hot-functions.txt: the functions of the gateway that one
outbound pass through STARTTLS with a login runs, in the order of their
addresses. The link (CMakeLists.txt, with lld) places them first and together.

Why: the kernel maps a program's code 64 KB at a time around each page it
touches, so code that runs scattered over the whole binary makes all of it
resident. Gathered, the code of a pass fits in a few such windows; the rest
of the program is mapped only when a pass runs it.

A stale list costs nothing but that memory: a name that is gone is ignored,
and a function missing from it stays where the compiler put it. Run it again
after larger changes, on a Release build (the names of the copies GCC makes
of a function, .constprop and .isra, differ from one optimisation level to
another).

Needs valgrind (callgrind). Run as root (the server binds port 25).

    bench/hot_functions.py [path/to/kestro] [--address 127.0.42.216]
                           [--out cmake/hot-functions.txt]
"""
import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import outbound_bench as ob  # noqa: E402
import session_bench as sb  # noqa: E402
import tls_bench as tb  # noqa: E402

COUNT = 50


def executed_offsets(profile, binary):
    """Offsets in `binary` of every instruction that callgrind saw run
    (a profile written with --dump-instr=yes)."""
    names, current, position, offsets = {}, None, 0, set()
    name = os.path.basename(binary)
    for line in open(profile):
        if not line.strip():
            continue
        if line.startswith(("ob=", "cob=")):
            m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
            if m.group(2):
                names[m.group(1)] = m.group(2)
            if line.startswith("ob="):
                current = m.group(1)
            continue
        if line[0] not in "0123456789+-*":
            continue
        # Positions are "instruction line": absolute, relative (+n, -n) or
        # the same as before (*).
        token = line.split()[0]
        if token[0] == "+":
            position += int(token[1:], 0)
        elif token[0] == "-":
            position -= int(token[1:], 0)
        elif token != "*":
            position = int(token, 0)
        if os.path.basename(names.get(current, "")) == name:
            offsets.add(position)
    return offsets


def functions_at(binary, offsets):
    """The symbols of the functions holding `offsets`, by address."""
    listing = subprocess.run(["nm", "-S", "--defined-only", binary], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    symbols = sorted((int(p[0], 16), int(p[1], 16), p[3])
                     for p in (line.split() for line in listing.splitlines())
                     if len(p) == 4 and p[2] in "tTwW")
    starts = [s[0] for s in symbols]
    hot = {}
    for offset in offsets:
        i = bisect.bisect_right(starts, offset) - 1
        if i >= 0 and offset < symbols[i][0] + symbols[i][1]:
            hot[symbols[i][0]] = symbols[i][2]
    return [hot[a] for a in sorted(hot)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build-release", "kestro"))
    parser.add_argument("--address", default="127.0.42.216")
    parser.add_argument("--out", default=os.path.join(ROOT, "cmake", "hot-functions.txt"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="kestro-hot-")
    try:
        tls = tb.make_ca(work, args.address)
        node = os.path.join(work, "node")
        os.makedirs(os.path.join(node, "netmail"))
        server = sb.start_server(args.address, os.path.join(node, "received"), tls)
        try:
            sb.write_ini(node, args.address, "Shared", tls[0])
            ob.many_small(COUNT)(node)
            profile = os.path.join(work, "callgrind.out")
            subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes",
                            "--callgrind-out-file=" + profile, binary], cwd=node, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            server.terminate()
            server.wait()
        if os.listdir(os.path.join(node, "netmail")):
            sys.exit("the pass left netmails behind: the profile is not of a whole pass")
        names = functions_at(binary, executed_offsets(profile, binary))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(args.out, "w") as f:
        f.write("".join(n + "\n" for n in names))
    print("%d functions written to %s" % (len(names), args.out))


if __name__ == "__main__":
    main()
