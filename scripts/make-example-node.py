#!/usr/bin/python3
"""Writes the binary files of the example node directory (examples/node):

- netmail/1.msg: a stored netmail (FTS-0001 layout, CP866 text with its CHRS
  kludge) from the configured user John Smith, 2:5020/100, to an Internet
  address;
- home/john/mailbox.idx: a mailbox index listing home/john/1.eml;
- xlt/866_koi8.xlt: a charset table, CP866 on the FidoNet side, KOI8-R on the
  Internet side.

The text files of the example are kept in git as they are; run this script only
to regenerate the binary ones.
"""
import os
import struct

NODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "node")


def field(text, size):
    data = text.encode("ascii")
    return data[: size - 1].ljust(size, b"\0")


def netmail():
    header = (
        field("John Smith", 36)
        + field("friend@example.net", 36)
        + field("Greetings from FidoNet", 72)
        + field("15 Dec 26  12:00:00", 20)
        # timesRead destNode origNode cost origNet destNet destZone origZone
        # destPoint origPoint replyTo Attribute (Private, Local) nextReply
        + struct.pack("<13H", 0, 1, 100, 0, 5020, 5020, 2, 2, 0, 0, 0, 0x0101, 0)
    )
    assert len(header) == 190
    text = (
        b"\x01INTL 2:5020/1 2:5020/100\r"
        b"\x01MSGID: 2:5020/100 6756e300\r"
        b"\x01CHRS: CP866 2\r"
        b"Hello,\r"
        b"\r"
        b"this netmail was written on a FidoNet node and leaves it as Internet mail.\r"
        + "Привет из ФидоНета: the text is CP866 here and UTF-8 on the way out.\r".encode("cp866")
        + b"\r"
        b"John\r"
        b"--- \r"
        b"\0"
    )
    return header + text


def mailbox_index():
    path = b"home/john/1.eml"
    record = b"\0" * 16 + path.ljust(254, b"\0") + b"\0" * 6
    assert len(record) == 276
    return struct.pack("<4si4s", b"MBX1", 1, b"\0\0\0\0") + record


def charset_table():
    pairs = b""
    for fido in range(128, 256):
        char = bytes([fido]).decode("cp866")
        try:
            internet = char.encode("koi8-r")
        except UnicodeEncodeError:
            continue
        pairs += internet + bytes([fido])
    return pairs


def write(name, data):
    path = os.path.join(NODE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


write("netmail/1.msg", netmail())
write("home/john/mailbox.idx", mailbox_index())
write("xlt/866_koi8.xlt", charset_table())
write("home/john/files/.keep", b"")
