#!/usr/bin/python3
"""The gateway beside the standard tools doing the same work, on loopback.

Each pair runs alternately --reps times (3 by default); the medians and their
ratio are printed. Run through bench/run-all.sh, which builds the optimised
binary and unpacks Postfix's smtp-sink / smtp-source first. Run as root (the
servers bind port 25 and 110 of 127.0.0.N). Not a test: numbers vary with the
machine and its load.

Pairs:
  outbound  1000 netmails of ~4 KB to smtp-sink  vs  smtp-source -s 1 -m 1000 -l 4096
  pop3      1000 messages of ~4 KB from Dovecot  vs  fetchmail (MDA, one file each)
                                                 vs  fetchmail --bsmtp (one file)
  mailbox   1000 messages of ~4 KB, one of 50 MB  vs  cp of the same bytes
  memory    peak RSS: 5 KB message, 50 MB message, netmail with a 50 MB attachment
  codecs    base64 encode / decode (CodecBench)  vs  base64 / base64 -d
  tls       1000 netmails through STARTTLS with AUTH to aiosmtpd  vs  the same in the
            clear; with the share of TLS sessions resumed
  mime      a 50 MB multipart, its attachment saved to Files  vs  cp + sync of the bytes
            1000 multipart/alternative UTF-8 of ~5 KB to CP866 (MIME=Yes)
                                                 vs  the same texts as plain with MIME=No
            peak RSS of each
"""
import argparse
import base64
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import inbound_bench as ib  # noqa: E402
import mime_bench as mb  # noqa: E402
import outbound_bench as ob  # noqa: E402
import pop_bench as pb  # noqa: E402
import tls_bench as tb  # noqa: E402

SINK_ADDRESS = "127.0.0.211"
POP_ADDRESS = "127.0.0.212"
TLS_ADDRESS = "127.0.0.213"
MESSAGES = 1000
SIZE = 4096
BIG_MB = 50


def timed(cmd, cwd, env=None, check=True):
    """Wall seconds and peak resident memory (KB, from GNU time) of one command."""
    with tempfile.NamedTemporaryFile(prefix="kestro-bench-rss-") as rss:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd, cwd=cwd,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
        if check and result.returncode != 0:
            print(result.stdout.decode(errors="replace")[-2000:])
            raise SystemExit("%s failed (%d)" % (cmd[0], result.returncode))
        return elapsed, int(open(rss.name).read().split()[-1])


def line(label, seconds, count, unit="msgs"):
    rate = count / seconds if seconds else 0
    print("  %-34s %8.3f s  %9.1f %s/s" % (label, seconds, rate, unit))


def ratio(label, ours, theirs, target):
    print("  => %s: kestro takes %.2fx the time of %s (target: %s)" %
          (label, ours / theirs if theirs else 0, label.split(" vs ")[-1], target))


def sync_disk():
    # Each run starts with nothing of the previous one left to write back.
    os.sync()


# ---------------------------------------------------------------- outbound ----

def outbound_node(root, kestro, attachment_mb=0):
    node = tempfile.mkdtemp(prefix="out-", dir=root)
    os.makedirs(os.path.join(node, "netmail"))
    ob.write_ini(node, SINK_ADDRESS)
    if attachment_mb:
        ob.one_attachment(attachment_mb)(node)
    else:
        ob.many_small(MESSAGES)(node)
    return node


def outbound_pair(root, kestro, sink_dir, reps):
    print("Outbound: %d netmails of ~%d bytes to smtp-sink %s, one connection per message"
          % (MESSAGES, SIZE, SINK_ADDRESS))
    sbin = os.path.join(sink_dir, "usr", "sbin")
    # The unpacked programs find their own libraries only when told where.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(sink_dir, "usr", "lib", "postfix"))
    sink = subprocess.Popen([os.path.join(sbin, "smtp-sink"), "-u", "nobody",
                             SINK_ADDRESS + ":25", "256"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection((SINK_ADDRESS, 25), timeout=1).close()
            break
        except OSError:
            if sink.poll() is not None or time.time() > deadline:
                raise SystemExit("smtp-sink did not start")
            time.sleep(0.05)
    ours, theirs = [], []
    try:
        for _ in range(reps):
            node = outbound_node(root, kestro)
            sync_disk()
            t, _ = timed([kestro], node)
            left = len(os.listdir(os.path.join(node, "netmail")))
            if left:
                raise SystemExit("kestro left %d netmails" % left)
            shutil.rmtree(node)
            ours.append(t)
            t, _ = timed([os.path.join(sbin, "smtp-source"), "-s", "1", "-m", str(MESSAGES),
                          "-l", str(SIZE), "-f", "john@example.org", "-t", "friend@example.net",
                          SINK_ADDRESS + ":25"], root, env)
            theirs.append(t)
        line("kestro (median)", statistics.median(ours), MESSAGES)
        line("smtp-source (median)", statistics.median(theirs), MESSAGES)
        ratio("outbound: kestro vs smtp-source", statistics.median(ours),
              statistics.median(theirs), "<= 2.0")
        # The memory figure for a netmail with a big attachment, with the sink up.
        node = outbound_node(root, kestro, BIG_MB)
        sync_disk()
        t, rss = timed([kestro], node)
        shutil.rmtree(node)
        return t, rss
    finally:
        sink.terminate()
        sink.wait()


# -------------------------------------------------------------------- pop3 ----

def pop_pair(root, kestro, reps):
    print("POP3: %d messages of ~%d bytes from Dovecot %s, delete mode" % (MESSAGES, SIZE,
                                                                         POP_ADDRESS))
    pb.ADDRESS = POP_ADDRESS
    server = pb.Dovecot(os.path.join(root, "dovecot"))
    rng = random.Random(7)
    bodies = [pb.message(n, SIZE, rng) for n in range(MESSAGES)]

    def fill():
        for body in bodies:
            server.deliver(body)
        sync_disk()

    def fetchmail(mode):
        home = tempfile.mkdtemp(prefix="fetchmail-", dir=root)
        rc = os.path.join(home, "fetchmailrc")
        out = os.path.join(home, "out")
        os.makedirs(out)
        if mode == "mda":
            sink = 'mda "cat > %s/m.$$"' % out
        else:
            sink = "bsmtp %s/all.bsmtp" % out
        with open(rc, "w") as f:
            f.write("set no bouncemail\n"
                    "poll %s protocol pop3 port 110 auth password\n"
                    "  user \"%s\" there with password \"%s\" is root here\n"
                    "  options fetchall nokeep sslproto '' %s\n"
                    % (POP_ADDRESS, pb.USER, pb.PASSWORD, sink))
        os.chmod(rc, 0o600)
        env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
        t, _ = timed(["fetchmail", "-f", rc, "--nosyslog", "--idfile",
                      os.path.join(home, "ids")], home, env)
        if mode == "mda":
            got = len(os.listdir(out))
        else:
            with open(os.path.join(out, "all.bsmtp"), "rb") as f:
                got = f.read().count(b"MAIL FROM:")
        shutil.rmtree(home)
        if got != MESSAGES:
            raise SystemExit("fetchmail %s fetched %d of %d" % (mode, got, MESSAGES))
        return t

    runs = {"kestro": [], "mda": [], "bsmtp": []}
    try:
        for _ in range(reps):
            fill()
            t, _, fetched = pb.kestro_run(kestro, root, "pop-%d" % len(runs["kestro"]))
            if fetched != MESSAGES:
                raise SystemExit("kestro POP fetched %d of %d" % (fetched, MESSAGES))
            shutil.rmtree(os.path.join(root, "pop-%d" % len(runs["kestro"])))
            runs["kestro"].append(t)
            time.sleep(0.3)
            fill()
            runs["mda"].append(fetchmail("mda"))
            time.sleep(0.3)
            fill()
            runs["bsmtp"].append(fetchmail("bsmtp"))
            time.sleep(0.3)
    finally:
        server.stop()
    med = {k: statistics.median(v) for k, v in runs.items()}
    line("kestro POP (median)", med["kestro"], MESSAGES)
    line("fetchmail, MDA per message (median)", med["mda"], MESSAGES)
    line("fetchmail --bsmtp (median)", med["bsmtp"], MESSAGES)
    ratio("pop3: kestro vs fetchmail MDA", med["kestro"], med["mda"], "< 1.0")
    ratio("pop3: kestro vs fetchmail bsmtp", med["kestro"], med["bsmtp"], "< 1.0")


# --------------------------------------------------------------------- tls ----

def tls_pair(kestro, reps):
    print("TLS: %d netmails of ~%d bytes to aiosmtpd %s, one connection per message, "
          "STARTTLS + AUTH vs in the clear" % (MESSAGES, SIZE, TLS_ADDRESS))
    tb.tls_pair(kestro, TLS_ADDRESS, 25, MESSAGES, reps, line)


# ----------------------------------------------------------------- mailbox ----

def big_message(megabytes):
    raw = os.urandom(megabytes * 1000 * 1000 * 3 // 4)
    encoded = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    head = (b"From: Sender <sender@example.com>\r\nSubject: Big one\r\n"
            b"Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n")
    return head + encoded


def mailbox_node(root, messages):
    node = tempfile.mkdtemp(prefix="box-", dir=root)
    ib.node_dir(node)
    paths = []
    for i, data in enumerate(messages):
        rel = "box/m%05d.eml" % i
        with open(os.path.join(node, rel), "wb") as f:
            f.write(data)
        paths.append(rel)
    with open(os.path.join(node, "box", "mailbox.idx"), "wb") as f:
        f.write(ib.index_bytes(paths))
    return node


def mailbox_run(root, kestro, messages):
    node = mailbox_node(root, messages)
    sync_disk()
    t, rss = timed([kestro], node)
    written = len(os.listdir(os.path.join(node, "netmail")))
    if written != len(messages):
        raise SystemExit("kestro wrote %d of %d netmails" % (written, len(messages)))
    shutil.rmtree(node)
    return t, rss


def cp_run(root, messages, durable=False):
    node = mailbox_node(root, messages)
    sync_disk()
    if durable:
        # The same bytes made durable, as the gateway makes each netmail before
        # it removes the message: every copied file synced.
        t, _ = timed(["sh", "-c", "cp -r box copy && sync copy/*"], node)
    else:
        t, _ = timed(["cp", "-r", "box", "copy"], node)
    shutil.rmtree(node)
    return t


def mailbox_pair(root, kestro, reps):
    rng = random.Random(3)
    small = [ib.message(n, SIZE, rng) for n in range(MESSAGES)]
    big = [big_message(BIG_MB)]
    print("Mailbox to netmail: %d messages of ~%d bytes; one message of %.1f MB (base64 body)"
          % (MESSAGES, SIZE, len(big[0]) / 1e6))
    results = {"small": [], "small-cp": [], "small-sync": [], "big": [], "big-cp": [],
               "big-sync": []}
    big_rss = 0
    for _ in range(reps):
        results["small"].append(mailbox_run(root, kestro, small)[0])
        results["small-cp"].append(cp_run(root, small))
        results["small-sync"].append(cp_run(root, small, True))
        t, big_rss = mailbox_run(root, kestro, big)
        results["big"].append(t)
        results["big-cp"].append(cp_run(root, big))
        results["big-sync"].append(cp_run(root, big, True))
    med = {k: statistics.median(v) for k, v in results.items()}
    line("kestro, %d small (median)" % MESSAGES, med["small"], MESSAGES)
    line("cp, %d small (median)" % MESSAGES, med["small-cp"], MESSAGES)
    line("cp + sync of each file (median)", med["small-sync"], MESSAGES)
    ratio("mailbox small: kestro vs cp", med["small"], med["small-cp"], "none")
    ratio("mailbox small: kestro vs cp + sync", med["small"], med["small-sync"], "none")
    mb = len(big[0]) / 1e6
    line("kestro, 50 MB (median)", med["big"], mb, "MB")
    line("cp, 50 MB (median)", med["big-cp"], mb, "MB")
    line("cp + sync, 50 MB (median)", med["big-sync"], mb, "MB")
    ratio("mailbox 50 MB: kestro vs cp", med["big"], med["big-cp"], "<= 3.0")
    ratio("mailbox 50 MB: kestro vs cp + sync", med["big"], med["big-sync"], "none")
    _, small_rss = mailbox_run(root, kestro, [ib.message(0, 5000, rng)])
    return small_rss, big_rss


# -------------------------------------------------------------------- mime ----

def mime_run(root, kestro, messages, mime, attachment=0):
    node = tempfile.mkdtemp(prefix="mime-", dir=root)
    mb.node(node, messages, mime)
    sync_disk()
    t, rss = timed([kestro], node)
    written = len(os.listdir(os.path.join(node, "netmail")))
    if written != len(messages):
        raise SystemExit("kestro wrote %d of %d netmails" % (written, len(messages)))
    if attachment and os.path.getsize(os.path.join(node, "files", "big.bin")) != attachment:
        raise SystemExit("the attachment was not saved whole")
    shutil.rmtree(node)
    return t, rss


def mime_cp_run(root, data):
    node = tempfile.mkdtemp(prefix="mime-cp-", dir=root)
    with open(os.path.join(node, "m.eml"), "wb") as f:
        f.write(data)
    sync_disk()
    t, _ = timed(["sh", "-c", "cp m.eml copy.bin && sync copy.bin"], node)
    shutil.rmtree(node)
    return t


def mime_pair(root, kestro, reps):
    rng = random.Random(5)
    big, attachment = mb.big_multipart(BIG_MB)
    pairs = [mb.alternative_message(n, rng) for n in range(MESSAGES)]
    alternative = [m for m, _ in pairs]
    plain = [mb.plain_message(n, text) for n, (_, text) in enumerate(pairs)]
    print("MIME: one multipart of %.1f MB with a base64 attachment; %d multipart/alternative "
          "UTF-8 messages of ~%d bytes to CP866" % (len(big) / 1e6, MESSAGES,
                                                  sum(map(len, alternative)) // MESSAGES))
    results = {"big": [], "big-cp": [], "alt": [], "plain": []}
    rss = {}
    for _ in range(reps):
        t, rss["big"] = mime_run(root, kestro, [big], True, attachment)
        results["big"].append(t)
        results["big-cp"].append(mime_cp_run(root, big))
        t, rss["alt"] = mime_run(root, kestro, alternative, True)
        results["alt"].append(t)
        t, rss["plain"] = mime_run(root, kestro, plain, False)
        results["plain"].append(t)
    med = {k: statistics.median(v) for k, v in results.items()}
    megabytes = len(big) / 1e6
    line("kestro MIME, 50 MB multipart (median)", med["big"], megabytes, "MB")
    line("cp + sync, same bytes (median)", med["big-cp"], megabytes, "MB")
    ratio("mime 50 MB: kestro vs cp + sync", med["big"], med["big-cp"], "<= 3.0")
    line("kestro MIME=Yes, alternative (median)", med["alt"], MESSAGES)
    line("kestro MIME=No, plain (median)", med["plain"], MESSAGES)
    rate = med["plain"] / med["alt"] if med["alt"] else 0
    print("  => mime alternative: %.0f %% of the MIME=No rate (target: >= 70 %%)" % (100 * rate))
    print("  peak RSS: 50 MB multipart %d KB, 1000 alternative %d KB, 1000 plain MIME=No %d KB"
          % (rss["big"], rss["alt"], rss["plain"]))


# ------------------------------------------------------------------ codecs ----

def codec_pair(root, codec_bench, reps):
    print("Codecs: base64 of 8 MB of random bytes")
    sample = os.path.join(root, "sample.bin")
    out = subprocess.run([codec_bench, "--write-sample", sample,
                          "--benchmark_repetitions=%d" % reps,
                          "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=csv"], capture_output=True, text=True, check=True)
    ours = {}
    for row in out.stdout.splitlines():
        fields = row.split(",")
        name = fields[0].strip('"')
        # name, iterations, real_time, cpu_time, time_unit, bytes_per_second; the
        # median row when there are repetitions, the only row otherwise.
        if len(fields) > 5 and name.startswith("Base64") and (
                name.endswith("_median") or "_" not in name):
            ours[name.split("_")[0]] = float(fields[5]) / 1e6
    encoded = os.path.join(root, "sample.b64")
    subprocess.run("base64 %s > %s" % (sample, encoded), shell=True, check=True)
    size_mb = os.path.getsize(sample) / 1e6
    enc, dec = [], []
    for _ in range(reps):
        enc.append(timed(["sh", "-c", "base64 %s > /dev/null" % sample], root)[0])
        dec.append(timed(["sh", "-c", "base64 -d %s > /dev/null" % encoded], root)[0])
    theirs = {"Base64Encode": size_mb / statistics.median(enc),
              "Base64Decode": size_mb / statistics.median(dec)}
    for name in ("Base64Encode", "Base64Decode"):
        print("  %-14s kestro %8.1f MB/s   base64%s %8.1f MB/s   ratio %.2f" %
              (name, ours.get(name, 0), " -d" if "Decode" in name else "   ", theirs[name],
               ours.get(name, 0) / theirs[name]))
    print("  (base64 figures include starting the program and writing to /dev/null)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestro", required=True)
    parser.add_argument("--postfix", required=True, help="where smtp-sink was unpacked")
    parser.add_argument("--codec-bench", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", default="outbound,pop3,mailbox,mime,codecs,tls")
    args = parser.parse_args()
    only = args.only.split(",")
    pb.ensure_packages()  # fetchmail and GNU time, when missing
    root = tempfile.mkdtemp(prefix="kestro-side-")
    os.chmod(root, 0o755)
    try:
        attach = None
        rss = None
        if "outbound" in only:
            attach = outbound_pair(root, args.kestro, args.postfix, args.reps)
            print()
        if "pop3" in only:
            pop_pair(root, args.kestro, args.reps)
            print()
        if "mailbox" in only:
            rss = mailbox_pair(root, args.kestro, args.reps)
            print()
        if rss or attach:
            print("Memory (peak resident set, GNU time):")
            if rss:
                print("  convert a 5 KB message             %8.1f MB" % (rss[0] / 1024))
                print("  convert a 50 MB message            %8.1f MB" % (rss[1] / 1024))
            if attach:
                print("  gate a netmail, 50 MB attachment   %8.1f MB  (%.2f s)" %
                      (attach[1] / 1024, attach[0]))
            print()
        if "mime" in only:
            mime_pair(root, args.kestro, args.reps)
            print()
        if "codecs" in only:
            codec_pair(root, args.codec_bench, args.reps)
            print()
        if "tls" in only:
            tls_pair(args.kestro, args.reps)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
