#!/usr/bin/python3
"""Outbound over STARTTLS with a login, beside the same netmails in the clear.

Gates 1000 netmails of about 4 KB (one SMTP connection each, as always) to the
loopback SMTP server the tests use (aiosmtpd), twice with the built gateway:
  1. in the clear, without a login;
  2. with `SMTP Security=STARTTLS', `SMTP User'/`SMTP Password' and the test CA
     as `TLS CA File'; the server requires STARTTLS and offers AUTH only under
     TLS.
Prints both rates, their ratio, and how many of the TLS connections resumed an
earlier session (from the server's own record of each mail): a run should pay
one full handshake, not one per netmail.

The CA and the server certificate are made at run time with the openssl
command, in a temporary directory, as the tests make theirs.

Not a test: numbers vary with the machine. Run as root (the server binds port
25 of 127.0.0.N).

    bench/tls_bench.py [path/to/kestro] [--address 127.0.0.202] [--count 1000]
                       [--reps 1]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import outbound_bench as ob  # noqa: E402

HOST_NAME = "mail.kestro.test"
USER, PASSWORD = "bench", "bench-Secret-13"
# What a build without TLS writes in its log when asked for STARTTLS.
NO_TLS = "TLS is not supported by this build"


class TlsUnsupported(Exception):
    """The gateway under test was built without TLS."""


def make_ca(directory, address, rsa=False):
    """A CA and a server certificate for HOST_NAME and `address`; returns the
    paths of the CA certificate, the server certificate and its key. EC keys,
    or with `rsa` RSA ones: Wine's crypt32 refuses now and then a valid ECDSA
    signature (one whose r or s is short)."""
    def run(command):
        result = subprocess.run(command, cwd=directory, shell=True, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.exit("openssl failed: %s\n%s" % (command, result.stdout.decode(errors="replace")))

    if rsa:
        new_key = "-newkey rsa:2048 -nodes"
    else:
        new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    # Our own configuration, so that the system's openssl.cnf adds nothing.
    with open(os.path.join(directory, "ca.cnf"), "w") as f:
        f.write("[ req ]\ndistinguished_name = req_dn\n[ req_dn ]\n"
                "[ ca_cert ]\nbasicConstraints = critical, CA:TRUE\n"
                "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints = CA:FALSE\n"
                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:%s, IP:%s\n" % (HOST_NAME, address))
    run("openssl req -x509 -new -config ca.cnf -extensions ca_cert %s -keyout ca.key "
        "-out ca.pem -days 30 -subj '/CN=kestro bench CA'" % new_key)
    run("openssl req -new -config ca.cnf %s -keyout server.key -out server.csr "
        "-subj '/CN=%s'" % (new_key, HOST_NAME))
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-days 30 -sha256 -extfile server.ext -out server.pem")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))


def start_server(address, port, out, tls=None):
    command = ["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "smtp_server.py"),
               "--host", address, "--port", str(port), "--out", out]
    if tls:
        _, cert, key = tls
        command += ["--tls-cert", cert, "--tls-key", key, "--require-starttls",
                    "--auth-user", USER, "--auth-password", PASSWORD]
    # aiosmtpd warns on standard error once per login; kept out of the figures.
    errors = open(os.path.join(os.path.dirname(out), "server-errors.txt"), "wb")
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors)
    errors.close()
    if server.stdout.readline().strip() != b"READY":
        server.terminate()
        server.wait()
        with open(os.path.join(os.path.dirname(out), "server-errors.txt"), errors="replace") as f:
            sys.exit("SMTP server on %s did not start:\n%s" % (address, f.read()[-2000:]))
    return server


def write_ini(node, address, port, ca_file=None):
    general = "SMTP=%s:%d\r\n" % (address, port)
    if ca_file:
        general += ("SMTP Security=STARTTLS\r\nSMTP User=%s\r\nSMTP Password=%s\r\n"
                    "TLS CA File=%s\r\n" % (USER, PASSWORD, ca_file))
    with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
        f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\n%sUsers=1\r\n"
                "\r\n[User 1]\r\nName=John Doe\r\nAddress=2:5020/100\r\n"
                "eMail=john@example.org\r\n" % general)


def one_run(binary, address, port, count, tls, ca_path=None):
    """Seconds of one run of `count` netmails, and the server's record of each
    mail's TLS session ("clear", "new" or "resumed"). `ca_path` turns the CA
    file's path into the one the gateway sees (a Windows build under Wine)."""
    node = tempfile.mkdtemp(prefix="kestro-tlsbench-")
    mail = os.path.join(node, "received")
    server = start_server(address, port, mail, tls)
    try:
        os.makedirs(os.path.join(node, "netmail"))
        ca_file = tls[0] if tls else None
        if ca_file and ca_path:
            ca_file = ca_path(ca_file)
        write_ini(node, address, port, ca_file)
        ob.many_small(count)(node)
        os.sync()
        seconds, _, _ = ob.run_gateway(binary, node)
        left = os.listdir(os.path.join(node, "netmail"))
        if left:
            with open(os.path.join(node, "KESTRO.LOG"), errors="replace") as f:
                if NO_TLS in f.read():
                    raise TlsUnsupported()
            sys.exit("kestro left %d netmails; its log:\n%s" %
                     (len(left), open(os.path.join(node, "KESTRO.LOG"), errors="replace")
                      .read()[-3000:]))
        sessions = []
        for name in os.listdir(mail):
            if name.endswith(".tls"):
                with open(os.path.join(mail, name)) as f:
                    sessions.append(f.read().strip())
        if len(sessions) != count:
            sys.exit("the server received %d of %d messages" % (len(sessions), count))
        return seconds, sessions
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(node, ignore_errors=True)


def tls_pair(binary, address, port, count, reps, line=None, name="kestro", ca_path=None,
             probe=False, rsa=False):
    """Runs the plain and the TLS run alternately `reps` times and prints the
    medians; returns (plain seconds, TLS seconds, resumed share). With `probe`
    one netmail over TLS goes first, and TlsUnsupported is raised at once when
    the build has no TLS."""
    ca_dir = tempfile.mkdtemp(prefix="kestro-tlsbench-ca-")
    try:
        tls = make_ca(ca_dir, address, rsa)
        if probe:
            one_run(binary, address, port, 1, tls, ca_path)
        plain_times, tls_times, resumed, total = [], [], 0, 0
        for _ in range(reps):
            seconds, sessions = one_run(binary, address, port, count, None)
            plain_times.append(seconds)
            seconds, sessions = one_run(binary, address, port, count, tls, ca_path)
            tls_times.append(seconds)
            resumed += sessions.count("resumed")
            total += len(sessions)
            if sessions.count("clear"):
                sys.exit("%d mails went in the clear" % sessions.count("clear"))
    finally:
        shutil.rmtree(ca_dir, ignore_errors=True)
    plain = statistics.median(plain_times)
    secure = statistics.median(tls_times)
    share = resumed / total if total else 0
    if line:
        line("%s, in the clear (median)" % name, plain, count)
        line("%s, STARTTLS + AUTH (median)" % name, secure, count)
    else:
        print("  %-34s %8.3f s  %9.1f msgs/s" % ("%s, in the clear (median)" % name, plain,
                                                 count / plain))
        print("  %-34s %8.3f s  %9.1f msgs/s" % ("%s, STARTTLS + AUTH (median)" % name, secure,
                                                 count / secure))
    which = "" if name == "kestro" else " (%s)" % name
    print("  => tls%s: rate with TLS is %.2f of the rate in the clear (target: >= 0.50)"
          % (which, plain / secure if secure else 0))
    print("  => tls%s: %d of %d handshakes resumed (%.1f %%; a run pays one full handshake)"
          % (which, resumed, total, 100.0 * share))
    return plain, secure, share


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "kestro"))
    parser.add_argument("--address", default="127.0.0.202")
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()
    print("TLS: %d netmails of ~4 KB to aiosmtpd %s, one connection per message"
          % (args.count, args.address))
    start = time.monotonic()
    tls_pair(os.path.abspath(args.binary), args.address, args.port, args.count, args.reps)
    print("  (%.0f s in all)" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
