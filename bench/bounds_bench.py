"""Hostile shapes of mail beside a plain message: the memory and the output of
a run must not grow with nesting, part count or listing size.

Used by side_by_side.py (--only bounds). Each input goes through one run of
the gateway with MIME=Yes and Files set; the peak resident set (GNU time), the
bytes of netmail written and the files saved are printed beside those of a
plain 5 KB message:
  - 8000 nested HTML lists (<ul><li>x, 72 KB);
  - a format=flowed line quoted 8 million times (an 8 MB ">" prefix);
  - 8000 empty parts (0.4 MB) and 16,000 tiny text/plain attachments;
  - a POP3 server whose UIDL listing holds 200,000 ids (a small scripted
    server: its RETR refuses, so the run ends once the listings are read).
"""
import os
import shutil
import socket
import socketserver
import tempfile
import threading

import inbound_bench as ib

POP_ADDRESS = "127.0.0.214"

HEAD = ("From: Sender <sender@example.com>\r\nSubject: Bounds\r\n"
        "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n")


def plain(size=5000):
    text = ("The quick brown fox jumps over the lazy dog. " * 2 + "\r\n") * (size // 92)
    return (HEAD + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text).encode()


def nested_lists(depth=8000):
    html = "<html><body>" + "<ul><li>x" * depth + "</body></html>\r\n"
    return (HEAD + "Content-Type: text/html; charset=us-ascii\r\n\r\n" + html).encode()


def deep_quote(depth=8 * 1000 * 1000):
    line = ">" * depth + " quoted\r\n"
    return (HEAD + "Content-Type: text/plain; charset=us-ascii; format=flowed\r\n\r\n" +
            line + "reply\r\n").encode()


def many_parts(count, part):
    body = "".join("--b\r\n" + part for _ in range(count)) + "--b--\r\n"
    return (HEAD + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + body).encode()


def empty_parts(count=8000):
    return many_parts(count, "\r\n")


def tiny_attachments(count=16000):
    return many_parts(count, "Content-Type: text/plain\r\n"
                             "Content-Disposition: attachment; filename=a.txt\r\n\r\nx\r\n")


def mime_node(root, data):
    """A node directory with one message in the mailbox, read with MIME=Yes,
    attachments saved in files/."""
    ib.node_dir(root)
    os.makedirs(os.path.join(root, "files"))
    ini_path = os.path.join(root, "KESTRO.INI")
    ini = open(ini_path, newline="").read()
    ini = ini.replace("Users=1\r\n", "MIME=Yes\r\nUsers=1\r\n")
    ini = ini.replace("Home=box\r\n", "Home=box\r\nFiles=files\r\n")
    with open(ini_path, "w", newline="") as f:
        f.write(ini)
    with open(os.path.join(root, "box", "m.eml"), "wb") as f:
        f.write(data)
    with open(os.path.join(root, "box", "mailbox.idx"), "wb") as f:
        f.write(ib.index_bytes(["box/m.eml"]))


def tree_size(path):
    """Bytes and files below `path`."""
    size = files = 0
    for top, _, names in os.walk(path):
        for name in names:
            size += os.path.getsize(os.path.join(top, name))
            files += 1
    return size, files


def mime_case(root, timed, kestro, data):
    """Peak RSS (KB), netmail bytes and files saved for one message."""
    node = tempfile.mkdtemp(prefix="bounds-", dir=root)
    mime_node(node, data)
    _, rss = timed(kestro, node)
    netmail, _ = tree_size(os.path.join(node, "netmail"))
    _, saved = tree_size(os.path.join(node, "files"))
    shutil.rmtree(node)
    return rss, netmail, saved


class Pop3Listing(socketserver.ThreadingTCPServer):
    """A POP3 server of `count` messages whose every listing is complete and
    whose RETR refuses: a run reads LIST and UIDL whole, then ends."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, count):
        self.count = count
        super().__init__((POP_ADDRESS, 110), Pop3Handler)


class Pop3Handler(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode())

    def listing(self, form):
        self.send("+OK\r\n")
        count = self.server.count
        chunk = []
        for n in range(1, count + 1):
            chunk.append(form(n))
            if len(chunk) == 4096 or n == count:
                self.send("".join(chunk))
                chunk = []
        self.send(".\r\n")

    def handle(self):
        self.send("+OK bounds\r\n")
        for raw in self.rfile:
            command = raw.decode("latin-1").strip().upper()
            if command.startswith("STAT"):
                self.send("+OK %d %d\r\n" % (self.server.count, self.server.count * 100))
            elif command == "LIST":
                self.listing(lambda n: "%d 100\r\n" % n)
            elif command == "UIDL":
                self.listing(lambda n: "%d id-%010d\r\n" % (n, n))
            elif command.startswith("QUIT"):
                self.send("+OK bye\r\n")
                return
            elif command.startswith(("RETR", "TOP")):
                self.send("-ERR not today\r\n")
            else:
                self.send("+OK\r\n")


def pop_case(root, timed, kestro, count):
    """Peak RSS (KB) of a keep-mode POP3 run against a listing of `count`."""
    server = Pop3Listing(count)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    node = tempfile.mkdtemp(prefix="bounds-pop-", dir=root)
    try:
        os.makedirs(os.path.join(node, "netmail"))
        with open(os.path.join(node, "KESTRO.INI"), "w", newline="") as f:
            f.write("[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\n"
                    "SMTP=127.0.0.200\r\nUsers=1\r\n[User 1]\r\nName=Bench User\r\n"
                    "Address=100\r\neMail=bench@example.org\r\nPOP=bench@%s\r\n"
                    "POP Password=x\r\nPOP UIDL=Yes\r\n[XLT]\r\nCount=0\r\n" % POP_ADDRESS)
        _, rss = timed(kestro + ["POP"], node)
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(node)
    return rss


def report(root, timed, kestro, line_width=34):
    """Runs every case once and prints the table."""
    cases = [
        ("plain 5 KB message", plain()),
        ("8000 nested HTML lists", nested_lists()),
        ("8 MB '>' quote prefix", deep_quote()),
        ("8000 empty parts", empty_parts()),
        ("16000 tiny attachments", tiny_attachments()),
    ]
    print("Bounds: MIME=Yes, one message each (peak RSS, netmail bytes, files saved)")
    base = None
    for label, data in cases:
        rss, netmail, saved = mime_case(root, timed, kestro, data)
        if base is None:
            base = rss
        print("  %-*s %6.1f MB (%+5.1f MB)  input %9d B  netmail %9d B  files %5d"
              % (line_width, label, rss / 1024, (rss - base) / 1024, len(data), netmail, saved))
    small = pop_case(root, timed, kestro, 10)
    big = pop_case(root, timed, kestro, 200000)
    print("  %-*s %6.1f MB" % (line_width, "POP3 listing of 10 ids", small / 1024))
    print("  %-*s %6.1f MB (%+5.1f MB)" % (line_width, "POP3 listing of 200,000 ids",
                                           big / 1024, (big - small) / 1024))


def can_bind():
    try:
        with socket.socket() as s:
            s.bind((POP_ADDRESS, 110))
        return True
    except OSError:
        return False
