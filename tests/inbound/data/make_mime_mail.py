# Writes the MIME test messages into box/ as Python's email package (default
# policy) makes them, and beside each the oracle: the text the package itself
# extracts (get_body(('plain', 'html'))), encoded with Python's codec for the
# reader's character set, with CR LF line ends; and the subject the same way.
#   make_mime_mail.py <codec>     e.g. cp866
import email.policy
import os
import sys
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'mime'))
from html_rules import html_to_text  # noqa: E402  the gateway's HTML rules

codec = sys.argv[1]
os.makedirs('box', exist_ok=True)
os.makedirs('expect', exist_ok=True)
names = []

RUSSIAN = 'Привет, мир! Настоящий текст на русском.\nВторая строка: НЕТ, Нина.\n'
LONG = 'Очень длинная строка ' * 20 + '\n'


def fido(text):
    text = text.replace('\r\n', '\n').replace('\n', '\r\n')
    if text and not text.endswith('\r\n'):
        text += '\r\n'
    return text.encode(codec, errors='replace')


def base(subject, sender='Иван Петров <ivan@example.ru>'):
    m = EmailMessage()
    m['From'] = sender
    m['To'] = 'john@example.org'
    m['Subject'] = subject
    m['Date'] = 'Tue, 15 Dec 2026 11:00:00 +0300'
    return m


def save(name, m, expected=None, raw=None):
    data = raw if raw is not None else m.as_bytes()
    open('box/' + name + '.eml', 'wb').write(data)
    parsed = email.message_from_bytes(data, policy=email.policy.default)
    if expected is None:
        body = parsed.get_body(('plain', 'html'))
        try:
            expected = body.get_content()
        except LookupError:
            # A charset nobody knows: its bytes read as UTF-8.
            expected = body.get_payload(decode=True).decode('utf-8', errors='replace')
        if body.get_content_type() == 'text/html':
            expected = html_to_text(expected)
    open('expect/' + name + '.txt', 'wb').write(fido(expected))
    # The netmail's subject is trimmed, as every header value the gateway takes.
    subject = str(parsed['Subject']).strip()
    open('expect/' + name + '.subj', 'wb').write(subject.encode(codec, errors='replace')[:71])
    names.append(name)


for cte in ('8bit', 'quoted-printable', 'base64'):
    m = base('Тема письма: ' + cte + ' ' + 'длинная тема ' * 4)
    m.set_content(RUSSIAN + LONG, cte=cte)
    save('utf8-' + cte, m)

for cs in ('iso-8859-5', 'koi8-r', 'windows-1251'):
    m = base('Письмо в ' + cs)
    m.set_content(RUSSIAN, charset=cs)
    save('cs-' + cs, m)

m = base('Альтернатива')
m.set_content(RUSSIAN)
m.add_alternative('<html><body><p>' + RUSSIAN + '</p></body></html>', subtype='html')
save('alternative', m)

m = base('Смесь с вложениями')
m.set_content('Текст письма.\nСм. вложения.\n')
m.add_alternative('<p>Текст <b>письма</b>.</p>', subtype='html')
m.add_attachment(bytes(range(256)) * 40, maintype='application', subtype='pdf',
                 filename='report.pdf')
m.add_attachment('Строка данных\n'.encode('utf-8'), maintype='text', subtype='plain',
                 filename='данные.txt')
save('mixed', m)

m = base('Только HTML')
m.set_content('<html><head><title>Заголовок</title></head><body><p>Первый абзац.</p>'
              '<p>Второй<br>абзац &amp; всё, <a href="https://example.ru/a">ссылка</a>.</p>'
              '<ul><li>один</li><li>два</li></ul></body></html>', subtype='html')
save('html-only', m)

inner = base('Пересланное', 'Мария <maria@example.ru>')
inner.set_content('Текст пересланного письма.\n')
m = base('Fwd: Пересланное')
m.set_content('Смотри ниже.\n')
m.add_attachment(inner)
save('rfc822', m)

m = base('Имена RFC 2231')
m.set_content('Файл во вложении.\n')
m.add_attachment(b'%PDF-1.4 test\n', maintype='application', subtype='octet-stream',
                 filename='Очень длинное имя файла для проверки продолжений параметра.bin')
save('rfc2231', m)

# Broken forms.
m = base('Нет закрывающей границы')
m.set_content(RUSSIAN)
m.add_attachment(b'abc', maintype='application', subtype='octet-stream', filename='a.bin')
data = m.as_bytes()
boundary = m.get_boundary().encode()
data = data[:data.rindex(b'--' + boundary + b'--')]
save('broken-noclose', m, raw=data)

m = base('Неизвестная кодировка')
m.set_content(RUSSIAN)
m.set_param('charset', 'x-no-such-charset')
save('broken-charset', m)

raw = ('From: a@example.com\nSubject: bad utf-8\nMIME-Version: 1.0\n'
       'Content-Type: text/plain; charset="utf-8"\nContent-Transfer-Encoding: 8bit\n\n').encode()
raw += 'Хорошо, '.encode() + b'\xff' + ' плохо.\n'.encode()
save('broken-utf8', None, raw=raw)

m = base('Обрезанный base64')
m.set_content(RUSSIAN, cte='base64')
data = m.as_bytes()
data = data[:len(data) - 7]
save('broken-base64', m, raw=data)

names_file = open('box/list.txt', 'w')
names_file.write('\n'.join(names) + '\n')
