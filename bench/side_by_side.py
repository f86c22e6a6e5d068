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
  imap      1000 messages of ~4 KB from Dovecot IMAP, delete mode  vs  fetchmail over
            IMAP --bsmtp (one file)  vs  the gateway's own POP3 run on the same server
  mailbox   1000 messages of ~4 KB, one of 50 MB  vs  cp of the same bytes
  memory    peak RSS: 5 KB message, 50 MB message, netmail with a 50 MB attachment
  codecs    base64 encode / decode (CodecBench)  vs  base64 / base64 -d
  tls       1000 netmails through STARTTLS with AUTH to aiosmtpd  vs  the same in the
            clear; with the share of TLS sessions resumed
  sessions  1000 netmails with SMTP Session=Shared  vs  PerMessage, in the clear, and
            Shared through STARTTLS with AUTH; 15 netmails to a server taking 10
            connections a minute (Linux build only)
  mime      a 50 MB multipart, its attachment saved to Files  vs  cp + sync of the bytes
            1000 multipart/alternative UTF-8 of ~5 KB to CP866 (MIME=Yes)
                                                 vs  the same texts as plain with MIME=No
            peak RSS of each
  bounds    peak RSS, netmail bytes and files saved for hostile shapes beside a plain
            5 KB message: 8000 nested HTML lists, an 8 MB quote prefix, 8000 empty
            parts, 16000 tiny attachments; a POP3 UIDL listing of 200,000 ids

With --windows-exe (bench/run-all.sh --windows) the Windows build runs each pair
too, under wine64 in a private prefix that is warmed up before any timing and
stopped at the end; its figures are printed under the Linux build's, with the
ratio Windows/Linux. Then two checks that nothing is pathological under Wine:
  per message   outbound, pop3 and mailbox at 100 and at 1000 messages: the
                time per message (start-up of an empty run taken off) must stay
                flat
  memory        peak RSS of the Windows runs for the 5 KB message, the 50 MB
                message and the 50 MB attachment, and their differences (the
                figure includes Wine's own loader, so only the Windows runs are
                compared with one another)
codecs (a Linux benchmark program) has no Windows figure; tls has one only when
the Windows build has TLS.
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
import bounds_bench as bb  # noqa: E402
import inbound_bench as ib  # noqa: E402
import mime_bench as mb  # noqa: E402
import outbound_bench as ob  # noqa: E402
import pop_bench as pb  # noqa: E402
import session_bench as sb  # noqa: E402
import tls_bench as tb  # noqa: E402

SINK_ADDRESS = "127.0.0.211"
POP_ADDRESS = "127.0.0.212"
TLS_ADDRESS = "127.0.0.213"
SESSION_ADDRESS = "127.0.42.214"
MESSAGES = 1000
SIZE = 4096
BIG_MB = 50
# The smaller run of the per-message check.
FEW = 100
# Room for the longest label in front of a figure; wider with the Windows rows.
LABEL_WIDTH = 34


class Gateway:
    """One build of the gateway: how it is started and how it names a file."""

    def __init__(self, name, command, windows=False):
        self.name = name
        self.command = command
        self.windows = windows

    def __call__(self, *args):
        return self.command + list(args)

    def path(self, unix_path):
        # Wine shows the whole Unix file system as drive Z:.
        return "Z:" + unix_path.replace("/", "\\") if self.windows else unix_path


class WinePrefix:
    """A private Wine prefix in a temporary directory, its server up while the
    benchmark runs. Every Wine process of the benchmark runs in it (WINEPREFIX
    is set for this process and so for its children)."""

    SCRIPT = os.path.join(os.path.dirname(HERE), "scripts", "wine-prefix.sh")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestro-wine-")
        os.environ["WINEPREFIX"] = self.dir
        os.environ["WINEDEBUG"] = "-all"
        # Its services must be started before any run whose output is a pipe:
        # started by such a run, they would hold the pipe open.
        subprocess.run(["bash", self.SCRIPT, "up", self.dir], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def warm(self, gateway):
        """One run of the program with nothing to do, so that the first timed
        run does not pay for loading it."""
        node = tempfile.mkdtemp(prefix="kestro-warm-")
        try:
            os.makedirs(os.path.join(node, "netmail"))
            ob.write_ini(node, SINK_ADDRESS)
            # A prefix that cannot run the program is found here, before any timing.
            result = subprocess.run(gateway(), cwd=node, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                print(result.stdout.decode(errors="replace")[-2000:])
                raise SystemExit("%s does not run under Wine (%d)" % (gateway.name,
                                                                       result.returncode))
        finally:
            shutil.rmtree(node, ignore_errors=True)

    def close(self):
        # Ends this prefix's server and services only.
        subprocess.run(["bash", self.SCRIPT, "down", self.dir], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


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
    print("  %-*s %8.3f s  %9.1f %s/s" % (LABEL_WIDTH, label, seconds, rate, unit))


def ratio(label, ours, theirs, target):
    print("  => %s: kestro takes %.2fx the time of %s (target: %s)" %
          (label, ours / theirs if theirs else 0, label.split(" vs ")[-1], target))


def versus(label, windows, linux):
    print("  => %s: Windows/Linux %.2f" % (label, windows / linux if linux else 0))


def per_message(label, times):
    """The time per message at FEW and at MESSAGES messages, each without the
    start-up (the run with nothing to do), and their ratio: about 1 when every
    message costs the same, well above 1 when something grows or stalls."""
    empty, few, many = times[0], times[FEW], times[MESSAGES]
    a = (few - empty) / FEW * 1000
    b = (many - empty) / MESSAGES * 1000
    print("  %-*s %7.2f ms/msg at %d, %7.2f ms/msg at %d, ratio %.2f  (start-up %.3f s)"
          % (LABEL_WIDTH, label, a, FEW, b, MESSAGES, b / a if a > 0 else 0, empty))


def sync_disk():
    # Each run starts with nothing of the previous one left to write back.
    os.sync()


# ---------------------------------------------------------------- outbound ----

def outbound_node(root, kestro, attachment_mb=0, count=MESSAGES):
    node = tempfile.mkdtemp(prefix="out-", dir=root)
    os.makedirs(os.path.join(node, "netmail"))
    ob.write_ini(node, SINK_ADDRESS)
    if attachment_mb:
        ob.one_attachment(attachment_mb)(node)
    elif count:
        ob.many_small(count)(node)
    return node


def outbound_run(root, gateway, attachment_mb=0, count=MESSAGES):
    node = outbound_node(root, gateway, attachment_mb, count)
    sync_disk()
    t, rss = timed(gateway(), node)
    left = len(os.listdir(os.path.join(node, "netmail")))
    if left:
        raise SystemExit("%s left %d netmails" % (gateway.name, left))
    shutil.rmtree(node)
    return t, rss


def outbound_pair(root, gateways, sink_dir, reps):
    """Returns, per gateway, the seconds and peak RSS of a netmail with a big
    attachment, and with a Windows build the medians per message count."""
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
    linux = gateways[0]
    scaling = len(gateways) > 1
    counts = (0, FEW, MESSAGES) if scaling else (MESSAGES,)
    ours = {(g.name, n): [] for g in gateways for n in counts}
    theirs = []
    try:
        for _ in range(reps):
            for n in counts:
                for g in gateways:
                    ours[(g.name, n)].append(outbound_run(root, g, count=n)[0])
            t, _ = timed([os.path.join(sbin, "smtp-source"), "-s", "1", "-m", str(MESSAGES),
                          "-l", str(SIZE), "-f", "john@example.org", "-t", "friend@example.net",
                          SINK_ADDRESS + ":25"], root, env)
            theirs.append(t)
        med = {k: statistics.median(v) for k, v in ours.items()}
        line("kestro (median)", med[(linux.name, MESSAGES)], MESSAGES)
        for g in gateways[1:]:
            line("%s (median)" % g.name, med[(g.name, MESSAGES)], MESSAGES)
        line("smtp-source (median)", statistics.median(theirs), MESSAGES)
        ratio("outbound: kestro vs smtp-source", med[(linux.name, MESSAGES)],
              statistics.median(theirs), "<= 2.0")
        for g in gateways[1:]:
            versus("outbound", med[(g.name, MESSAGES)], med[(linux.name, MESSAGES)])
        # The memory figure for a netmail with a big attachment, with the sink up.
        attach = {g.name: outbound_run(root, g, BIG_MB) for g in gateways}
        scale = {g.name: {n: med[(g.name, n)] for n in counts} for g in gateways}
        return attach, scale
    finally:
        sink.terminate()
        sink.wait()


# -------------------------------------------------------------------- pop3 ----

def pop_pair(root, gateways, reps):
    """With a Windows build, returns the medians per message count of each
    gateway."""
    print("POP3: %d messages of ~%d bytes from Dovecot %s, delete mode" % (MESSAGES, SIZE,
                                                                         POP_ADDRESS))
    pb.ADDRESS = POP_ADDRESS
    server = pb.Dovecot(os.path.join(root, "dovecot"))
    rng = random.Random(7)
    bodies = [pb.message(n, SIZE, rng) for n in range(MESSAGES)]

    def fill(count=MESSAGES):
        for body in bodies[:count]:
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

    linux = gateways[0]
    counts = (0, FEW, MESSAGES) if len(gateways) > 1 else (MESSAGES,)
    ours = {(g.name, n): [] for g in gateways for n in counts}
    runs = {"mda": [], "bsmtp": []}
    try:
        for _ in range(reps):
            for n in counts:
                for g in gateways:
                    fill(n)
                    name = "pop-%d" % len(os.listdir(root))
                    t, _, fetched = pb.kestro_run(g(), root, name)
                    if fetched != n:
                        raise SystemExit("%s POP fetched %d of %d" % (g.name, fetched, n))
                    shutil.rmtree(os.path.join(root, name))
                    ours[(g.name, n)].append(t)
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
    ourmed = {k: statistics.median(v) for k, v in ours.items()}
    med["kestro"] = ourmed[(linux.name, MESSAGES)]
    line("kestro POP (median)", med["kestro"], MESSAGES)
    for g in gateways[1:]:
        line("%s POP (median)" % g.name, ourmed[(g.name, MESSAGES)], MESSAGES)
    line("fetchmail, MDA per message (median)", med["mda"], MESSAGES)
    line("fetchmail --bsmtp (median)", med["bsmtp"], MESSAGES)
    ratio("pop3: kestro vs fetchmail MDA", med["kestro"], med["mda"], "< 1.0")
    ratio("pop3: kestro vs fetchmail bsmtp", med["kestro"], med["bsmtp"], "< 1.0")
    for g in gateways[1:]:
        versus("pop3", ourmed[(g.name, MESSAGES)], med["kestro"])
    return {g.name: {n: ourmed[(g.name, n)] for n in counts} for g in gateways}


# -------------------------------------------------------------------- imap ----

def imap_node(root, name):
    node = os.path.join(root, name)
    os.makedirs(os.path.join(node, "netmail"))
    with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.200\r\n"
                "Users=1\r\n[User 1]\r\nName=Bench User\r\nAddress=100\r\n"
                "eMail=bench@example.org\r\nIMAP=%s@%s\r\nIMAP Password=%s\r\n"
                "IMAP After=Delete\r\n[XLT]\r\nCount=0\r\n" % (pb.USER, POP_ADDRESS, pb.PASSWORD))
    return node


def imap_pair(root, gateways, reps):
    """1000 messages from Dovecot over IMAP in delete mode: the gateway beside
    fetchmail over IMAP into one BSMTP file, and beside the gateway's own POP3
    run on the same server."""
    print("IMAP: %d messages of ~%d bytes from Dovecot %s:143, delete mode" % (MESSAGES, SIZE,
                                                                             POP_ADDRESS))
    pb.ADDRESS = POP_ADDRESS
    server = pb.Dovecot(os.path.join(root, "dovecot-imap"))
    rng = random.Random(11)
    bodies = [pb.message(n, SIZE, rng) for n in range(MESSAGES)]

    def fill():
        for body in bodies:
            server.deliver(body)
        sync_disk()

    def fetchmail_imap():
        home = tempfile.mkdtemp(prefix="fetchmail-", dir=root)
        rc = os.path.join(home, "fetchmailrc")
        out = os.path.join(home, "all.bsmtp")
        with open(rc, "w") as f:
            f.write("set no bouncemail\n"
                    "poll %s protocol imap port 143 auth password\n"
                    "  user \"%s\" there with password \"%s\" is root here\n"
                    "  options fetchall nokeep sslproto '' bsmtp %s\n"
                    % (POP_ADDRESS, pb.USER, pb.PASSWORD, out))
        os.chmod(rc, 0o600)
        env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
        t, _ = timed(["fetchmail", "-f", rc, "--nosyslog", "--idfile",
                      os.path.join(home, "ids")], home, env)
        with open(out, "rb") as f:
            got = f.read().count(b"MAIL FROM:")
        shutil.rmtree(home)
        if got != MESSAGES:
            raise SystemExit("fetchmail imap fetched %d of %d" % (got, MESSAGES))
        return t

    def ours(gateway, protocol):
        name = "%s-%d" % (protocol, len(os.listdir(root)))
        if protocol == "imap":
            node = imap_node(root, name)
            t, rss = timed(gateway("POP"), node)
            fetched = len([n for n in os.listdir(os.path.join(node, "netmail"))
                           if n.endswith(".msg")])
        else:
            t, rss, fetched = pb.kestro_run(gateway(), root, name)
            node = os.path.join(root, name)
        shutil.rmtree(node)
        left = server.count()
        if fetched != MESSAGES or left:
            raise SystemExit("%s %s fetched %d of %d, %d left" % (gateway.name, protocol, fetched,
                                                                 MESSAGES, left))
        return t, rss

    runs = {"imap": [], "pop3": [], "fetchmail": []}
    peak = 0
    linux = gateways[0]
    try:
        for _ in range(reps):
            fill()
            t, rss = ours(linux, "imap")
            runs["imap"].append(t)
            peak = max(peak, rss)
            time.sleep(0.3)
            fill()
            runs["fetchmail"].append(fetchmail_imap())
            time.sleep(0.3)
            fill()
            runs["pop3"].append(ours(linux, "pop3")[0])
            time.sleep(0.3)
    finally:
        server.stop()
    med = {k: statistics.median(v) for k, v in runs.items()}
    line("kestro IMAP (median)", med["imap"], MESSAGES)
    line("kestro POP3, same server (median)", med["pop3"], MESSAGES)
    line("fetchmail IMAP --bsmtp (median)", med["fetchmail"], MESSAGES)
    print("  kestro IMAP peak RSS %d KB" % peak)
    ratio("imap: kestro vs fetchmail IMAP", med["imap"], med["fetchmail"], "<= 0.5")
    ratio("imap: kestro IMAP vs kestro POP3", med["imap"], med["pop3"], "none, for comparison")


# --------------------------------------------------------------------- tls ----

def tls_pair(gateways, reps):
    print("TLS: %d netmails of ~%d bytes to aiosmtpd %s, one connection per message, "
          "STARTTLS + AUTH vs in the clear" % (MESSAGES, SIZE, TLS_ADDRESS))
    plain, secure, _ = tb.tls_pair(gateways[0](), TLS_ADDRESS, 25, MESSAGES, reps, line)
    for g in gateways[1:]:
        try:
            theirs = tb.tls_pair(g(), TLS_ADDRESS, 25, MESSAGES, reps, line, g.name, g.path,
                                 probe=True, rsa=g.windows)
        except tb.TlsUnsupported:
            print("  %s: no figure, this build has no TLS (\"%s\")" % (g.name, tb.NO_TLS))
            continue
        versus("tls in the clear", theirs[0], plain)
        versus("tls STARTTLS + AUTH", theirs[1], secure)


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


def timed_netmail_run(gateway, node, count):
    """Times one run of the gateway in `node` from a synced disk; it must have
    written `count` netmails."""
    sync_disk()
    t, rss = timed(gateway(), node)
    written = len(os.listdir(os.path.join(node, "netmail")))
    if written != count:
        raise SystemExit("%s wrote %d of %d netmails" % (gateway.name, written, count))
    return t, rss


def mailbox_run(root, gateway, messages):
    node = mailbox_node(root, messages)
    t, rss = timed_netmail_run(gateway, node, len(messages))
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


def mailbox_pair(root, gateways, reps):
    """Returns, per gateway, the peak RSS of a 5 KB and of a 50 MB message."""
    rng = random.Random(3)
    small = [ib.message(n, SIZE, rng) for n in range(MESSAGES)]
    big = [big_message(BIG_MB)]
    print("Mailbox to netmail: %d messages of ~%d bytes; one message of %.1f MB (base64 body)"
          % (MESSAGES, SIZE, len(big[0]) / 1e6))
    results = {"small": [], "small-cp": [], "small-sync": [], "big": [], "big-cp": [],
               "big-sync": []}
    others = {(g.name, k): [] for g in gateways[1:] for k in ("small", "big")}
    # With a Windows build, the time per message at a few and at many messages.
    counts = (0, FEW) if len(gateways) > 1 else ()
    few = {(g.name, n): [] for g in gateways for n in counts}
    big_rss = {}
    for _ in range(reps):
        for n in counts:
            for g in gateways:
                few[(g.name, n)].append(mailbox_run(root, g, small[:n])[0])
        results["small"].append(mailbox_run(root, gateways[0], small)[0])
        for g in gateways[1:]:
            others[(g.name, "small")].append(mailbox_run(root, g, small)[0])
        results["small-cp"].append(cp_run(root, small))
        results["small-sync"].append(cp_run(root, small, True))
        t, big_rss[gateways[0].name] = mailbox_run(root, gateways[0], big)
        results["big"].append(t)
        for g in gateways[1:]:
            t, big_rss[g.name] = mailbox_run(root, g, big)
            others[(g.name, "big")].append(t)
        results["big-cp"].append(cp_run(root, big))
        results["big-sync"].append(cp_run(root, big, True))
    med = {k: statistics.median(v) for k, v in results.items()}
    other = {k: statistics.median(v) for k, v in others.items()}
    line("kestro, %d small (median)" % MESSAGES, med["small"], MESSAGES)
    for g in gateways[1:]:
        line("%s, %d small (median)" % (g.name, MESSAGES), other[(g.name, "small")], MESSAGES)
    line("cp, %d small (median)" % MESSAGES, med["small-cp"], MESSAGES)
    line("cp + sync of each file (median)", med["small-sync"], MESSAGES)
    ratio("mailbox small: kestro vs cp", med["small"], med["small-cp"], "none")
    ratio("mailbox small: kestro vs cp + sync", med["small"], med["small-sync"], "<= 1.3")
    for g in gateways[1:]:
        versus("mailbox small", other[(g.name, "small")], med["small"])
    mb = len(big[0]) / 1e6
    line("kestro, 50 MB (median)", med["big"], mb, "MB")
    for g in gateways[1:]:
        line("%s, 50 MB (median)" % g.name, other[(g.name, "big")], mb, "MB")
    line("cp, 50 MB (median)", med["big-cp"], mb, "MB")
    line("cp + sync, 50 MB (median)", med["big-sync"], mb, "MB")
    ratio("mailbox 50 MB: kestro vs cp", med["big"], med["big-cp"], "<= 3.0")
    ratio("mailbox 50 MB: kestro vs cp + sync", med["big"], med["big-sync"], "<= 1.5")
    for g in gateways[1:]:
        versus("mailbox 50 MB", other[(g.name, "big")], med["big"])
    one = [ib.message(0, 5000, rng)]
    rss = {g.name: (mailbox_run(root, g, one)[1], big_rss[g.name]) for g in gateways}
    scale = {}
    if counts:
        for g in gateways:
            scale[g.name] = {n: statistics.median(few[(g.name, n)]) for n in counts}
        scale[gateways[0].name][MESSAGES] = med["small"]
        for g in gateways[1:]:
            scale[g.name][MESSAGES] = other[(g.name, "small")]
    return rss, scale


# -------------------------------------------------------------------- mime ----

def mime_run(root, gateway, messages, mime, attachment=0):
    node = tempfile.mkdtemp(prefix="mime-", dir=root)
    mb.node(node, messages, mime)
    t, rss = timed_netmail_run(gateway, node, len(messages))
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


def mime_pair(root, gateways, reps):
    rng = random.Random(5)
    big, attachment = mb.big_multipart(BIG_MB)
    pairs = [mb.alternative_message(n, rng) for n in range(MESSAGES)]
    alternative = [m for m, _ in pairs]
    plain = [mb.plain_message(n, text) for n, (_, text) in enumerate(pairs)]
    print("MIME: one multipart of %.1f MB with a base64 attachment; %d multipart/alternative "
          "UTF-8 messages of ~%d bytes to CP866" % (len(big) / 1e6, MESSAGES,
                                                  sum(map(len, alternative)) // MESSAGES))
    results = {"big-cp": []}
    rss = {}
    for g in gateways:
        for k in ("big", "alt", "plain"):
            results[(g.name, k)] = []
    for _ in range(reps):
        for g in gateways:
            t, rss[(g.name, "big")] = mime_run(root, g, [big], True, attachment)
            results[(g.name, "big")].append(t)
        results["big-cp"].append(mime_cp_run(root, big))
        for g in gateways:
            t, rss[(g.name, "alt")] = mime_run(root, g, alternative, True)
            results[(g.name, "alt")].append(t)
            t, rss[(g.name, "plain")] = mime_run(root, g, plain, False)
            results[(g.name, "plain")].append(t)
    med = {k: statistics.median(v) for k, v in results.items()}
    megabytes = len(big) / 1e6
    linux = gateways[0].name
    line("kestro MIME, 50 MB multipart (median)", med[(linux, "big")], megabytes, "MB")
    for g in gateways[1:]:
        line("%s MIME, 50 MB multipart (median)" % g.name, med[(g.name, "big")], megabytes,
             "MB")
    line("cp + sync, same bytes (median)", med["big-cp"], megabytes, "MB")
    ratio("mime 50 MB: kestro vs cp + sync", med[(linux, "big")], med["big-cp"], "<= 2.0")
    for g in gateways[1:]:
        versus("mime 50 MB", med[(g.name, "big")], med[(linux, "big")])
    for g in gateways:
        prefix = "kestro" if g.name == linux else g.name
        line("%s MIME=Yes, alternative (median)" % prefix, med[(g.name, "alt")], MESSAGES)
        line("%s MIME=No, plain (median)" % prefix, med[(g.name, "plain")], MESSAGES)
        alt = med[(g.name, "alt")]
        rate = med[(g.name, "plain")] / alt if alt else 0
        print("  => mime alternative%s: %.0f %% of the MIME=No rate (target: >= 70 %%)"
              % ("" if g.name == linux else " (%s)" % g.name, 100 * rate))
    for g in gateways[1:]:
        versus("mime alternative", med[(g.name, "alt")], med[(linux, "alt")])
        versus("mime plain", med[(g.name, "plain")], med[(linux, "plain")])
    for g in gateways:
        print("  peak RSS%s: 50 MB multipart %d KB, 1000 alternative %d KB, 1000 plain MIME=No "
              "%d KB" % ("" if g.name == linux else " (%s)" % g.name, rss[(g.name, "big")],
                         rss[(g.name, "alt")], rss[(g.name, "plain")]))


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


def memory_report(gateways, rss, attach):
    print("Memory (peak resident set, GNU time):")
    linux = gateways[0].name
    if rss:
        print("  convert a 5 KB message             %8.1f MB" % (rss[linux][0] / 1024))
        print("  convert a 50 MB message            %8.1f MB" % (rss[linux][1] / 1024))
    if attach:
        print("  gate a netmail, 50 MB attachment   %8.1f MB  (%.2f s)" %
              (attach[linux][1] / 1024, attach[linux][0]))
    for g in gateways[1:]:
        # Under Wine the figure includes Wine's own loader and libraries: the
        # runs of this build are compared with one another, not with Linux.
        print("  %s:" % g.name)
        base = rss[g.name][0] if rss else None
        if rss:
            print("    convert a 5 KB message           %8.1f MB" % (base / 1024))
            print("    convert a 50 MB message          %8.1f MB  (%+.1f MB over the 5 KB one)"
                  % (rss[g.name][1] / 1024, (rss[g.name][1] - base) / 1024))
        if attach:
            t, peak = attach[g.name]
            extra = "" if base is None else "  (%+.1f MB over the 5 KB one)" % (
                (peak - base) / 1024)
            print("    gate a netmail, 50 MB attachment %8.1f MB%s  (%.2f s)"
                  % (peak / 1024, extra, t))


def scaling_report(gateways, pair, scale):
    print("Per message, %s (median of each count, start-up of an empty run taken off):" % pair)
    for g in gateways:
        per_message(g.name, scale[g.name])


def main():
    global LABEL_WIDTH
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestro", required=True)
    parser.add_argument("--postfix", required=True, help="where smtp-sink was unpacked")
    parser.add_argument("--codec-bench", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only",
                        default="outbound,pop3,imap,mailbox,mime,codecs,tls,sessions,bounds")
    parser.add_argument("--windows-exe", help="kestro.exe: runs each pair with it under Wine too")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64")
    args = parser.parse_args()
    only = args.only.split(",")
    pb.ensure_packages()  # fetchmail and GNU time, when missing
    gateways = [Gateway("kestro", [os.path.abspath(args.kestro)])]
    wine = None
    root = tempfile.mkdtemp(prefix="kestro-side-")
    os.chmod(root, 0o755)
    try:
        if args.windows_exe:
            wine = WinePrefix()
            windows = Gateway("kestro.exe (Wine)",
                              [args.wine, os.path.abspath(args.windows_exe)], True)
            wine.warm(windows)
            gateways.append(windows)
            LABEL_WIDTH = 52
        attach = None
        rss = None
        scales = []
        if "outbound" in only:
            attach, scale = outbound_pair(root, gateways, args.postfix, args.reps)
            scales.append(("outbound", scale))
            print()
        if "pop3" in only:
            scale = pop_pair(root, gateways, args.reps)
            scales.append(("pop3", scale))
            print()
        if "imap" in only:
            imap_pair(root, gateways, args.reps)
            print()
        if "mailbox" in only:
            rss, scale = mailbox_pair(root, gateways, args.reps)
            scales.append(("mailbox", scale))
            print()
        if rss or attach:
            memory_report(gateways, rss, attach)
            print()
        if wine:
            for pair, scale in scales:
                scaling_report(gateways, pair, scale)
                print()
        if "mime" in only:
            mime_pair(root, gateways, args.reps)
            print()
        if "codecs" in only:
            codec_pair(root, args.codec_bench, args.reps)
            if wine:
                print("  (no Windows figure: CodecBench is a Linux program)")
            print()
        if "tls" in only:
            tls_pair(gateways, args.reps)
            print()
        if "sessions" in only:
            print("Sessions: %d netmails of ~%d bytes to aiosmtpd %s with PIPELINING"
                  % (MESSAGES, SIZE, SESSION_ADDRESS))
            sb.session_pair(os.path.abspath(args.kestro), SESSION_ADDRESS, MESSAGES, args.reps,
                            line, args.postfix)
            print()
        if "bounds" in only:
            bb.report(root, lambda command, cwd: timed(command, cwd, check=False),
                      [os.path.abspath(args.kestro)], LABEL_WIDTH)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if wine:
            wine.close()


if __name__ == "__main__":
    main()
