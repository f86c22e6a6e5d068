"""The rules by which the gateway turns HTML mail into plain text, in Python.

The test oracle applies html_to_text() to the HTML that Python's email package
extracts, and compares the result with the netmail text. The rules are those
written at the head of src/mime/HtmlToText.h; tests/mime/HtmlToTextTest.cpp
runs this file and the converter over the same samples and compares them.

Used as a program, it reads HTML (UTF-8) on standard input and writes the text
(UTF-8) on standard output.
"""

import html.entities
import sys

MAX_URL_BYTES = 4096
MAX_LINKS = 1000
MAX_LINK_BYTES = 256 * 1024
MAX_NAME = 16
MAX_REF_NAME = 32
MAX_LIST_INDENT = 8

BLANKS = ' \t\n\f'
RAW_TEXT = {'script', 'style', 'title', 'textarea', 'iframe', 'noembed', 'noframes'}
HEAD_ELEMENTS = {'title', 'meta', 'link', 'style', 'script', 'base', 'head'}
PARAGRAPHS = {'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'table', 'dl', 'hr'}
BLOCKS = {'div', 'li', 'tr', 'dt', 'dd', 'caption', 'thead', 'tbody', 'tfoot', 'section',
          'article', 'header', 'footer', 'nav', 'aside', 'main', 'address', 'center', 'form',
          'fieldset', 'figure', 'figcaption', 'details', 'summary', 'body', 'html'}
SCHEMES = ('http:', 'https:', 'ftp:', 'mailto:')
ENTITIES = {k[:-1]: v for k, v in html.entities.html5.items() if k.endswith(';')}
WINDOWS_1252 = [
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178]


def is_letter(c):
    return ('a' <= c <= 'z') or ('A' <= c <= 'Z')


def is_alnum(c):
    return is_letter(c) or '0' <= c <= '9'


def lower(c):
    return c.lower() if 'A' <= c <= 'Z' else c


def referenced(value):
    if value == 0 or value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        return '\ufffd'
    if 0x80 <= value <= 0x9F:
        return chr(WINDOWS_1252[value - 0x80])
    if (value < 0x20 and chr(value) not in '\t\n\f\r') or value == 0x7F:
        return '\ufffd'
    return chr(value)


class Converter:
    def __init__(self):
        self.out = []
        self.state = 'text'
        self.ref = None          # None, 'start', 'named', 'hash', 'hexmark', 'dec', 'hex'
        self.ref_in_href = False
        self.ref_name = ''
        self.ref_value = 0
        self.end_tag = False
        self.tag = ''
        self.attr = ''
        self.href_attr = False
        self.capturing = False
        self.href_seen = False
        self.href = ''
        self.decl = ''
        self.closers = 0
        self.raw_name = ''
        self.raw_matched = 0
        self.pre = 0
        self.lists = 0
        self.in_head = False
        self.open_link = 0
        self.started = False
        self.newlines = 0
        self.spaces = 0
        self.last_blank = False
        self.links = []
        self.link_bytes = 0

    # The text layer.
    def line_empty(self):
        return not self.started or self.newlines > 0

    def content(self, text):
        if self.in_head:
            return
        if self.started and self.newlines > 0:
            self.out.append('\n' * min(self.newlines, 2))
        self.newlines = 0
        self.out.append(' ' * self.spaces)
        self.spaces = 0
        self.out.append(text)
        self.started = True
        self.last_blank = False

    def blank(self):
        if self.in_head:
            return
        if self.line_empty() and self.spaces == 0:
            return
        if not self.last_blank:
            self.spaces += 1
            self.last_blank = True

    def hard_space(self):
        if self.in_head:
            return
        self.spaces += 1
        self.last_blank = False

    def brk(self, lines):
        if self.in_head:
            return
        self.spaces = 0
        self.last_blank = False
        if self.started:
            self.newlines = max(self.newlines, lines)

    def line_end(self):
        if self.in_head:
            return
        self.spaces = 0
        self.last_blank = False
        if self.started:
            self.newlines = min(self.newlines + 1, 2)

    def visible(self, c):
        if c == '\n':
            self.line_end() if self.pre > 0 else self.blank()
        elif c in BLANKS:
            self.content(c) if self.pre > 0 else self.blank()
        else:
            self.content(c)

    def special(self, c):
        if c == '\xa0':
            self.content(' ') if self.pre > 0 else self.hard_space()
        elif c == '\r':
            self.visible('\n')
        else:
            self.visible(c)

    # Character references.
    def href_text(self, text):
        for c in text:
            if c in '\t\n\f\r':
                continue
            if not self.href and c == ' ':
                continue
            if len(self.href.encode('utf-8')) <= MAX_URL_BYTES:
                self.href += c

    def ref_literal(self, text):
        if self.ref_in_href:
            self.href_text(text)
        else:
            self.content(text)

    def ref_result(self, text):
        if self.ref_in_href:
            self.href_text(text)
        elif len(text) == 1:
            self.special(text)
        else:
            self.content(text)

    def ref_char(self, c):
        """True when c was taken."""
        r = self.ref
        if r == 'start':
            if c == '#':
                self.ref = 'hash'
                return True
            if is_alnum(c):
                self.ref_name = c
                self.ref = 'named'
                return True
            self.ref = None
            self.ref_literal('&')
            return False
        if r == 'named':
            if is_alnum(c) and len(self.ref_name) < MAX_REF_NAME:
                self.ref_name += c
                return True
            self.ref = None
            if c == ';':
                text = ENTITIES.get(self.ref_name)
                if text is None:
                    self.ref_literal('&' + self.ref_name + ';')
                else:
                    self.ref_result(text)
                return True
            self.ref_literal('&' + self.ref_name)
            return False
        if r == 'hash':
            if c in 'xX':
                self.ref_name = c
                self.ref = 'hexmark'
                return True
            if '0' <= c <= '9':
                self.ref_value = int(c)
                self.ref = 'dec'
                return True
            self.ref = None
            self.ref_literal('&#')
            return False
        if r == 'hexmark':
            if c in '0123456789abcdefABCDEF':
                self.ref_value = int(c, 16)
                self.ref = 'hex'
                return True
            self.ref = None
            self.ref_literal('&#' + self.ref_name)
            return False
        base = 10 if r == 'dec' else 16
        digits = '0123456789' if base == 10 else '0123456789abcdefABCDEF'
        if c in digits:
            self.ref_value = min(self.ref_value * base + int(c, 16), 0x110000)
            return True
        self.ref = None
        self.ref_result(referenced(self.ref_value))
        return c == ';'

    def end_ref(self):
        r, self.ref = self.ref, None
        if r == 'start':
            self.ref_literal('&')
        elif r == 'named':
            self.ref_literal('&' + self.ref_name)
        elif r == 'hash':
            self.ref_literal('&#')
        elif r == 'hexmark':
            self.ref_literal('&#' + self.ref_name)
        elif r in ('dec', 'hex'):
            self.ref_result(referenced(self.ref_value))

    # Tags.
    def start_tag(self, end, first):
        self.end_tag = end
        self.tag = lower(first)
        self.attr = ''
        self.href_attr = False
        self.href_seen = False
        self.capturing = False
        self.href = ''
        self.state = 'tagname'

    def end_attr_name(self):
        self.href_attr = (not self.end_tag and not self.href_seen and self.tag == 'a'
                          and self.attr == 'href')
        if self.href_attr:
            self.href_seen = True

    def begin_value(self):
        self.capturing = self.href_attr
        self.href_attr = False

    def open_link_now(self):
        if not self.href_seen or len(self.href.encode('utf-8')) > MAX_URL_BYTES:
            return
        url = self.href.rstrip(' ')
        if not url.lower().startswith(SCHEMES):
            return
        if url in self.links:
            self.open_link = self.links.index(url) + 1
            return
        size = len(url.encode('utf-8'))
        if len(self.links) >= MAX_LINKS or self.link_bytes + size > MAX_LINK_BYTES:
            return
        self.links.append(url)
        self.link_bytes += size
        self.open_link = len(self.links)

    def close_link(self):
        if not self.open_link:
            return
        number, self.open_link = self.open_link, 0
        if self.in_head:
            return
        if not self.line_empty() and self.spaces == 0:
            self.spaces = 1
        self.content('[%d]' % number)

    def emit_tag(self):
        self.state = 'text'
        self.capturing = False
        name = self.tag if len(self.tag) <= MAX_NAME else ''
        if not self.end_tag:
            if self.in_head and name not in HEAD_ELEMENTS:
                self.in_head = False
            if name == 'head':
                self.in_head = True
            elif name in RAW_TEXT:
                self.state = 'raw'
                self.raw_name = name
                self.raw_matched = 0
            elif name == 'a':
                self.close_link()
                self.open_link_now()
            elif name == 'br':
                self.line_end()
            elif name == 'li':
                self.brk(1)
                for _ in range(1, min(self.lists, MAX_LIST_INDENT)):
                    self.hard_space()
                    self.hard_space()
                self.content('*')
                self.blank()
            elif name in ('ul', 'ol'):
                self.brk(2 if self.lists == 0 else 1)
                self.lists += 1
            elif name == 'pre':
                self.brk(2)
                self.pre += 1
            elif name in PARAGRAPHS:
                self.brk(2)
            elif name in BLOCKS:
                self.brk(1)
            elif name in ('td', 'th'):
                self.blank()
        else:
            if name == 'head':
                self.in_head = False
            elif name == 'a':
                self.close_link()
            elif name == 'br':
                self.line_end()
            elif name in ('ul', 'ol'):
                self.lists = max(0, self.lists - 1)
                self.brk(2 if self.lists == 0 else 1)
            elif name == 'pre':
                self.brk(2)
                self.pre = max(0, self.pre - 1)
            elif name in PARAGRAPHS:
                self.brk(2)
            elif name in BLOCKS:
                self.brk(1)
        self.tag = ''
        self.attr = ''
        self.href = ''

    def text_char(self, c):
        if self.ref is not None and self.ref_char(c):
            return
        if c == '<':
            self.state = 'tagopen'
        elif c == '&':
            self.ref = 'start'
            self.ref_in_href = False
        elif c == '\xa0':
            self.special(c)
        else:
            self.visible(c)

    def tag_char(self, c):
        s = self.state
        if s == 'tagopen':
            if is_letter(c):
                self.start_tag(False, c)
            elif c == '/':
                self.state = 'endtagopen'
            elif c == '!':
                self.state = 'decl'
                self.decl = ''
            elif c == '?':
                self.state = 'bogus'
            else:
                self.state = 'text'
                self.content('<')
                self.text_char(c)
        elif s == 'endtagopen':
            if is_letter(c):
                self.start_tag(True, c)
            elif c == '>':
                self.state = 'text'
            else:
                self.state = 'bogus'
        elif s == 'tagname':
            if c in BLANKS or c == '/':
                self.state = 'beforeattr'
            elif c == '>':
                self.emit_tag()
            elif len(self.tag) <= MAX_NAME:
                self.tag += lower(c)
        elif s == 'beforeattr':
            if c in BLANKS or c == '/':
                return
            if c == '>':
                self.emit_tag()
                return
            self.attr = lower(c)
            self.state = 'attrname'
        elif s == 'attrname':
            if c in BLANKS or c in '/=>':
                self.end_attr_name()
                if c == '=':
                    self.state = 'beforevalue'
                elif c == '>':
                    self.emit_tag()
                else:
                    self.state = 'afterattr' if c in BLANKS else 'beforeattr'
            elif len(self.attr) <= MAX_NAME:
                self.attr += lower(c)
        elif s == 'afterattr':
            if c in BLANKS:
                return
            if c == '/':
                self.state = 'beforeattr'
            elif c == '=':
                self.state = 'beforevalue'
            elif c == '>':
                self.emit_tag()
            else:
                self.attr = lower(c)
                self.state = 'attrname'
        elif s == 'beforevalue':
            if c in BLANKS:
                return
            if c == '>':
                self.emit_tag()
                return
            self.begin_value()
            if c == '"':
                self.state = 'dq'
            elif c == "'":
                self.state = 'sq'
            else:
                self.state = 'uq'
                self.tag_char(c)
        elif s in ('dq', 'sq', 'uq'):
            if self.capturing and self.ref is not None and self.ref_char(c):
                return
            if s == 'dq':
                ends = c == '"'
            elif s == 'sq':
                ends = c == "'"
            else:
                ends = c in BLANKS or c == '>'
            if ends:
                self.capturing = False
                if s != 'uq':
                    self.state = 'aftervalue'
                elif c == '>':
                    self.emit_tag()
                else:
                    self.state = 'beforeattr'
            elif self.capturing:
                if c == '&':
                    self.ref = 'start'
                    self.ref_in_href = True
                else:
                    self.href_text(c)
        elif s == 'aftervalue':
            if c in BLANKS or c == '/':
                self.state = 'beforeattr'
            elif c == '>':
                self.emit_tag()
            else:
                self.state = 'beforeattr'
                self.tag_char(c)
        elif s == 'decl':
            self.decl += c
            if self.decl == '--':
                self.state = 'comment'
                self.closers = 2
                self.decl = ''
            elif self.decl == '[CDATA[':
                self.state = 'cdata'
                self.closers = 0
                self.decl = ''
            elif not '--'.startswith(self.decl) and not '[CDATA['.startswith(self.decl):
                self.state = 'text' if c == '>' else 'bogus'
                self.decl = ''
        elif s in ('comment', 'cdata'):
            closer = '-' if s == 'comment' else ']'
            if c == '>' and self.closers >= 2:
                self.state = 'text'
            elif c == closer:
                self.closers = min(self.closers + 1, 2)
            else:
                self.closers = 0
        elif s == 'bogus':
            if c == '>':
                self.state = 'text'
        elif s == 'raw':
            target = '</' + self.raw_name
            if self.raw_matched == len(target):
                if c in BLANKS or c in '/>':
                    self.raw_matched = 0
                    self.start_tag(True, self.raw_name[0])
                    self.tag = self.raw_name
                    self.tag_char(c)
                    return
                self.raw_matched = 0
            if lower(c) == target[self.raw_matched]:
                self.raw_matched += 1
            else:
                self.raw_matched = 1 if c == '<' else 0

    def feed(self, text):
        text = text.replace('\r\n', '\n').replace('\r', '\n')
        for c in text:
            if self.state == 'text':
                self.text_char(c)
            else:
                self.tag_char(c)

    def finish(self):
        if self.ref is not None:
            self.end_ref()
        if self.state == 'tagopen':
            self.content('<')
        if self.state == 'endtagopen':
            self.content('</')
        self.state = 'text'
        self.close_link()
        if self.started:
            self.out.append('\n')
        if self.links:
            if self.started:
                self.out.append('\n')
            for i, url in enumerate(self.links):
                self.out.append('[%d] %s\n' % (i + 1, url))
        return ''.join(self.out)


def html_to_text(text):
    """The plain text of an HTML document given as str."""
    converter = Converter()
    converter.feed(text)
    return converter.finish()


if __name__ == '__main__':
    data = sys.stdin.buffer.read().decode('utf-8', 'surrogateescape')
    sys.stdout.buffer.write(html_to_text(data).encode('utf-8', 'surrogateescape'))
