#!/usr/bin/python3
"""Throughput and memory of PopMode (POP3 mailbox to netmail).

Starts a private Dovecot POP3 server on 127.0.0.210:110 (IMAP on 143 too), fills one mailbox with
1000 messages of a few kilobytes and lets the built kestro fetch them in delete
mode ("kestro POP"); then fills the mailbox again with the same messages and
lets fetchmail fetch them from the same server (delete mode, into a BSMTP file,
so that no process is started per message). Prints messages per second of both,
and the peak resident memory of kestro over the small messages and over one
big message, which shows that memory does not grow with message size.

Not a test: numbers vary with the machine. Needs root (Dovecot's mail uid),
Debian's dovecot-pop3d, and installs Debian's fetchmail and time (for the
memory figures) when they are missing.

    bench/pop_bench.py [path/to/kestro] [--messages N] [--size BYTES] [--big-mb M]
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time

import inbound_bench

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "127.0.0.210"
MAIL_UID = 64070
USER, PASSWORD = "bench", "bench-pass"


def ensure_packages():
    missing = [p for p, binary in (("fetchmail", "fetchmail"), ("time", "/usr/bin/time"),
                                   ("dovecot-imapd", "/usr/lib/dovecot/imap"))
               if not shutil.which(binary)]
    if not missing:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Package scripts must not start system services (a fetchmail daemon).
    policy = "/usr/sbin/policy-rc.d"
    made_policy = False
    if not os.path.exists(policy):
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
        made_policy = True
    try:
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                       check=True, env=env)
    finally:
        if made_policy:
            os.remove(policy)


def greets():
    try:
        with socket.create_connection((ADDRESS, 110), timeout=1) as s:
            s.settimeout(1)
            ok = s.recv(100).startswith(b"+OK")
            s.sendall(b"QUIT\r\n")
            return ok
    except OSError:
        return False


class Dovecot:
    def __init__(self, root):
        self.root = root
        os.makedirs(root)
        # The auth process (user dovecot) reads the passwd-file in here.
        os.chmod(os.path.dirname(root), 0o755)
        os.chmod(root, 0o755)
        for sub in ("run", "state"):
            os.makedirs(os.path.join(root, sub))
        self.maildir = os.path.join(root, "home", USER, "Maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        for dirpath, _, _ in os.walk(os.path.join(root, "home")):
            os.chown(dirpath, MAIL_UID, MAIL_UID)
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s::::::\n" % (USER, PASSWORD))
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(f"""base_dir = {root}/run
state_dir = {root}/state
instance_name = kestro-bench
log_path = {root}/dovecot.log
protocols = pop3 imap
listen = {ADDRESS}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
first_valid_gid = 1
mail_uid = {MAIL_UID}
mail_gid = {MAIL_UID}
mail_home = {root}/home/%u
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = passwd-file
  args = {root}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 143
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""")
        out = open(os.path.join(root, "console.txt"), "w")
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf],
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        deadline = time.time() + 20
        while not greets():
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise SystemExit("Dovecot did not start:\n" + self.log())
            time.sleep(0.05)
        self.delivered = 0

    def log(self):
        try:
            with open(os.path.join(self.root, "dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def deliver(self, *chunks):
        self.delivered += 1
        name = "%d.M%dP%d.bench" % (1000000000 + self.delivered, self.delivered, os.getpid())
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
        os.chown(tmp, MAIL_UID, MAIL_UID)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def count(self):
        # The server commits deletions just after the client's QUIT.
        time.sleep(0.5)
        return sum(len(os.listdir(os.path.join(self.maildir, d))) for d in ("new", "cur"))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def message(n, body_bytes, rng):
    # As a local mail program hands it to Dovecot: LF line ends.
    return inbound_bench.message(n, body_bytes, rng, newline="\n", to=USER + "@example.org",
                                 dot_lines=True)


def timed(cmd, cwd, env=None):
    """Wall time and peak resident memory (KB) of one command.

    The peak comes from GNU time: the rusage of a child forked straight from this
    script would count the pages it shares with the script before its exec.
    """
    with tempfile.NamedTemporaryFile(prefix="kestro-popbench-rss-") as rss_file:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + cmd, cwd=cwd,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            print(result.stdout.decode(errors="replace")[-2000:])
            raise SystemExit("%s failed (%d)" % (cmd[0], result.returncode))
        return elapsed, int(open(rss_file.name).read().split()[-1])


def kestro_run(kestro, root, name):
    """One "kestro POP" in a new node directory `root`/`name`; `kestro` is the
    program's path, or the command list that starts it (a Windows build under
    Wine)."""
    node = os.path.join(root, name)
    os.makedirs(os.path.join(node, "netmail"))
    with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.200\r\n"
                "Users=1\r\n[User 1]\r\nName=Bench User\r\nAddress=100\r\n"
                "eMail=bench@example.org\r\nPOP=%s@%s\r\nPOP Password=%s\r\n"
                "POP Lastread=-1\r\n[XLT]\r\nCount=0\r\n" % (USER, ADDRESS, PASSWORD))
    command = list(kestro) if isinstance(kestro, (list, tuple)) else [kestro]
    elapsed, rss = timed(command + ["POP"], node)
    fetched = len([n for n in os.listdir(os.path.join(node, "netmail")) if n.endswith(".msg")])
    return elapsed, rss, fetched


def fetchmail_run(root):
    home = os.path.join(root, "fetchmail")
    os.makedirs(home)
    rc = os.path.join(home, "fetchmailrc")
    out = os.path.join(home, "out.bsmtp")
    with open(rc, "w") as f:
        f.write("set no bouncemail\n"
                "poll %s protocol pop3 port 110 auth password\n"
                "  user \"%s\" there with password \"%s\" is root here\n"
                "  options fetchall nokeep sslproto '' bsmtp %s\n" % (ADDRESS, USER, PASSWORD, out))
    os.chmod(rc, 0o600)
    env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
    elapsed, rss = timed(["fetchmail", "-f", rc, "--nosyslog", "--idfile",
                          os.path.join(home, "ids")], home, env)
    with open(out, "rb") as f:
        fetched = f.read().count(b"MAIL FROM:")
    return elapsed, rss, fetched


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kestro", nargs="?", default=os.path.join(HERE, "..", "build", "kestro"))
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--size", type=int, default=3000)
    parser.add_argument("--big-mb", type=int, default=50)
    args = parser.parse_args()
    kestro = os.path.abspath(args.kestro)
    ensure_packages()

    root = tempfile.mkdtemp(prefix="kestro-popbench-")
    server = None
    try:
        server = Dovecot(os.path.join(root, "dovecot"))
        rng = random.Random(1)
        mails = [message(n, args.size, rng) for n in range(1, args.messages + 1)]
        total_mb = sum(len(m) for m in mails) / 1e6

        for m in mails:
            server.deliver(m)
        k_time, k_rss, k_count = kestro_run(kestro, root, "node-small")
        left = server.count()

        for m in mails:
            server.deliver(m)
        f_time, f_rss, f_count = fetchmail_run(root)
        f_left = server.count()

        server.deliver(*(message(0, 1000 * 1000, rng) for _ in range(args.big_mb)))
        b_time, b_rss, b_count = kestro_run(kestro, root, "node-big")

        print("%d messages of about %d bytes (%.1f MB), delete mode, from %s:"
              % (args.messages, args.size, total_mb, ADDRESS))
        print("  kestro POP : %7.2f s  %8.1f messages/s  peak RSS %6d KB  (%d netmails, %d left)"
              % (k_time, k_count / k_time, k_rss, k_count, left))
        print("  fetchmail  : %7.2f s  %8.1f messages/s  peak RSS %6d KB  (%d messages, %d left)"
              % (f_time, f_count / f_time, f_rss, f_count, f_left))
        print("one message of %d MB:" % args.big_mb)
        print("  kestro POP : %7.2f s  %8.1f MB/s        peak RSS %6d KB  (%d netmail)"
              % (b_time, args.big_mb / b_time, b_rss, b_count))
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
