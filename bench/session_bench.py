#!/usr/bin/python3
"""One SMTP connection per run (SMTP Session=Shared) beside one per netmail.

Gates 1000 netmails of about 4 KB to the loopback SMTP server the tests use
(aiosmtpd, offering PIPELINING, with --discard: it stores nothing, so that
what is timed is the SMTP dialogue), alternately:
  1. SMTP Session=PerMessage in the clear (a connection per netmail);
  2. SMTP Session=Shared in the clear (one connection, RSET between messages,
     MAIL FROM, RCPT TO and DATA in one write);
  3. SMTP Session=Shared through STARTTLS with a login (one handshake, one
     AUTH).
Prints the medians, the time of Shared against PerMessage (target <= 0.5),
the rate through STARTTLS + AUTH against the plain Shared rate (target >=
0.9), and the peak resident memory of each run (target: within 8 MB).

The PerMessage and Shared runs in the clear go once more to the same server
storing every message and recording every command, as the tests read them:
about a millisecond of the server's own per message, in both runs alike.

With --sink (where Postfix's smtp-sink was unpacked, as bench/run-all.sh
does), the PerMessage and Shared runs in the clear go once more to smtp-sink,
a server that costs next to nothing per message: the figure of the gateway's
own part.

Then 15 netmails to a server that answers 421 to an 11th connection within a
minute, as providers limit connections: how many of the 15 go in one run with
each setting (target for Shared: 15 of 15).

Not a test: numbers vary with the machine and its load. Run as root (the
server binds port 25 of 127.0.42.N).

    bench/session_bench.py [path/to/kestro] [--address 127.0.42.214] [--count 1000]
                           [--reps 3]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import outbound_bench as ob  # noqa: E402
import tls_bench as tb  # noqa: E402

LIMITED = 15          # netmails sent to the server with a connection limit
LIMIT_A_MINUTE = 10   # connections it takes in a minute


def run_gateway(binary, node):
    """Seconds and peak resident memory (KB) of one pass. The peak comes from
    GNU time: the rusage of a child forked straight from this script would
    count the pages it shares with the script before its exec."""
    command = list(binary) if isinstance(binary, (list, tuple)) else [binary]
    with tempfile.NamedTemporaryFile(prefix="kestro-sessionbench-rss-") as rss:
        start = time.monotonic()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + command,
                                cwd=node, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        seconds = time.monotonic() - start
        if status != 0:
            sys.exit("kestro ended with %d" % status)
        return seconds, int(open(rss.name).read().split()[-1])


def start_server(address, out, tls=None, limit=0, discard=False):
    command = ["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "smtp_server.py"),
               "--host", address, "--out", out, "--pipelining"]
    if discard:
        command.append("--discard")
    if tls:
        _, cert, key = tls
        command += ["--tls-cert", cert, "--tls-key", key, "--require-starttls",
                    "--auth-user", tb.USER, "--auth-password", tb.PASSWORD]
    if limit:
        command += ["--connections-a-minute", str(limit)]
    errors = open(os.path.join(os.path.dirname(out), "server-errors.txt"), "wb")
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors)
    errors.close()
    if server.stdout.readline().strip() != b"READY":
        server.terminate()
        server.wait()
        sys.exit("SMTP server on %s did not start" % address)
    return server


def write_ini(node, address, session, ca_file=None):
    general = "SMTP=%s\r\nSMTP Session=%s\r\n" % (address, session)
    if ca_file:
        general += ("SMTP Security=STARTTLS\r\nSMTP User=%s\r\nSMTP Password=%s\r\n"
                    "TLS CA File=%s\r\n" % (tb.USER, tb.PASSWORD, ca_file))
    with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\n%sUsers=1\r\n"
                "\r\n[User 1]\r\nName=John Doe\r\nAddress=2:5020/100\r\n"
                "eMail=john@example.org\r\n" % general)


def start_sink(sink_dir, address):
    sbin = os.path.join(sink_dir, "usr", "sbin")
    # The unpacked program finds its own libraries only when told where.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(sink_dir, "usr", "lib", "postfix"))
    sink = subprocess.Popen([os.path.join(sbin, "smtp-sink"), "-u", "nobody", address + ":25",
                             "256"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection((address, 25), timeout=1).close()
            return sink
        except OSError:
            if sink.poll() is not None or time.time() > deadline:
                sys.exit("smtp-sink did not start")
            time.sleep(0.05)


def sink_run(binary, address, count, session):
    """Seconds and peak RSS (KB) of one run to smtp-sink; every netmail must go."""
    node = tempfile.mkdtemp(prefix="kestro-sessionbench-")
    try:
        os.makedirs(os.path.join(node, "netmail"))
        write_ini(node, address, session)
        ob.many_small(count)(node)
        os.sync()
        seconds, peak = run_gateway(binary, node)
        left = len(os.listdir(os.path.join(node, "netmail")))
        if left:
            sys.exit("%s to smtp-sink left %d netmails" % (session, left))
        return seconds, peak
    finally:
        shutil.rmtree(node, ignore_errors=True)


def one_run(binary, address, count, session, tls=None, limit=0, discard=False):
    """Seconds and peak RSS (KB) of one run of `count` netmails, with the
    number of mails the server received and the netmails left."""
    node = tempfile.mkdtemp(prefix="kestro-sessionbench-")
    mail = os.path.join(node, "received")
    server = start_server(address, mail, tls, limit, discard)
    try:
        os.makedirs(os.path.join(node, "netmail"))
        write_ini(node, address, session, tls[0] if tls else None)
        ob.many_small(count)(node)
        os.sync()
        seconds, peak = run_gateway(binary, node)
        left = len(os.listdir(os.path.join(node, "netmail")))
        server.terminate()
        server.wait()
        if discard:
            with open(os.path.join(mail, "count")) as f:
                received = int(f.read())
        else:
            received = len([n for n in os.listdir(mail) if n.endswith(".eml")]) \
                if os.path.isdir(mail) else 0
        return seconds, peak, received, left
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait()
        shutil.rmtree(node, ignore_errors=True)


def session_pair(binary, address, count, reps, line=None, sink_dir=None,
                 sink_address="127.0.42.215"):
    """Prints the three runs' medians, their ratios, the peak RSS and the
    connection-limit runs; with `sink_dir` the two runs in the clear to
    smtp-sink too."""
    ca_dir = tempfile.mkdtemp(prefix="kestro-sessionbench-ca-")
    kinds = [("PerMessage, in the clear", "PerMessage", False),
             ("Shared, in the clear", "Shared", False),
             ("Shared, STARTTLS + AUTH", "Shared", True)]
    stored = ["PerMessage", "Shared"]
    times = {k[0]: [] for k in kinds}
    stored_times = {k: [] for k in stored}
    peaks = {k[0]: 0 for k in kinds}
    try:
        tls = tb.make_ca(ca_dir, address)
        for _ in range(reps):
            for label, session, secure in kinds:
                seconds, peak, received, left = one_run(binary, address, count, session,
                                                        tls if secure else None, discard=True)
                if received != count or left:
                    sys.exit("%s: the server received %d of %d, %d netmails left"
                             % (label, received, count, left))
                times[label].append(seconds)
                peaks[label] = max(peaks[label], peak)
            for session in stored:
                seconds, peak, received, left = one_run(binary, address, count, session)
                if received != count or left:
                    sys.exit("%s, stored: the server received %d of %d, %d netmails left"
                             % (session, received, count, left))
                stored_times[session].append(seconds)
                label = "%s, in the clear" % session
                peaks[label] = max(peaks[label], peak)
        limited = {}
        for session in ("PerMessage", "Shared"):
            _, peak, received, _ = one_run(binary, address, LIMITED, session, None,
                                           LIMIT_A_MINUTE)
            limited[session] = received
    finally:
        shutil.rmtree(ca_dir, ignore_errors=True)
    sink_times = {"PerMessage": [], "Shared": []}
    if sink_dir:
        sink = start_sink(sink_dir, sink_address)
        try:
            for _ in range(reps):
                for session in sink_times:
                    seconds, peak = sink_run(binary, sink_address, count, session)
                    sink_times[session].append(seconds)
                    label = "%s, in the clear" % session
                    peaks[label] = max(peaks[label], peak)
        finally:
            sink.terminate()
            sink.wait()
    if not line:
        def line(label, seconds, count):
            print("  %-44s %8.3f s  %9.1f msgs/s" % (label, seconds, count / seconds))
    med = {k: statistics.median(v) for k, v in times.items()}
    for label, _, _ in kinds:
        line("kestro, %s (median)" % label, med[label], count)
    per, shared, secure = (med[k[0]] for k in kinds)
    print("  => sessions: Shared takes %.2fx the time of PerMessage (target: <= 0.5)"
          % (shared / per if per else 0))
    stored_med = {k: statistics.median(v) for k, v in stored_times.items()}
    for session, seconds in stored_med.items():
        line("kestro, %s, server storing (median)" % session, seconds, count)
    print("  => sessions: to the server storing each message, Shared takes %.2fx the time of "
          "PerMessage" % (stored_med["Shared"] / stored_med["PerMessage"]))
    if sink_dir:
        sink_med = {k: statistics.median(v) for k, v in sink_times.items()}
        for session, seconds in sink_med.items():
            line("kestro, %s, to smtp-sink (median)" % session, seconds, count)
        print("  => sessions: to smtp-sink, Shared takes %.2fx the time of PerMessage "
              "(target: <= 0.5)" % (sink_med["Shared"] / sink_med["PerMessage"]))
    print("  => sessions: rate through STARTTLS + AUTH is %.2f of the plain Shared rate "
          "(target: >= 0.9)" % (shared / secure if secure else 0))
    print("  => sessions: peak RSS %s (target: within 8 MB)"
          % ", ".join("%s %.1f MB" % (k[0], peaks[k[0]] / 1024.0) for k in kinds))
    print("  => sessions: a server taking %d connections a minute took %d of %d with "
          "PerMessage, %d of %d with Shared (target: %d of %d)"
          % (LIMIT_A_MINUTE, limited["PerMessage"], LIMITED, limited["Shared"], LIMITED,
             LIMITED, LIMITED))
    return med, peaks, limited


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "kestro"))
    parser.add_argument("--address", default="127.0.42.214")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--sink", help="where smtp-sink was unpacked (fetch-smtp-sink.sh)")
    args = parser.parse_args()
    print("Sessions: %d netmails of ~4 KB to aiosmtpd %s with PIPELINING"
          % (args.count, args.address))
    session_pair(os.path.abspath(args.binary), args.address, args.count, args.reps,
                 sink_dir=args.sink)


if __name__ == "__main__":
    main()
