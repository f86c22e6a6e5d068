// Netmail of users with a Charset as it reaches a real SMTP server: UTF-8
// text, encoded header words, a full date and a Message-ID, read back with
// Python's email package under its default policy, as mail programs read it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

// "Иван Петров" in CP866.
const std::string kIvanCp866 = "\x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2";
// "Привет, мир! Нет." in CP866: 0x8D is the capital letter En, not a line break.
const std::string kGreetingCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0! \x8D\xA5\xE2.";
// "Тема письма" in CP866.
const std::string kSubjectCp866 = "\x92\xA5\xAC\xA0 \xAF\xA8\xE1\xEC\xAC\xA0";

// Python source for a bytes literal holding `bytes`.
std::string PythonBytes(const std::string& bytes) {
  std::string text = "b'";
  const char* hex = "0123456789abcdef";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += "\\x";
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text + "'";
}

// Reads the mail with the default policy and prints what a mail program shows.
const std::string kReadMail =
    "import email.utils\n"
    "m = email.message_from_bytes(open('mail.eml','rb').read(), policy=email.policy.default)\n"
    "body = m.get_body(('plain',))\n"
    "text = body.get_content().replace('\\r\\n', '\\n')\n"
    "print('charset=' + body.get_content_charset())\n"
    "print('cte=' + body['Content-Transfer-Encoding'])\n"
    "print('from=' + m['From'].addresses[0].display_name + ' ' + "
    "m['From'].addresses[0].addr_spec)\n"
    "print('subject=' + m['Subject'])\n"
    "d = email.utils.parsedate_tz(str(m['Date']))\n"
    "print('zone=' + str(d[9] is not None))\n"
    "print('weekday=' + str(m['Date']).split(',')[0])\n"
    "print('id=' + str(bool(m['Message-ID'])))\n"
    "print('defects=' + str(len(m.defects) + sum(len(p.defects) for p in m.walk())))\n";

class Utf8MailTest : public testing::Test {
 protected:
  void WriteIni(const std::string& smtp, const std::string& charset,
                const std::string& name = "John Doe") {
    dir.WriteFile("KESTRO.INI", OutboundIni(smtp, {{name, "2:5020/100", "john@example.org",
                                                    "Charset=" + charset + "\r\n"}}));
  }
  void WriteNetmail(const std::string& file, const std::string& from, const std::string& subject,
                    const std::string& text, uint16_t attribute = 0) {
    dir.WriteFile(
        "netmail/" + file,
        NetmailBytes(OutboundHeader(from, "friend@example.net", subject, attribute), text));
  }
  RunResult Run() {
    RunResult result = RunKestro(dir.Path());
    EXPECT_EQ(0, result.ExitCode) << result.Output;
    return result;
  }
  // The text Python decodes from the mail equals `expected` (Python source of
  // a str) with line ends as "\n".
  static std::string TextCheck(const std::string& expected) {
    return "print('same=' + str(text == " + expected + " + '\\n') or repr(text))\n";
  }

  NodeDir dir;
};

TEST_F(Utf8MailTest, Cp866NetmailGoesOutAsUtf8WithEncodedWordsDateAndMessageId) {
  SmtpServer server(100);
  WriteIni(server.Address(), "CP866", kIvanCp866);
  const std::string body = kGreetingCp866 + "\r\r--- \r * Origin: test (2:5020/100)\r";
  WriteNetmail("1.msg", kIvanCp866, kSubjectCp866,
               "\x01MSGID: 2:5020/100 12345678\r\x01"
               "CHRS: CP866 2\r" +
                   body);
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  const std::string expected = "(" + PythonBytes(body) + ".decode('cp866').replace('\\r', '\\n'))";
  EXPECT_EQ(
      "charset=utf-8\ncte=8bit\nfrom=Иван Петров john@example.org\nsubject=Тема письма\n"
      "zone=True\nweekday=Fri\nid=True\ndefects=0\nsame=True\n",
      PythonOnMail(messages[0].Data, kReadMail + TextCheck(expected)));
  EXPECT_EQ("BODY=8BITMIME", messages[0].MailOptions);
  // The letter En arrived as a letter.
  EXPECT_NE(std::string::npos, messages[0].Data.find("Нет."));
  EXPECT_NE(std::string::npos, messages[0].Data.find("\r\nDate: Fri, 07 Mar 1997 14:22:05 "));
  EXPECT_FALSE(dir.Exists("netmail/1.msg"));
  EXPECT_FALSE(dir.Exists("KESTRO.UTF"));
  EXPECT_FALSE(dir.Exists("KESTRO.7BT"));
}

TEST_F(Utf8MailTest, TheNetmailsOwnChrsKludgeWinsOverTheUsersCharset) {
  SmtpServer server(101);
  WriteIni(server.Address(), "KOI8-R");
  // UTF-8 text, marked so: pushed through KOI8-R it would be mojibake.
  const std::string body = "Привет «мир» — 日本\r";
  WriteNetmail("1.msg", "John Doe", "Hello",
               "\x01"
               "CHRS: UTF-8 4\r" +
                   body);
  // Without a kludge the user's set counts.
  WriteNetmail("2.msg", "John Doe", "Hello", "\xF0\xD2\xC9\xD7\xC5\xD4\r");
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(2u, messages.size());
  const std::string utf8 = "(" + PythonBytes(body) + ".decode('utf-8').replace('\\r', '\\n'))";
  const std::string koi8 = "('Привет\\n')";
  std::set<std::string> results;
  for (const auto& mail : messages)
    results.insert(PythonOnMail(mail.Data, kReadMail + TextCheck(utf8) + TextCheck(koi8)));
  const std::string head =
      "charset=utf-8\ncte=8bit\nfrom=John Doe john@example.org\nsubject=Hello\nzone=True\n"
      "weekday=Fri\nid=True\ndefects=0\n";
  EXPECT_EQ(
      (std::set<std::string>{head + "same=True\nsame=False\n", head + "same=False\nsame=True\n"}),
      results);
}

TEST_F(Utf8MailTest, MessageIdsAreUniqueAcrossMailsAndRuns) {
  SmtpServer server(102);
  WriteIni(server.Address(), "CP866");
  for (int run = 0; run < 2; ++run) {
    for (int i = 1; i <= 3; ++i)
      WriteNetmail(std::to_string(i) + ".msg", "John Doe", "Hello", "Text.\r");
    Run();
  }
  const auto messages = server.Messages();
  ASSERT_EQ(6u, messages.size());
  std::set<std::string> ids;
  for (const auto& mail : messages) {
    const std::string id = PythonOnMail(
        mail.Data,
        "m = email.message_from_bytes(open('mail.eml','rb').read(), policy=email.policy.default)\n"
        "print(m['Message-ID'].strip())\n");
    EXPECT_NE(std::string::npos, id.find('@')) << id;
    ids.insert(id);
  }
  EXPECT_EQ(6u, ids.size());
  // Plain ASCII text needs no 8-bit transport.
  EXPECT_NE(std::string::npos, messages[0].Data.find("Content-Transfer-Encoding: 7bit\r\n"));
  EXPECT_EQ("", messages[0].MailOptions);
}

TEST_F(Utf8MailTest, QuotedPrintableForLongLinesAndServersWithout8BitMime) {
  struct Case {
    const char* name;
    int octet;
    SmtpServerOptions options;
    std::string text;  // in CP866
    std::string helo;  // what the server saw as greeting name; empty: not checked
  };
  // A line of 998 octets in UTF-8: 499 two-byte letters.
  std::string longLine;
  for (int i = 0; i < 499; ++i) longLine += "\xA0";
  longLine += "\r";
  SmtpServerOptions plain;
  SmtpServerOptions no8bit;
  no8bit.NoEightBitMime = true;
  SmtpServerOptions noEhlo;
  noEhlo.RefuseEhlo = true;
  const std::vector<Case> cases = {
      {"line of 998 octets", 103, plain, "short\r" + longLine + "end \r", ""},
      {"no 8BITMIME", 104, no8bit, kGreetingCp866 + " \r.\r..dots\r=3D\r", ""},
      {"EHLO refused", 105, noEhlo, kGreetingCp866 + "\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir caseDir;
    SmtpServer server(c.octet, c.options);
    caseDir.WriteFile("KESTRO.INI",
                      OutboundIni(server.Address(), {{"John Doe", "2:5020/100", "john@example.org",
                                                      "Charset=CP866\r\n"}}));
    caseDir.WriteFile("netmail/1.msg",
                      NetmailBytes(OutboundHeader("John Doe", "friend@example.net", "Hi"), c.text));
    RunResult run = RunKestro(caseDir.Path());
    EXPECT_EQ(0, run.ExitCode) << run.Output;
    const auto messages = server.Messages();
    ASSERT_EQ(1u, messages.size()) << run.Output;
    const std::string& data = messages[0].Data;
    const std::string expected =
        "(" + PythonBytes(c.text) + ".decode('cp866').replace('\\r', '\\n'))";
    EXPECT_EQ(
        "charset=utf-8\ncte=quoted-printable\nfrom=John Doe john@example.org\nsubject=Hi\n"
        "zone=True\nweekday=Fri\nid=True\ndefects=0\nsame=True\n",
        PythonOnMail(data, kReadMail + TextCheck(expected)));
    EXPECT_EQ("", messages[0].MailOptions);
    // Every line of what went out is 7-bit and short.
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find("\r\n", start);
      if (end == std::string::npos) end = data.size();
      EXPECT_LE(end - start, 78u);
      for (size_t i = start; i < end; ++i) ASSERT_LT(static_cast<unsigned char>(data[i]), 0x80);
      start = end + 2;
    }
  }
}

TEST_F(Utf8MailTest, AttachmentNamesOutsideAsciiGetTheRfc2231Form) {
  SmtpServer server(106);
  WriteIni(server.Address(), "CP866");
  // "отчёт.txt" is not in CP866 with ё; "отчет.txt" is.
  const std::string cp866Name = "\xAE\xE2\xE7\xA5\xE2.txt";
  dir.WriteFile("f/" + cp866Name, "report\n");
  dir.WriteFile("f/plain.bin", std::string("\0\1\2", 3));
  WriteNetmail("1.msg", "John Doe", "f/" + cp866Name + " f/plain.bin", kGreetingCp866 + "\r",
               kAttrFileAttached | kAttrLocal);
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(
      "names=['отчет.txt', 'plain.bin']\ncontents=[b'report\\n', b'\\x00\\x01\\x02']\n"
      "text=Привет, мир! Нет.\ndefects=0\n",
      PythonOnMail(messages[0].Data,
                   "m = email.message_from_bytes(open('mail.eml','rb').read(), "
                   "policy=email.policy.default)\n"
                   "parts = list(m.iter_attachments())\n"
                   "print('names=' + str([p.get_filename() for p in parts]))\n"
                   "print('contents=' + str([p.get_content() for p in parts]))\n"
                   "print('text=' + m.get_body(('plain',)).get_content().replace('\\r\\n', "
                   "'\\n'))\n"
                   "print('defects=' + str(sum(len(p.defects) for p in m.walk())))\n"));
}

// A name too long for one encoded word is split where a word fills up, its
// blanks inside the words, and the From and Reply-To fields are folded: the
// name reads back whole by RFC 2047's rule (blanks between adjacent words
// vanish), no line passes 78 characters, and the To line comes after the
// whole From field.
TEST_F(Utf8MailTest, LongNamesAreFoldedAndKeepTheirBlanks) {
  SmtpServerOptions on;
  on.Host = "127.0.34.11";
  SmtpServer server(0, on);
  // "Александр Владимирович Кузнецов" in CP866, 31 letters and blanks: 174
  // characters in Q, more than two words' worth.
  const std::string name =
      "\x80\xAB\xA5\xAA\xE1\xA0\xAD\xA4\xE0 \x82\xAB\xA0\xA4\xA8\xAC\xA8\xE0\xAE\xA2\xA8\xE7 "
      "\x8A\xE3\xA7\xAD\xA5\xE6\xAE\xA2";
  WriteIni(server.Address(), "CP866", name);
  WriteNetmail("1.msg", name, kSubjectCp866, "Text.\r");
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  const std::string& data = messages[0].Data;
  EXPECT_EQ(
      "from=Александр Владимирович Кузнецов <john@example.org>\n"
      "reply=Александр Владимирович Кузнецов <john@example.org>\n"
      "to=['friend@example.net']\n"
      "subject=Тема письма\n"
      "defects=0\n",
      PythonOnMail(data,
                   "from email.header import decode_header, make_header\n"
                   "def text(v): return str(make_header(decode_header(v))).strip()\n"
                   "m = email.message_from_bytes(open('mail.eml','rb').read(), "
                   "policy=email.policy.default)\n"
                   "print('from=' + text(msg['From']))\n"
                   "print('reply=' + text(msg['Reply-To']))\n"
                   "print('to=' + str(msg.get_all('To')))\n"
                   "print('subject=' + text(msg['Subject']))\n"
                   "print('defects=' + str(len(m.defects)))\n"));
  const std::string header = data.substr(0, data.find("\r\n\r\n") + 2);
  EXPECT_NE(std::string::npos, header.find("?=\r\n =?utf-8?Q?")) << "folded between words";
  EXPECT_EQ(std::string::npos, header.find("?= =?")) << "a blank between two encoded words";
  for (size_t start = 0, end; (end = header.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    EXPECT_LE(end - start, 78u) << header.substr(start, end - start);
}

}  // namespace
