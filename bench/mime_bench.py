"""Messages and node directories for the MIME side of the benchmarks.

Used by side_by_side.py (--only mime):
  - one multipart message of about 50 MB: a short text and a base64 attachment,
    read with MIME=Yes and the attachment saved to Files;
  - 1000 multipart/alternative messages of about 5 KB in UTF-8 (Russian text),
    read with MIME=Yes into CP866 netmail; beside them the same texts as plain
    single-part messages read with MIME=No.
"""
import base64
import os

import inbound_bench as ib

WORDS = ["почта", "шлюз", "нетмейл", "фидо", "пойнт", "узел", "зона", "текст", "строка",
         "письмо", "тоссер", "мейлер", "эхо", "область", "сисоп", "mail", "gate"]


def russian_text(rng, size):
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(10)) + "\r\n"
        lines.append(line)
        total += len(line.encode())
    return "".join(lines)


def alternative_message(n, rng, size=5000):
    """A multipart/alternative message: the text as plain and as HTML, UTF-8."""
    text = russian_text(rng, size // 2)
    html = "<html><body>" + "".join("<p>%s</p>" % l.strip() for l in text.splitlines()) + \
        "</body></html>\r\n"
    b = "==alt%05d==" % n
    head = ("From: =?utf-8?b?%s?= <sender%d@example.com>\r\n"
            "Subject: =?utf-8?b?%s?=\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n"
            "Message-ID: <%d@example.com>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"%s\"\r\n\r\n") % (
        base64.b64encode("Отправитель".encode()).decode(), n,
        base64.b64encode(("Сообщение %d" % n).encode()).decode(), n, b)
    body = ("--%s\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n%s\r\n"
            "--%s\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n%s\r\n--%s--\r\n") % (b, text, b, html, b)
    return (head + body).encode(), text


def plain_message(n, text):
    """The same text as a plain single-part message."""
    head = ("From: Sender <sender%d@example.com>\r\nSubject: Message %d\r\n"
            "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMessage-ID: <%d@example.com>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n") % (n, n, n)
    return (head + text).encode()


def big_multipart(megabytes):
    raw = os.urandom(megabytes * 1000 * 1000 * 3 // 4)
    encoded = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    head = (b"From: Sender <sender@example.com>\r\nSubject: Big one\r\n"
            b"Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
            b"--big\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n"
            b"--big\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"big.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n")
    return head + encoded + b"--big--\r\n", len(raw)


def node(root, messages, mime):
    """A node directory with `messages` in the mailbox; with `mime` the user
    reads MIME into CP866 and keeps attachments in files/."""
    ib.node_dir(root)
    os.makedirs(os.path.join(root, "files"))
    if mime:
        ini = open(os.path.join(root, "KESTRO.INI"), newline="").read()
        ini = ini.replace("Users=1\r\n", "MIME=Yes\r\nUsers=1\r\n")
        ini = ini.replace("Home=box\r\n", "Home=box\r\nCharset=CP866\r\nFiles=files\r\n")
        with open(os.path.join(root, "KESTRO.INI"), "w", newline="") as f:
            f.write(ini)
    paths = []
    for i, data in enumerate(messages):
        rel = "box/m%05d.eml" % i
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        paths.append(rel)
    with open(os.path.join(root, "box", "mailbox.idx"), "wb") as f:
        f.write(ib.index_bytes(paths))
