/*
 * Checks how a netmail turns into an Internet message: its header lines, its body and the list of
 * recipients that travels with it. A header and a text go into Gate, which returns the message to
 * compare, and the last entry of deliveries holds the recipients. The tests of failing work files
 * instead write netmail/1.msg themselves and call ScanNetmail under a faulty file layer, then
 * check that nothing was delivered and the netmail is unchanged. The fixture's one user is changed
 * in place to set a translation table or to watch the kludges switch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/FileApi.h"
#include "support/FaultyFileApi.h"
#include "support/OutboundFixture.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"
#include "util/TextFunctions.h"

namespace {

using namespace std::string_literals;

// Stops before Subject because a requested Return-Receipt-To line stands between X-Mailer and
// Subject; the tests append the rest they expect.
constexpr const char* kHeader =
    "From: \"John Doe\" <john@example.org>\r\n"
    "Date: Fri, 07 Mar 1997 14:22:05 +0000\r\n"
    "Reply-To: \"John Doe\" <john@example.org>\r\n"
    "Message-ID: <id>\r\n"
    "X-Mailer: Kestro (v1.4)\r\n";

class ComposeAndSendTest : public OutboundTest {
 protected:
  // The member refers to the very user AddUser returns, so setting a field on it changes what the
  // gateway sees. That object has to stay in place until the test ends.
  ComposeAndSendTest() : user(AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org")) {}
  TUser& user;
};

TEST_F(ComposeAndSendTest, PlainMessageHasExactlyTheFixedHeader) {
  // A bare CR becomes CR LF, while a CR LF already in the text stays a single line end. The tear
  // and origin lines are sent as ordinary text.
  EXPECT_EQ(
      std::string(kHeader) + "Subject: Hello there\r\n\r\nHi!\r\n\r\n--- tear\r\n * Origin: x\r\n",
      Gate(OutboundHeader("John Doe", "friend@example.net", "Hello there"),
           "Hi!\r\n\r\n--- tear\r * Origin: x\r"));
  EXPECT_EQ("friend@example.net\r\n", deliveries.back().Recipients);
}

TEST_F(ComposeAndSendTest, ReceiptRequestAddsItsLine) {
  // The receipt line takes the sending user's own address, not the recipient's.
  EXPECT_EQ(
      std::string(kHeader) + "Return-Receipt-To: john@example.org\r\nSubject: S\r\n\r\nHi\r\n",
      Gate(OutboundHeader("John Doe", "Friend@Example.NET", "S", kAttrReturnReceiptRequest),
           "Hi\r"));
  EXPECT_EQ("Friend@Example.NET\r\n", deliveries.back().Recipients)
      << "the recipient's name goes out as written";
}

TEST_F(ComposeAndSendTest, BodyDropsKludgesAndTakesControlLines) {
  struct Case {
    std::string name;
    std::string text;
    std::string body;
    std::string recipients;  // after the recipient's name
  };
  // A TO: line counts only as the first line of the text. Kludge lines before it do not use up
  // that place, but an empty line does. The @TO: form works on any line. Texts holding a NUL need
  // the s suffix, since a plain literal would be cut at the NUL when it is converted to
  // std::string.
  const std::vector<Case> cases = {
      {"kludges then TO: list",
       "\x01MSGID: 2:5020/100 1\r\x01PID: x\rTO: a@example.com, Bob <b@example.com>\rHi\r",
       "Hi\r\n", "a@example.com\r\nb@example.com\r\n"},
      {"lower-case to: and pieces without @", "to: nobody, c@example.com (Carl),\rHi\r", "Hi\r\n",
       "c@example.com\r\n"},
      {"TO: after an empty first line is text", "\rTO: a@example.com\r",
       "\r\nTO: a@example.com\r\n", ""},
      {"TO: after a body line is text", "Hi\rTO: a@example.com\r", "Hi\r\nTO: a@example.com\r\n",
       ""},
      {"@to: anywhere, in angle brackets", "Hi\r@to: Dear Friend <d@example.com>\rBye\r",
       "Hi\r\nBye\r\n", "d@example.com\r\n"},
      {"@TO: bare and with blanks", "@TO:e@example.com\r@TO:    f@example.com\r@TO:   \r", "",
       "e@example.com\r\nf@example.com\r\n"},
      {"@TO: with only a closing bracket", "@TO: g@example.com>junk\r", "", "g@example.com\r\n"},
      {"other @ lines are text", "@TOO\r@report\r@\r", "@TOO\r\n@report\r\n@\r\n", ""},
      {"NUL line ends the body", "one\r\0two\rthree\r"s, "one\r\n", ""},
      {"NUL inside a line is text", "o\0ne\r"s, "o\0ne\r\n"s, ""},
      {"0x1A ends the body", "one\rtw\x1Ao\rthree\r", "one\r\ntw\r\n", ""},
      {"lone LF stays in its line, CR LF and CR end lines", "a\nb\r\nc\rd", "a\nb\r\nc\r\nd\r\n",
       ""},
      {"soft line break and 8-bit bytes pass", "x\x8Dy\xE9\r", "x\x8Dy\xE9\r\n", ""},
      {"kludge lines after text are dropped", "a\r\x01Via x\rb\r", "a\r\nb\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = Gate(OutboundHeader("John Doe", "friend@example.net", "S"), c.text);
    // The kludges and the lines that were taken as addresses must be gone from the body, or this
    // exact comparison fails.
    EXPECT_EQ(std::string(kHeader) + "Subject: S\r\n\r\n" + c.body, message);
    // The header's recipient comes first, then the addresses from control lines in the order they
    // were written.
    EXPECT_EQ("friend@example.net\r\n" + c.recipients, deliveries.back().Recipients);
  }
}

TEST_F(ComposeAndSendTest, LongLinesGoOutWhole) {
  const std::string line(100000, 'x');
  // Three lines of 100000 characters and more test the three kinds of line: plain text, text that
  // merely starts with @, and a kludge. The first two must arrive unbroken and the third must
  // vanish whole, with no tail of it left in the body as text.
  EXPECT_EQ(std::string(kHeader) + "Subject: S\r\n\r\n" + line + "\r\n@" + line + "\r\n",
            Gate(OutboundHeader("John Doe", "friend@example.net", "S"),
                 line + "\r@" + line + "\r\x01" + line + "\r"));
}

TEST_F(ComposeAndSendTest, KludgesSwitchLineSetsFullInfo) {
  struct Case {
    std::string line;
    int want;
  };
  // Only a whole word OFF, in either case, switches to 0, and the blank before it may be missing.
  // Anything else after the keyword, or nothing, gives 1, so OFFICE does not count as OFF.
  const std::vector<Case> cases = {
      {"@KLUDGES OFF", 0}, {"@kludges off", 0}, {"@KluDGES   oFF  ", 0}, {"@KLUDGES ON", 1},
      {"@KLUDGES", 1},     {"@KLUDGESOFF", 0},  {"@KLUDGES OFFICE", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts from the opposite value, so a line that had no effect would be noticed: for a wanted
    // 0 the field begins at 1.
    user.FullInfo = static_cast<uint8_t>(1 - c.want);
    user.Changed = false;
    accept = false;  // the switch holds even when the delivery fails
    const std::string message =
        Gate(OutboundHeader("John Doe", "friend@example.net", "S"), "a\r" + c.line + "\rb\r");
    // The switch line itself is not sent: of the three lines only a and b remain.
    EXPECT_EQ(std::string(kHeader) + "Subject: S\r\n\r\na\r\nb\r\n", message);
    EXPECT_EQ(c.want, user.FullInfo);
    EXPECT_TRUE(user.Changed);
  }
}

TEST_F(ComposeAndSendTest, GatewayNamesAddNoRecipient) {
  for (const std::string to : {"@", "@UUCP", "@uucp", "@Gate", "UUCP"}) {
    SCOPED_TRACE(to);
    Gate(OutboundHeader("John Doe", to, "S"), "Hi\r");
    // Calling back() on an empty container is undefined, so this must be a fatal check that leaves
    // the test first.
    ASSERT_FALSE(deliveries.empty());
    // The message is still handed over for delivery, just without an address from the header.
    EXPECT_EQ("", deliveries.back().Recipients);
  }
  Gate(OutboundHeader("John Doe", "@UUCP ", "S"), "Hi\r");
  EXPECT_EQ("@UUCP \r\n", deliveries.back().Recipients) << "not a gateway name with the blank";
}

TEST_F(ComposeAndSendTest, TableTranslatesTextAndLabelsTheCharset) {
  user.Table = &AddTable("Cyr", "koi8-r");
  // The table maps 0x80 to 0xE0 in subject and body alike. In the subject that byte is written
  // =E0, and the literal = and ? become =3D and =3F because both have a meaning of their own
  // inside an encoded word.
  EXPECT_EQ(std::string(kHeader) +
                "Subject: =?koi8-r?Q?=E0=3D=3F?=\r\n"
                "MIME-version: 1.0\r\n"
                "Content-type: text/plain; charset=koi8-r\r\n"
                "Content-transfer-encoding: 8bit\r\n"
                "\r\n"
                "\xE0\xE0 text\r\n",
            Gate(OutboundHeader("John Doe", "friend@example.net", "\x80=?"), "\x80\x80 text\r"));
  // A subject of plain ASCII is not encoded, but the charset lines are still added, since they
  // depend on the table and not on the text.
  EXPECT_EQ(std::string(kHeader) +
                "Subject: plain\r\nMIME-version: 1.0\r\n"
                "Content-type: text/plain; charset=koi8-r\r\n"
                "Content-transfer-encoding: 8bit\r\n\r\nHi\r\n",
            Gate(OutboundHeader("John Doe", "friend@example.net", "plain"), "Hi\r"));
}

TEST_F(ComposeAndSendTest, LineBreaksInHeaderTextCannotAddHeaderLines) {
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", "Hi\r\nBcc: victim@example.com\nX: y"),
           "Hi\r");
  // Each CR and each LF turns into one blank, so the CR LF after Hi leaves two blanks and the lone
  // LF before X: leaves one.
  EXPECT_EQ(std::string(kHeader) + "Subject: Hi  Bcc: victim@example.com X: y\r\n\r\nHi\r\n",
            message);
  // With a table the control bytes would otherwise travel inside the encoded word.
  user.Table = &AddTable("Cyr", "koi8-r");
  // The CR must become a blank before the encoding; it then shows up as the underscore after =E0.
  const std::string encoded =
      Gate(OutboundHeader("John Doe", "friend@example.net", "\x80\rBcc: v@example.com"), "Hi\r");
  EXPECT_NE(std::string::npos, encoded.find("Subject: =?koi8-r?Q?=E0_Bcc:_v@example.com?=\r\n"));
  EXPECT_EQ(std::string::npos, encoded.find("\rBcc"));
  // A recipient line cannot smuggle a second address line past the SMTP client.
  Gate(OutboundHeader("John Doe", "a@example.net\nRCPT", "S"), "@TO: b@example.net\nx\r");
  // Two addresses must give exactly two lines. A lone LF does not end a line of the text, so the x
  // belongs to the @TO: line and follows its address after a blank.
  EXPECT_EQ("a@example.net RCPT\r\nb@example.net x\r\n", deliveries.back().Recipients);
}

// A subject in the node's CP866 goes out in KOI8-R as encoded words that a
// reader keeping to the rules (Python's email package with its default
// policy) decodes to the very text, blanks, "_", "=" and "?" included, however
// many words and folded lines it takes.
TEST_F(ComposeAndSendTest, EncodedSubjectDecodesToTheTextInAStrictReader) {
  // Writes the table as pairs of bytes, the KOI8-R byte first and the CP866 byte it replaces
  // second. Bytes with no counterpart in KOI8-R are skipped.
  RunResult made =
      RunShell(dir.Path(),
               "/usr/bin/python3 -c \"\n"
               "pairs = b''\n"
               "for b in range(128, 256):\n"
               "    try: pairs += bytes(bytes([b]).decode('cp866').encode('koi8-r')) + "
               "bytes([b])\n"
               "    except UnicodeError: pass\n"
               "open('cp866-koi8.xlt', 'wb').write(pairs[:512])\n\"");
  ASSERT_EQ(0, made.ExitCode) << made.Output;
  CreateTable("Cyr", "koi8-r", "cp866-koi8.xlt");
  // XltList owns the table and the user only borrows a pointer, so the list entry must outlive its
  // use here.
  user.Table = XltList.back().get();
  // "Привет, мир_ = 2+2? да" twice, in CP866: 46 bytes, 69 characters encoded.
  const std::string phrase = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0_ = 2+2? \xA4\xA0 ";
  const std::string subject = phrase + phrase;
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", subject), "Hi\r");
  ASSERT_FALSE(message.empty());
  // The 2 keeps the CR LF of the last header line. The loop below finds a line by its CR LF and
  // would otherwise not measure the last one.
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 2);
  size_t longest = 0;
  for (size_t start = 0, end; (end = header.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    longest = std::max(longest, end - start);
  }
  // 78 characters without the CR LF is the line length that the mail standard recommends.
  EXPECT_LE(longest, 78u) << header;
  // Readers drop the blank between two neighbouring encoded words, so folding there adds nothing
  // to the text.
  EXPECT_NE(std::string::npos, header.find("?=\r\n =?koi8-r?Q?")) << "folded into several words";
  const std::string text = "Привет, мир_ = 2+2? да ";
  // The subject ends in a blank, which the closing bar makes visible: a lost blank would put the
  // bar right after the last letter.
  EXPECT_EQ(
      text + text + "|",
      PythonOnMail(message,
                   "import email.policy\n"
                   "strict = email.message_from_bytes(open('mail.eml', 'rb').read(),\n"
                   "                                  policy=email.policy.default)\n"
                   "sys.stdout.buffer.write(str(strict['Subject']).encode('utf-8') + b'|')\n"));
}

// The work files live in memory up to a limit and go to the disk beyond it:
// the message is the same byte for byte wherever they were, a user's table
// applied, and none is left behind.
TEST_F(ComposeAndSendTest, TheMessageIsTheSameWhereverItsWorkFilesAre) {
  user.Table = &AddTable("Cyr", "koi8-r");
  std::string text;
  // Gives 288890 bytes: 12000 lines of 20 fixed bytes plus 48890 digits. The LF added to each line
  // brings the body to 300890, which is why the size check below can ask for more than 300000.
  for (int i = 0; i < 12000; ++i) text += "line \x80 " + std::to_string(i) + " of the text\r";
  const MsgHeader header = OutboundHeader("John Doe", "friend@example.net");
  const std::string inMemory = Gate(header, text);
  ASSERT_GT(inMemory.size(), 300000u);
  // The limits cover no memory at all, a limit passed early on, and one a single byte short of the
  // finished message.
  for (const size_t limit : {size_t{0}, size_t{1000}, inMemory.size() - 1}) {
    SCOPED_TRACE(limit);
    // The limit is a global, so it must be put back before the next round. The check in between is
    // a non-fatal EXPECT for that reason; a failing ASSERT would leave the test with the small
    // limit still set.
    const size_t saved = std::exchange(WorkFileMemoryLimit, limit);
    EXPECT_EQ(inMemory, Gate(header, text));
    WorkFileMemoryLimit = saved;
    EXPECT_EQ("friend@example.net\r\n", deliveries.back().Recipients);
  }
  for (const char* file : {"KESTRO.$$$", "KESTRO.MSG", "KESTRO.ADR"}) {
    EXPECT_FALSE(dir.Exists(file)) << file;
  }
}

// A full disk or a failing read must never let a cut-short message go out.
TEST_F(ComposeAndSendTest, WorkFileErrorsKeepTheNetmail) {
  const WorkFilesOnDisk onDisk;  // where the faults are
  struct Case {
    FaultyFileApi::Operation operation;
    std::string file;
    // Number of calls that succeed before the fault: 0 fails the first call, 3 the fourth.
    int afterCalls;
    std::string logLine;
  };
  // A failed read of the netmail and a failed write of its copy share one log text and differ only
  // in the system's reason.
  const std::vector<Case> cases = {
      {FaultyFileApi::kWrite, "KESTRO.MSG", 0,
       "ERROR: cannot write KESTRO.MSG: No space left on device"},
      {FaultyFileApi::kWrite, "KESTRO.MSG", 3,
       "ERROR: cannot write KESTRO.MSG: No space left on device"},
      {FaultyFileApi::kWrite, "KESTRO.ADR", 0,
       "ERROR: cannot write KESTRO.ADR: No space left on device"},
      {FaultyFileApi::kWrite, "KESTRO.$$$", 0,
       "ERROR: cannot copy the netmail text to KESTRO.$$$: No space left on device"},
      {FaultyFileApi::kWrite, "KESTRO.$$$", 1,
       "ERROR: cannot copy the netmail text to KESTRO.$$$: No space left on device"},
      {FaultyFileApi::kRead, "KESTRO.$$$", 1, "ERROR: cannot read KESTRO.$$$: Input/output error"},
      {FaultyFileApi::kRead, "netmail/1.msg", 1,
       "ERROR: cannot copy the netmail text to KESTRO.$$$: Input/output error"},
  };
  // Large enough that every file needs several writes and reads.
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "line " + std::to_string(i) + " of the netmail text\r";
  const std::string bytes = NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " after " + std::to_string(c.afterCalls));
    // Every round starts with a fresh netmail and an empty log, so a line logged in an earlier
    // round cannot satisfy this one.
    dir.WriteFile("netmail/1.msg", bytes);
    dir.WriteFile("KESTRO.LOG", "");
    FaultyFileApi disk;
    disk.Fail(c.operation, c.file, c.operation == FaultyFileApi::kWrite ? ENOSPC : EIO,
              c.afterCalls);
    {
      // The inner block limits the faulty layer to the scan, and the checks after it run without
      // it.
      platform::ScopedFileApi use(disk);
      ScanNetmail();
    }
    EXPECT_TRUE(deliveries.empty());
    // Equal bytes mean the netmail was neither removed nor marked, so it is still there for a
    // later scan.
    EXPECT_EQ(bytes, dir.ReadFile("netmail/1.msg"));
    // The two blanks in front and the CR LF behind pin the message from its start to the end of
    // its line.
    EXPECT_NE(std::string::npos, Log().find("  " + c.logLine + "\r\n")) << Log();
    EXPECT_EQ(0, user.MsgsOut);
    EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  }
}

TEST_F(ComposeAndSendTest, UnopenableWorkFilesKeepTheNetmailQuietly) {
  const WorkFilesOnDisk onDisk;  // where the faults are
  for (const std::string file : {"KESTRO.$$$", "KESTRO.MSG", "KESTRO.ADR"}) {
    SCOPED_TRACE(file);
    const std::string bytes =
        NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "Hi\r");
    dir.WriteFile("netmail/1.msg", bytes);
    FaultyFileApi disk;
    disk.FailOpen(file, EACCES);
    {
      platform::ScopedFileApi use(disk);
      ScanNetmail();
    }
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(bytes, dir.ReadFile("netmail/1.msg"));
    // Unlike a failed write or read, a work file that cannot be opened logs no error, yet the
    // netmail is kept just the same.
    EXPECT_EQ(std::string::npos, Log().find("ERROR")) << Log();
  }
}

TEST_F(ComposeAndSendTest, FailedTranslationKeepsTheNetmail) {
  const WorkFilesOnDisk onDisk;  // where the faults are
  user.Table = &AddTable("Cyr", "koi8-r");
  const std::string bytes =
      NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "\x80 text\r");
  dir.WriteFile("netmail/1.msg", bytes);
  FaultyFileApi disk;
  // The text is short enough to be copied with one write, so the second write to this file belongs
  // to the translation.
  disk.Fail(FaultyFileApi::kWrite, "KESTRO.$$$", EIO, 1);  // the copy passes, the translation not
  {
    platform::ScopedFileApi use(disk);
    ScanNetmail();
  }
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(bytes, dir.ReadFile("netmail/1.msg"));
  // The wording tells the two steps apart: a fault during the copy would be logged as "cannot
  // copy" instead.
  EXPECT_NE(std::string::npos,
            Log().find("  ERROR: cannot translate KESTRO.$$$: Input/output error\r\n"));
}

}  // namespace
