// The outbound pass as a sysop sees it: netmail files in the node's netmail
// directory, one run of the built gateway, and what a real SMTP server got.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

// The output of std::mt19937 for a given seed is fixed by the C++ standard, so the same size and
// seed give the same bytes on every run and a failure can be repeated.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

const OutboundUser kJohn{"John Doe", "2:5020/100", "john@example.org", ""};
// Ann is a node of her own here, so a netmail from her needs origNode 101 in its header.
const OutboundUser kAnn{"Ann Smith", "2:5020/101", "ann@example.org", ""};

// Netmail written on this node: the paths in its subject are honoured.
constexpr uint16_t kLocalAttached = kAttrFileAttached | kAttrLocal;

// The attachment sizes that matter to the group and line arithmetic.
const std::vector<size_t> kSizes = {0, 1, 2, 3, 53, 54, 55, 300000};

// GoogleTest builds a new fixture for each test, so each one starts with its own node directory. A
// test starts the server first, because its address goes into the configuration, then writes the
// configuration and the netmail, and calls Run() last. Only then are the messages and the files
// left behind worth looking at.
class OutboundSmtpTest : public testing::Test {
 protected:
  // Writes the whole configuration anew, so a test that loops over cases can call it again with
  // other settings.
  void WriteIni(const std::string& smtp, const std::vector<OutboundUser>& users,
                const std::string& general = "", const std::string& tail = "") {
    dir.WriteFile("KESTRO.INI", OutboundIni(smtp, users, general, tail));
  }
  void WriteNetmail(const std::string& name, const MsgHeader& header, const std::string& text) {
    dir.WriteFile("netmail/" + name, NetmailBytes(header, text));
  }
  // Attachments a0, a1, ... in f/, named in a subject; their contents by name.
  std::string WriteAttachments(std::vector<std::pair<std::string, std::string>>& files) {
    // The subject becomes a list of paths parted by blanks, "f/a0 f/a1 f/a2 f/a3 f/a53 f/a54 f/a55
    // f/a300000", 47 characters in all.
    std::string subject;
    // Base64 works on groups of three bytes: size 1 needs two padding characters, 2 needs one and
    // 3 none. 54 bytes are 18 full groups, or 72 characters, with 53 and 55 on either side of
    // that.
    for (size_t size : kSizes) {
      const std::string name = "a" + std::to_string(size);
      // The seed follows from the size, so each file has content of its own and two swapped
      // attachments would not compare equal.
      files.emplace_back(name, RandomBytes(size, static_cast<unsigned>(size) + 17));
      dir.WriteFile("f/" + name, files.back().second);
      subject += (subject.empty() ? "" : " ") + ("f/" + name);
    }
    return subject;
  }
  // Exit code 0 is expected even when a delivery fails, as the tests of refused mail run through
  // here too. The check does not stop the test, so the caller still gets the output to show.
  RunResult Run() {
    RunResult result = RunKestro(dir.Path());
    EXPECT_EQ(0, result.ExitCode) << result.Output;
    return result;
  }

  // Tests that loop over cases keep this one directory, so each round must rewrite the files that
  // it depends on.
  NodeDir dir;
};

TEST_F(OutboundSmtpTest, PlainNetmailIsDeliveredCountedAndDeleted) {
  SmtpServer server(30);
  WriteIni(server.Address(), {kJohn, kAnn});
  // 113 bytes of text and the closing NUL: a file of 304 bytes, 112 counted.
  const std::string text =
      "\x01MSGID: 2:5020/100 12345678\rTO: Bob <bob@example.net>\r"
      "Hello Bob,\r\rsee you.\r--- \r * Origin: test (2:5020/100)\r" +
      std::string(4, 'x');
  // Guards the byte count expected further down: whoever edits the text must adjust "Bytes Out" as
  // well. The 190 bytes of a stored message header, these 113 and the NUL make the 304.
  ASSERT_EQ(113u, text.size());
  WriteNetmail("5.msg", OutboundHeader("John Doe", "friend@example.net", "Meeting"), text);
  RunResult run = Run();
  EXPECT_NE(std::string::npos,
            run.Output.find("Sending message from john@example.org to friend@example.net"));

  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("john@example.org", messages[0].MailFrom);
  EXPECT_EQ((std::vector<std::string>{"friend@example.net", "bob@example.net"}),
            messages[0].RcptTo);
  // Python's mail parser reads the message back, so the headers are judged as a mail program sees
  // them. In the body each lone '\r' has become CRLF; the closing "xxxx", which had none, gets one
  // too, followed by the empty line that ends the message.
  EXPECT_EQ(
      "From=\"John Doe\" <john@example.org>\n"
      "Reply-To=\"John Doe\" <john@example.org>\n"
      "X-Mailer=Kestro (v1.4)\n"
      "Subject=Meeting\n"
      "Date=(1997, 3, 7, 14, 22, 5) zone=True\n"
      "To=friend@example.net bob@example.net\n"
      "Multipart=False\n"
      "Body='Hello Bob,\\r\\n\\r\\nsee you.\\r\\n--- \\r\\n * Origin: test "
      "(2:5020/100)\\r\\nxxxx\\r\\n\\r\\n'\n",
      PythonOnMail(
          messages[0].Data,
          "for h in ('From', 'Reply-To', 'X-Mailer', 'Subject'):\n"
          "    print(h + '=' + msg[h])\n"
          "import email.utils\n"
          "d = email.utils.parsedate_tz(msg['Date'])\n"
          "print('Date=' + str(d[:6]) + ' zone=' + str(d[9] is not None))\n"
          "print('To=' + ' '.join(a for n, a in email.utils.getaddresses(msg.get_all('To')) if "
          "a))\n"
          "print('Multipart=' + str(msg.is_multipart()))\n"
          "print('Body=' + repr(msg.get_payload()))\n"));
  // The parser would accept a sloppy date, so the raw header is matched as well, weekday included.
  // The match stops before the zone, which is not fixed here.
  EXPECT_NE(std::string::npos, messages[0].Data.find("\r\nDate: Fri, 07 Mar 1997 14:22:05 "));

  EXPECT_FALSE(dir.Exists("netmail/5.msg"));
  const std::string ini = dir.ReadFile("KESTRO.INI");
  EXPECT_NE(std::string::npos, ini.find("[User 1]\r\nName=John Doe"));
  EXPECT_NE(std::string::npos, ini.find("Bytes Out=112\r\n"));
  EXPECT_NE(std::string::npos, ini.find("Msgs Out=1\r\n"));
  // The first and the last place found are the same, so the key occurs once: John has a counter
  // and Ann, who sent nothing, has none.
  EXPECT_EQ(ini.find("Msgs Out="), ini.rfind("Msgs Out=")) << "only the sender is written back";
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.$$$"));
}

TEST_F(OutboundSmtpTest, MimeAttachmentsArriveByteForByte) {
  SmtpServer server(31);
  WriteIni(server.Address(), {kJohn});
  std::vector<std::pair<std::string, std::string>> files;
  const std::string subject = WriteAttachments(files);
  // The subject field of a stored netmail is 72 bytes with its NUL. A longer list would lose names
  // from its end, so the test stops here instead of failing later for an unclear reason.
  ASSERT_LE(subject.size(), 71u);
  // File-attached makes the subject a list of files, and the local bit lets its paths be followed.
  // Without the latter the attachments would be held back, as the test of netmail from the network
  // shows.
  WriteNetmail("7.msg", OutboundHeader("John Doe", "friend@example.net", subject, kLocalAttached),
               "Files attached.\r");
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_FALSE(dir.Exists("netmail/7.msg"));

  // The script decodes each named part and compares it with the file in f/, printing both lengths
  // if they differ. The part without a file name is the text. Subject and path are pasted between
  // single quotes, which works while they hold no quote or backslash.
  std::string script =
      "import os\n"
      "print(msg.get_content_type(), msg['Subject'] == " +
      std::string("'") + subject + "'" +
      ")\n"
      "for part in msg.get_payload():\n"
      "    name = part.get_filename()\n"
      "    if name is None:\n"
      "        print('text', part.get_content_type(), repr(part.get_payload()))\n"
      "        continue\n"
      "    data = part.get_payload(decode=True)\n"
      "    original = open(os.path.join('" +
      dir.Path() +
      "', 'f', name), 'rb').read()\n"
      "    print(name, part['Content-Transfer-Encoding'], part.get_content_type(),\n"
      "          'same' if data == original else 'DIFFERENT %d %d' % (len(data), len(original)))\n";
  // The order counts: the attachments in the order of the subject, the empty a0 among them, and
  // the text as the last part.
  std::string want = "multipart/mixed True\n";
  for (const auto& [name, bytes] : files) want += name + " base64 application/octet-stream same\n";
  // No line end after the text: in MIME the CRLF before a boundary belongs to the boundary.
  want += "text text/plain 'Files attached.'\n";
  EXPECT_EQ(want, PythonOnMail(messages[0].Data, script));
}

TEST_F(OutboundSmtpTest, UuencodedAttachmentsDecodeWithRealDecoders) {
  SmtpServer server(32);
  OutboundUser john = kJohn;
  // Selects uuencoding for this user; without the line, as in the test above, attachments go out
  // as base64 parts.
  john.Extra = "Encode=1\r\n";
  WriteIni(server.Address(), {john});
  std::vector<std::pair<std::string, std::string>> files;
  const std::string subject = WriteAttachments(files);
  WriteNetmail("8.msg", OutboundHeader("John Doe", "friend@example.net", subject, kLocalAttached),
               "Files attached.\r");
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(1u, messages.size());
  const std::string& data = messages[0].Data;
  // Uuencoded files stand in the plain body, so the message must not claim to be MIME.
  EXPECT_EQ(std::string::npos, data.find("MIME-Version"));
  EXPECT_NE(
      std::string::npos,
      data.find("=========== Original message text ===============\r\n\r\nFiles attached.\r\n"));

  // Each block through sharutils' uudecode, as a user saving the mail would.
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // The cut line must stand directly before "begin". Both are searched for as one string, then
    // the cut line is skipped so that the block starts at "begin 644".
    const std::string cut = "==== Cut ==== UUEncoded file ==== " + name + " ====\r\n\r\n";
    size_t begin = data.find(cut + "begin 644 " + name + "\r\n");
    ASSERT_NE(std::string::npos, begin);
    begin += cut.size();
    size_t end = data.find("\r\nend\r\n", begin);
    ASSERT_NE(std::string::npos, end);
    // "\r\nend\r\n" is 7 characters, so the block includes its end line and the newline after it.
    std::string block = data.substr(begin, end + 7 - begin);
    // The mail has CRLF line ends and the tool gets plain newlines. Dropping every '\r' loses no
    // data, because uuencoded text uses printable characters only.
    std::string lf;
    for (char c : block) {
      if (c != '\r') lf += c;
    }
    dir.WriteFile("uu/" + name + ".uue", lf);
    RunResult tool = RunShell(dir.Path() + "/uu", "uudecode -o " + name + ".out " + name + ".uue");
    ASSERT_EQ(0, tool.ExitCode) << tool.Output;
    EXPECT_EQ(bytes, dir.ReadFile("uu/" + name + ".out"));
  }

  // And the whole body through Python's binascii, line by line.
  std::string script =
      "import os\n"
      "lines = msg.get_payload().split('\\r\\n')\n"
      "i = 0\n"
      "while i < len(lines):\n"
      "    if lines[i].startswith('begin 644 '):\n"
      "        name = lines[i][10:]\n"
      "        data = b''\n"
      "        i += 1\n"
      "        while lines[i] != 'end':\n"
      "            data += binascii.a2b_uu(lines[i])\n"
      "            i += 1\n"
      "        original = open(os.path.join('" +
      dir.Path() +
      "', 'f', name), 'rb').read()\n"
      "        print(name, 'same' if data == original else 'DIFFERENT')\n"
      "    i += 1\n";
  // The script prints one line for each block it meets, so a missing, extra or swapped file fails
  // the comparison just as a damaged one does.
  std::string want;
  for (const auto& [name, bytes] : files) want += name + " same\n";
  EXPECT_EQ(want, PythonOnMail(data, script));
}

// A netmail tossed in from any node, signed with a user's e-mail address,
// lists the configuration (every POP3 password in it) and a file of the host
// as its attachments, for an outside address. The mail goes without them, and
// the log says why; also where the inbound directory holds links to them.
TEST_F(OutboundSmtpTest, NetmailFromTheNetworkCannotMailTheGatewaysOrTheHostsFiles) {
  // The two reasons are kept apart because the log gives a different one for the gateway's own
  // file and for a file of the host once an inbound directory is set.
  struct Case {
    std::string name;
    std::string general;
    std::string iniReason;
    std::string hostReason;
  };
  // The links lie in inbound/ in both rounds. In the first the configuration does not name that
  // directory, so no attachment is allowed at all; in the second it does, and each file is turned
  // down for what it is.
  const std::vector<Case> cases = {
      {"no inbound directory", "", "no inbound directory is set", "no inbound directory is set"},
      {"links in the inbound directory", "Inbound=inbound\r\n", "it is a file of the gateway",
       "netmail from the network may only attach files of the inbound directory"},
  };
  SmtpServer server(40);
  OutboundUser john = kJohn;
  // Puts a recognisable password into the configuration, to be searched for in the mail that goes
  // out.
  john.Extra = "POP=john@pop.example.org\r\nPOP Password=Pop-Secret-4711\r\n";
  dir.MakeDir("inbound");
  // A relative link target counts from the directory of the link, so this leads to KESTRO.INI in
  // the node directory. The link can be made first: symlink() does not ask whether its target
  // exists, and the file is written inside the loop.
  ASSERT_EQ(0, ::symlink("../KESTRO.INI", (dir.Path() + "/inbound/KESTRO.INI").c_str()));
  // A file of the host outside the inbound directory, as /etc/hostname is.
  dir.WriteFile("host/hostname", "host-secret-0815\n");
  // Has the last name of the /etc/hostname in the subject, so a lookup of that bare name in the
  // inbound directory would meet this link.
  ASSERT_EQ(0, ::symlink("../host/hostname", (dir.Path() + "/inbound/hostname").c_str()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WriteIni(server.Address(), {john}, c.general);
    // Emptied for each round, so that the warnings of the first cannot satisfy the checks of the
    // second.
    dir.WriteFile("KESTRO.LOG", "");
    // The local bit is missing, which marks the netmail as one from the network, although its
    // sender is a configured address.
    WriteNetmail("12.msg",
                 OutboundHeader("john@example.org", "evil@example.net", "KESTRO.INI /etc/hostname",
                                kAttrFileAttached),
                 "Here you are.\r");
    Run();
    const auto messages = server.Messages();
    // One server serves both rounds and keeps what it received, so the count grows by one each
    // time and the newest mail is the last.
    ASSERT_EQ(i + 1, messages.size());
    const ReceivedMail& mail = messages.back();
    EXPECT_EQ(std::vector<std::string>{"evil@example.net"}, mail.RcptTo);
    // The text as written, and the empty line that ends every message before its dot.
    EXPECT_EQ("False 'Here you are.\\r\\n\\r\\n'\n",
              PythonOnMail(mail.Data, "print(msg.is_multipart(), repr(msg.get_payload()))"));
    // The plain secrets would not be found in an encoded attachment, so the marks of uuencoding
    // and base64 are searched for too.
    EXPECT_EQ(std::string::npos, mail.Data.find("Pop-Secret-4711"));
    EXPECT_EQ(std::string::npos, mail.Data.find("host-secret-0815"));
    EXPECT_EQ(std::string::npos, mail.Data.find("begin 644"));
    EXPECT_EQ(std::string::npos, mail.Data.find("base64"));
    const std::string log = dir.ReadFile("KESTRO.LOG");
    EXPECT_NE(std::string::npos,
              log.find("  WARNING: Attachment KESTRO.INI not sent: " + c.iniReason + "\r\n"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("  WARNING: Attachment /etc/hostname not sent: " + c.hostReason + "\r\n"))
        << log;
    EXPECT_FALSE(dir.Exists("netmail/12.msg")) << "the netmail itself went";
  }
}

TEST_F(OutboundSmtpTest, ServiceRequestsAnswerTheSender) {
  SmtpServer server(33);
  OutboundUser john = kJohn;
  // Counters from earlier runs, which the report must repeat: 3 messages and 4000 bytes.
  john.Extra = "Msgs In=3\r\nBytes In=4000\r\n";
  WriteIni(server.Address(), {john, kAnn}, "Help=help.txt\r\n");
  dir.WriteFile("help.txt", "Write to @REPORT for your counters.\r\n");
  WriteNetmail("1.msg", OutboundHeader("John Doe", "@REPORT"), "");
  // Written in lower case on purpose; the service names are not case-sensitive.
  WriteNetmail("2.msg", OutboundHeader("John Doe", "@help"), "");
  MsgHeader fromAnn = OutboundHeader("Ann Smith", "@BROADCAST", "News");
  // The helper fills in node 100, while Ann is configured as 2:5020/101.
  fromAnn.origNode = 101;
  WriteNetmail("3.msg", fromAnn, "News for all\r");
  Run();
  const auto messages = server.Messages();
  ASSERT_EQ(3u, messages.size());
  // The answers are told apart by subject and counted, so the test does not depend on the order in
  // which the netmails are handled.
  int reports = 0, helps = 0, broadcasts = 0;
  for (const ReceivedMail& mail : messages) {
    const std::string subject = PythonOnMail(mail.Data, "print(msg['Subject'])");
    if (subject == "Mail statistics report\n") {
      ++reports;
      EXPECT_EQ(std::vector<std::string>{"john@example.org"}, mail.RcptTo);
      EXPECT_NE(std::string::npos,
                mail.Data.find(" Messages received: 3, total size: 4000 bytes\r\n"));
    } else if (subject == "Help of KESTRO - Internet<->Fido gateway\n") {
      ++helps;
      EXPECT_EQ(std::vector<std::string>{"john@example.org"}, mail.RcptTo);
      EXPECT_NE(std::string::npos,
                mail.Data.find("\r\n\r\nWrite to @REPORT for your counters.\r\n"));
    } else {
      // Whatever is neither report nor help lands here, so the subject is checked as well. The
      // broadcast goes out under Ann's address and reaches John, but not Ann herself.
      ++broadcasts;
      EXPECT_EQ("News\n", subject);
      EXPECT_EQ("ann@example.org", mail.MailFrom);
      EXPECT_EQ(std::vector<std::string>{"john@example.org"}, mail.RcptTo);
    }
  }
  EXPECT_EQ(1, reports);
  EXPECT_EQ(1, helps);
  EXPECT_EQ(1, broadcasts);
  EXPECT_FALSE(dir.Exists("netmail/1.msg"));
  EXPECT_FALSE(dir.Exists("netmail/2.msg"));
  EXPECT_FALSE(dir.Exists("netmail/3.msg"));
}

// Every way a delivery can fail leaves the netmail byte for byte and the
// counters as they were.
TEST_F(OutboundSmtpTest, FailedDeliveriesLeaveEverythingForTheNextRun) {
  struct Case {
    std::string name;
    int octet;  // 0: no server at all
    SmtpServerOptions options;
    std::string from;
    std::string to;
    std::string logged;
  };
  // The three option sets each refuse one step of the SMTP dialogue: the recipient, the message
  // data or the sender.
  SmtpServerOptions refuseRcpt;
  refuseRcpt.RefuseRcpt = {"friend@example.net"};
  SmtpServerOptions refuseData;
  refuseData.RefuseData = true;
  SmtpServerOptions refuseFrom;
  refuseFrom.RefuseFrom = true;
  // In the last two cases the server would accept the mail, but the gateway finds no recipient in
  // "@UUCP", or no user called Jane Roe. Only the last one checks the full wording; for the others
  // an error line is enough.
  const std::vector<Case> cases = {
      {"recipient refused", 34, refuseRcpt, "John Doe", "friend@example.net", "ERROR: "},
      {"data refused", 35, refuseData, "John Doe", "friend@example.net", "ERROR: "},
      {"sender refused", 36, refuseFrom, "John Doe", "friend@example.net", "ERROR: "},
      {"server down", 0, {}, "John Doe", "friend@example.net", "ERROR: "},
      {"no recipient at all", 37, {}, "John Doe", "@UUCP", "ERROR: "},
      {"sender not configured",
       38,
       {},
       "Jane Roe",
       "friend@example.net",
       "Jane Roe (2:5020/100.0) is not defined in the config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, so each case has a server with its own options and an empty list
    // of messages. It stays null for "server down".
    std::unique_ptr<SmtpServer> server;
    if (c.octet != 0) server = std::make_unique<SmtpServer>(c.octet, c.options);
    const std::string ini = OutboundIni(c.octet ? server->Address() : "127.0.0.39", {kJohn});
    dir.WriteFile("KESTRO.INI", ini);
    dir.WriteFile("KESTRO.LOG", "");
    const std::string bytes = NetmailBytes(OutboundHeader(c.from, c.to, "S"), "Hello\r");
    dir.WriteFile("netmail/9.msg", bytes);
    RunResult run = Run();
    // The whole file is compared, header included, so a changed attribute bit would show as well
    // as a changed text.
    EXPECT_EQ(bytes, dir.ReadFile("netmail/9.msg"));
    EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI")) << "no counter changed";
    EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find(c.logged)) << run.Output;
    // Also holds where the dialogue got as far as the data: a refused message must not count as
    // received.
    if (server) {
      EXPECT_TRUE(server->Messages().empty());
    }
  }
}

// What every message carries, whoever sends it and whatever the netmail
// holds: one To line, a Date with its zone that is a real time (the time of
// sending when the stored date is none), a Message-ID of its own, and
// Auto-Submitted on the answers of the gateway and on nothing else. Names
// with blanks read back whole under RFC 2047's rule for adjacent words.
TEST_F(OutboundSmtpTest, EveryMessageCarriesOneToAZonedDateAndAMessageId) {
  SmtpServerOptions on;
  on.Host = "127.0.34.10";
  SmtpServer server(0, on);
  // "Иван Петров" in CP866, a user with a Charset; John has none.
  const std::string ivan = "\x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2";
  // Both users have the address 2:5020/100, so only the name in the netmail tells who the sender
  // is.
  WriteIni(server.Address(), {kJohn, {ivan, "2:5020/100", "ivan@example.org", "Charset=CP866\r\n"}},
           "Help=help.txt");
  // "Справка" in CP866.
  dir.WriteFile("help.txt", "\x91\xAF\xE0\xA0\xA2\xAA\xA0\r\n");
  struct Case {
    std::string file, from, to, date;
    std::string key;   // the first recipient and the subject of what went out
    std::string want;  // what the script below prints after the common checks
  };
  const std::string help = "Help of KESTRO - Internet<->Fido gateway";
  // An empty date, or an impossible one such as "31 Feb 99 25:61:00", gives the time of sending.
  // "Mon 14 Dec 26 09:05" is the other stored form, without seconds, and is read as 2026. Answers
  // to @HELP use the time of sending even when the request has a valid date, while a broadcast
  // keeps the stored one. A charset is expected on Ivan's messages only: 8bit for his help text,
  // which holds Cyrillic letters, and 7bit where the body is plain ASCII.
  const std::vector<Case> cases = {
      {"1.msg", "John Doe", "a@example.net", "", "a@example.net Hello", "date=now auto=None"},
      {"2.msg", "John Doe", "b@example.net", "31 Feb 99 25:61:00", "b@example.net Hello",
       "date=now auto=None"},
      {"3.msg", "John Doe", "c@example.net", "Mon 14 Dec 26 09:05", "c@example.net Hello",
       "date=Mon, 14 Dec 2026 09:05:00 auto=None"},
      {"4.msg", "John Doe", "@HELP", "07 Mar 97  14:22:05", "john@example.org " + help,
       "date=now auto=auto-replied"},
      {"5.msg", ivan, "@HELP", "", "ivan@example.org " + help,
       "date=now auto=auto-replied utf-8 8bit Справка"},
      {"6.msg", ivan, "@REPORT", "", "ivan@example.org Mail statistics report",
       "date=now auto=auto-replied utf-8 7bit"},
      {"7.msg", ivan, "@BROADCAST", "07 Mar 97  14:22:05", "john@example.org Hello",
       "date=Fri, 07 Mar 1997 14:22:05 auto=None utf-8 7bit"},
      {"8.msg", ivan, "d@example.net", "Tue  1 Dec 26 09:05", "d@example.net Hello",
       "date=Tue, 01 Dec 2026 09:05:00 auto=None utf-8 7bit"},
  };
  for (const Case& c : cases) {
    MsgHeader header = OutboundHeader(c.from, c.to, "Hello");
    header.DateTime = c.date;
    WriteNetmail(c.file, header, "Text.\r");
  }
  // Taken on both sides of the run, to bound the dates that the gateway makes itself.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const RunResult run = Run();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  const auto messages = server.Messages();
  ASSERT_EQ(cases.size(), messages.size()) << run.Output;
  // The mail is parsed a second time as m under Python's newer policy, which decodes the content
  // and lists defects. Cutting 6 characters off the date removes the blank and a zone such as
  // "+0300", so the result does not depend on the zone of the host. The date line is printed last,
  // which the final comparison relies on.
  const std::string script =
      "import email.utils\n"
      "from email.header import decode_header, make_header\n"
      "m = email.message_from_bytes(open('mail.eml','rb').read(), policy=email.policy.default)\n"
      "d = email.utils.parsedate_tz(msg['Date'])\n"
      "t = email.utils.mktime_tz(d)\n"
      "print('to=' + str(len(msg.get_all('To'))))\n"
      "print('zone=' + str(d[9] is not None))\n"
      "print('id=' + m['Message-ID'].strip())\n"
      "print('from=' + str(make_header(decode_header(msg['From']))))\n"
      "print('defects=' + str(len(m.defects)))\n"
      "print('t=' + str(t))\n"
      "date = msg['Date'][:-6]\n"
      "line = 'date=' + date + ' auto=' + str(msg['Auto-Submitted'])\n"
      "if m.get_content_charset():\n"
      "    line += ' ' + m.get_content_charset() + ' ' + m['Content-Transfer-Encoding']\n"
      "if 'Справка' in m.get_content():\n"
      "    line += ' Справка'\n"
      "print(line)\n";
  // The netmails go out in the order of the directory listing.
  std::map<std::string, const ReceivedMail*> byKey;
  for (const ReceivedMail& mail : messages) {
    // "\r\nSubject: " is 11 characters, so this is where the subject text begins.
    const size_t subject = mail.Data.find("\r\nSubject: ") + 11;
    // The pointers refer to elements of messages, which stays unchanged until the end of the test.
    // If two mails shared a key, one would replace the other and the lookup of a missing key would
    // fail below.
    byKey[mail.RcptTo.at(0) + " " +
          mail.Data.substr(subject, mail.Data.find("\r\n", subject) - subject)] = &mail;
  }
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Must come before the lookup: operator[] would insert a null pointer for an unknown key, and
    // the next line would dereference it.
    ASSERT_EQ(1u, byKey.count(c.key)) << c.key;
    const ReceivedMail& mail = *byKey[c.key];
    const std::string out = PythonOnMail(mail.Data, script);
    // Returns what stands between "name=" and the end of that line: for "zone=True" the value
    // starts 5 characters after the match. A name that was not printed gives an empty string.
    auto field = [&out](const std::string& name) {
      const size_t at = out.find(name + "=");
      return at == std::string::npos
                 ? std::string()
                 : out.substr(at + name.size() + 1, out.find('\n', at) - at - name.size() - 1);
    };
    EXPECT_EQ("1", field("to")) << mail.Data;
    EXPECT_EQ("True", field("zone"));
    EXPECT_EQ("0", field("defects"));
    // Ivan's name is compared after decoding. The blank between encoded words is dropped by
    // readers, so the one between his names survives only if it is encoded too.
    EXPECT_EQ(c.from == ivan ? "Иван Петров <ivan@example.org>" : "\"John Doe\" <john@example.org>",
              field("from"));
    ids.insert(field("id"));
    std::string want = c.want;
    if (want.compare(0, 8, "date=now") == 0) {
      // Made at the time of sending.
      const int64_t t = std::stoll(field("t"));
      // The header holds whole seconds, so one second of slack is allowed on either side.
      EXPECT_LE(before - 1, t);
      EXPECT_GE(after + 1, t);
      // Puts the date that was sent, already checked against the clock, in place of "now": 3
      // characters after the 5 of "date=". A date like "Fri, 07 Mar 1997 14:22:05" has 25
      // characters.
      want.replace(5, 3, out.substr(out.find("date=") + 5, 25));
    }
    // Compares from "date=" to the end of the output, less the newline that print adds.
    EXPECT_EQ(want, out.substr(out.find("date="), out.size() - out.find("date=") - 1));
  }
  // The set merges equal values, so eight messages must leave eight entries.
  EXPECT_EQ(cases.size(), ids.size()) << "every Message-ID is its own";
  // A single missing Message-ID would still count as one distinct value, so the empty string is
  // ruled out separately.
  EXPECT_EQ(0u, ids.count(""));
}

}  // namespace
