// The netmail writer: one Internet message file into one stored message.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "fido/MsgHeader.h"
#include "inbound/Inbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/JoinedPath.h"
#include "support/NodeDir.h"
#include "util/TextFunctions.h"

namespace {

// Puts message files into a temporary directory, runs ConvertMessage on them for one user and
// checks the stored netmail, the log, the user's counters and the files left behind. The clock is
// fixed at this time, so dates and MSGID serials can be written out as constants. The gate
// address, netmail path, MIME switch and last netmail number are globals; a new NodeDir resets the
// settings, so they are assigned after one is made. Where a fault is injected before the netmail
// is stored, the message must survive and no netmail may stay.
const platform::LocalTime kNow{2026, 12, 15, 13, 45, 30, 2};

// dir is built before the constructor body sets the globals, so its reset does not undo them.
// clock and console are declared before the scoped objects that refer to them and so outlive them.
// The user is at node 100 of the gate's net and has no Table or Charset until a test sets one.
class ConvertMessageTest : public testing::Test {
 protected:
  ConvertMessageTest() : clock(kNow), useClock(clock), useConsole(console) {
    SetGate("2:5020/1");
    NetmailPath = "netmail";
    dir.MakeDir("netmail");
    user.Name = "John Smith";
    user.EMail = "john@example.org";
    SetUserAddress("100");
  }

  // Clears the address before parsing, so that nothing of an earlier one, such as a point, is
  // carried over. Call it before SetUserAddress, which starts from GateAddressText.
  void SetGate(const std::string& address) {
    GateAddressText = address;
    GateAddress = FidoAddress{};
    ParseFidoAddress(address, GateAddress);
  }
  // Parses the gate's address first and the user's over it, so the zone and net that the user's
  // text leaves out come from the gate: with the gate 2:5020/1.7, the text 100.3 gives
  // 2:5020/100.3.
  void SetUserAddress(const std::string& address) {
    user.Address = address;
    user.Fido = FidoAddress{};
    ParseFidoAddress(GateAddressText, user.Fido);
    ParseFidoAddress(address, user.Fido);
  }

  // Cuts the log into lines without time stamp and CRLF. It needs each line to hold the 23
  // characters of the stamp and to end in CRLF.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string log = dir.ReadFile("KESTRO.LOG");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      lines.push_back(log.substr(start + 23, end - start - 23));  // after the time stamp
      start = end + 2;
    }
    return lines;
  }

  NodeDir dir;
  platform::FixedClock clock;
  platform::ScopedClock useClock;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
};

// Shared by several tests. Its Reply-To address is longer than the from field of a stored message,
// and its date differs from the fixed clock, so a test can tell which of the two was used.
const std::string kMessage =
    "Return-Path: <x@example.com>\r\n"
    "From: Jane Doe <jane.doe.with.a.long.address@example.net>\r\n"
    "Reply-To: replies.go.to.this.rather.long.mailbox@lists.example.net\r\n"
    "Subject: Meeting\r\n"
    "Date: Mon, 14 Dec 1998 10:20:30 +0100\r\n"
    "\r\n"
    "First line.\r\n"
    "Second line.\r\n";

TEST_F(ConvertMessageTest, WritesTheStoredMessageByteForByte) {
  // The gate goes first, as the user's address is completed from it. Both have a point here, which
  // brings the FMPT and TOPT lines into the text.
  SetGate("2:5020/1.7");
  SetUserAddress("100.3");
  dir.WriteFile("in.eml", kMessage);
  ASSERT_TRUE(ConvertMessage("in.eml", user));

  EXPECT_EQ(std::vector<std::string>{"2.msg"}, NetmailNames("netmail"));
  EXPECT_FALSE(dir.Exists("in.eml")) << "the message is deleted once its netmail is safe";
  EXPECT_FALSE(dir.Exists("netmail/KESTRO.NM$"));
  EXPECT_FALSE(dir.Exists("KESTRO.$$$"));
  EXPECT_EQ(2, MessageNumber);

  std::string raw = dir.ReadFile("netmail/2.msg");
  StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/2.msg");
  ASSERT_TRUE(netmail.Ok);
  const MsgHeader& h = netmail.Header;
  // The Reply-To address wins over From here. The field has 36 bytes, and the name is cut so that
  // two of them stay zero.
  EXPECT_EQ("replies.go.to.this.rather.long.mai", h.fromUserName);  // cut to 34
  EXPECT_EQ("John Smith", h.toUserName);
  EXPECT_EQ("Meeting", h.subject);
  EXPECT_EQ("14 Dec 98  10:20:30", h.DateTime);
  EXPECT_EQ(0x0180, h.Attribute);
  EXPECT_EQ(0, h.timesRead + h.cost + h.replyTo + h.nextReply);
  EXPECT_EQ((std::vector<int>{2, 5020, 1, 7}),
            (std::vector<int>{h.origZone, h.origNet, h.origNode, h.origPoint}));
  EXPECT_EQ((std::vector<int>{2, 5020, 100, 3}),
            (std::vector<int>{h.destZone, h.destNet, h.destNode, h.destPoint}));
  // Zero bytes after every text up to the end of its field.
  EXPECT_EQ(std::string(2, '\0'), raw.substr(34, 2));
  // The from, to, subject and date fields start at 0, 36, 72 and 144. John Smith takes 10 of 36
  // bytes and leaves 26, Meeting takes 7 of 72 and leaves 65, and the date takes 19 of 20 and
  // leaves 1.
  EXPECT_EQ(std::string(26, '\0'), raw.substr(36 + 10, 26));
  EXPECT_EQ(std::string(65, '\0'), raw.substr(72 + 7, 65));
  EXPECT_EQ(std::string(1, '\0'), raw.substr(144 + 19, 1));

  const std::string msgid = HexLong(MsgIdSerial(kNow));
  EXPECT_EQ("5D8F6DAF", msgid);
  // INTL carries no points; the gate's 7 and the user's 3 follow as FMPT and TOPT. The literal is
  // split between \x01 and FMPT because F would be read as another hex digit. The closing NUL is
  // appended as a string of length one, since a string made from a plain literal ends before its
  // NUL.
  EXPECT_EQ(
      "\x01INTL 2:5020/100 2:5020/1\r\n"
      "\x01MSGID: 2:5020/1.7 5D8F6DAF\r\n"
      "\x01"
      "FMPT 7\r\n"
      "\x01TOPT 3\r\n"
      "\x01REPLYADDR: replies.go.to.this.rather.long.mailbox@lists.example.net\r\n"
      "\x01REPLY-TO: UUCP\r\n"
      "@FROM: Jane Doe <replies.go.to.this.rather.long.mailbox@lists.example.net>\r\n"
      "@DATE: Mon, 14 Dec 1998 10:20:30 +0100\r\n"
      "@TO: John Smith<john@example.org>\r\n"
      "\r\n"
      "First line.\r\n"
      "Second line.\r\n"
      "\r\n"
      "---\r\n" +
          std::string(1, '\0'),
      netmail.Text);
}

// Without a From, the name falls back to @UUCP and there is no REPLYADDR line; without a Date, the
// header takes the clock and the @DATE line is left out. One CRLF goes before the closing dashes
// in either form of body: here it ends the line hi, in the test above it makes an empty line.
TEST_F(ConvertMessageTest, WithoutSenderOrDate) {
  dir.WriteFile("in.eml", "Subject: anonymous\r\n\r\nhi");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/2.msg");
  EXPECT_EQ("@UUCP", netmail.Header.fromUserName);
  EXPECT_EQ("15 Dec 26  13:45:30", netmail.Header.DateTime);
  EXPECT_EQ(
      "\x01INTL 2:5020/100 2:5020/1\r\n"
      "\x01MSGID: 2:5020/1 5D8F6DAF\r\n"
      " <Address unknown>\r\n"
      "@TO: John Smith<john@example.org>\r\n"
      "\r\n"
      "hi\r\n"
      "---\r\n" +
          std::string(1, '\0'),
      netmail.Text);
}

// 0x01 starts a kludge line and NUL ends the text: neither may come from the
// Internet into a netmail, wherever in the message it hides, read line by
// line or by its MIME structure.
TEST_F(ConvertMessageTest, ControlBytesOfTheMessageNeverReachTheNetmail) {
  using namespace std::string_literals;  // the messages hold NUL bytes
  struct Case {
    std::string name;
    uint8_t fullInfo;
    std::string message;
    std::vector<std::string> lines;  // lines the netmail text must hold
  };
  const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n";
  // A 0x01 turns into @ and a NUL into a space, whether it arrives raw, through quoted-printable
  // or base64, or inside an encoded word. The suffix s keeps messages with raw NUL bytes whole;
  // without it the string would end at the first of them.
  const std::vector<Case> cases = {
      {"plain body",
       0,
       "Subject: s\r\n\r\n\x01INTL 2:5020/999 2:5020/1\r\n\x01"
       "FLAGS DIR\r\nnul\0here\r\n"s,
       {"@INTL 2:5020/999 2:5020/1", "@FLAGS DIR", "nul here"}},
      {"quoted-printable body",
       0,
       qp + "\r\n=01FLAGS IMM\r\na=00b=\r\n=01c\r\n",
       {"@FLAGS IMM", "a b@c"}},
      {"base64 body",
       0,
       b64 + "\r\nAUZMQUdTIENSQVNIDQpudWwAaGVyZQ0K\r\n",  // "\1FLAGS CRASH\r\nnul\0here\r\n"
       {"@FLAGS CRASH", "nul here"}},
      {"header copy",
       1,
       "X-Note: \x01"
       "FLAGS DIR\r\nFrom: a@b\0c\r\n\r\nbody\r\n"s,
       {"X-Note: @FLAGS DIR", "From: a@b c"}},
      {"header fields",
       0,
       "From: Eve \x01 Smith <e\x01ve@example.com>\r\nSubject: =?us-ascii?Q?=01FLAGS=20=00x?=\r\n"
       "Date: 1 Dec 2026\x01 9:00:00\r\n\r\nbody\r\n",
       {"\x01REPLYADDR: e@ve@example.com", "@FROM: Eve @ Smith <e@ve@example.com>",
        "@DATE: 1 Dec 2026@ 9:00:00"}},
      {"date",
       0,
       "Date: Tue, 1 Dec 2026\0 9:00:00 +0000\r\n\r\nbody\r\n"s,
       {"@DATE: Tue, 1 Dec 2026  9:00:00 +0000", "body"}},
  };
  // Every case twice: line by line, then with MIME=Yes.
  for (size_t k = 0; k < 2 * cases.size(); ++k) {
    // The index runs over the six cases twice: 0 to 5 with MIME off, 6 to 11 with it on.
    const Case& c = cases[k % cases.size()];
    const bool mime = k >= cases.size();
    SCOPED_TRACE(c.name + (mime ? ", MIME=Yes" : ", MIME=No"));
    NodeDir caseDir;  // its settings start afresh
    // Set after the new NodeDir, which resets the settings; the gate and the netmail path are
    // given again for the same reason.
    MimeEnabled = mime;
    caseDir.MakeDir("netmail");
    SetGate("2:5020/1");
    NetmailPath = "netmail";
    user.FullInfo = c.fullInfo;
    caseDir.WriteFile("in.eml", c.message);
    ASSERT_TRUE(ConvertMessage("in.eml", user));
    StoredNetmail netmail = ReadNetmail(caseDir.Path() + "/netmail/2.msg");
    ASSERT_TRUE(netmail.Ok);
    const std::string& text = netmail.Text;
    EXPECT_EQ(text.size() - 1, text.find('\0')) << "a NUL ends the text, nowhere else";
    // The gateway's own kludge lines come first; after them no 0x01 at all.
    size_t start = 0;
    // Steps over the kludge lines at the top, each of which must be of a kind the gateway writes
    // itself. An injected one of another kind fails there, and one further down is caught by the
    // search after the loop.
    while (text.compare(start, 1, "\x01") == 0) {
      const size_t end = text.find("\r\n", start);
      const std::string kludge = text.substr(start + 1, end - start - 1);
      SCOPED_TRACE(kludge);
      EXPECT_TRUE(kludge.rfind("INTL ", 0) == 0 || kludge.rfind("MSGID: ", 0) == 0 ||
                  kludge.rfind("REPLYADDR: ", 0) == 0 || kludge == "REPLY-TO: UUCP");
      EXPECT_EQ(std::string::npos, kludge.find('\x01'));
      start = end + 2;
    }
    EXPECT_EQ(std::string::npos, text.find('\x01', start)) << text.substr(start);
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, text.find(line + "\r\n")) << line;
    const MsgHeader& h = netmail.Header;
    for (const std::string& field : {h.fromUserName, h.subject, h.DateTime})
      EXPECT_EQ(std::string::npos, field.find_first_of(std::string("\x01\0", 2))) << field;
    if (c.name == "header fields") {
      EXPECT_EQ("@FLAGS  x", h.subject);
      EXPECT_EQ("e@ve@example.com", h.fromUserName);
    }
  }
}

// The quote is never closed and there is no address, so the text after the quote serves as the
// name.
TEST_F(ConvertMessageTest, FromNameWhenThereIsNoAddress) {
  dir.WriteFile("in.eml", "From: \"Only A Name\r\n\r\nx\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_EQ("Only A Name", ReadNetmail(dir.Path() + "/netmail/2.msg").Header.fromUserName);
}

TEST_F(ConvertMessageTest, NumbersAfterTheTakenOnesInAnyLetterCase) {
  struct Case {
    int32_t start;
    std::vector<std::string> present;
    std::string want;
    int32_t after;
  };
  // The next number is one above the larger of MessageNumber and the highest number in the
  // directory: 41 and 42 give 43, 6 and 8 give 9. Leading zeros and letter case do not matter, and
  // readme.msg has no number. With nothing to start from, the first number is 2.
  const std::vector<Case> cases = {
      {41, {"42.MSG"}, "43.msg", 43},
      // Above the highest, never into a gap below it, where a tosser that keeps
      // a high-water mark would not look.
      {0, {"1.msg", "2.MSG", "4.msg"}, "5.msg", 5},
      {6, {"007.msg", "8.Msg", "readme.msg"}, "9.msg", 9},
      {0, {}, "2.msg", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    NodeDir caseDir;
    caseDir.MakeDir("netmail");
    NetmailPath = "netmail/";
    for (const std::string& name : c.present) caseDir.WriteFile("netmail/" + name, "x");
    MessageNumber = c.start;
    caseDir.WriteFile("in.eml", kMessage);
    ASSERT_TRUE(ConvertMessage("in.eml", user));
    EXPECT_TRUE(caseDir.Exists("netmail/" + c.want));
    EXPECT_EQ(c.after, MessageNumber);
    EXPECT_EQ(c.present.size() + 1, NetmailNames("netmail").size());
    for (const std::string& name : c.present) EXPECT_EQ("x", caseDir.ReadFile("netmail/" + name));
  }
}

TEST_F(ConvertMessageTest, CountsTheTranslatedTextOnly) {
  TXLT table{};
  for (int b = 0; b < 256; ++b)
    table.Inbound[b] = table.Outbound[b] = static_cast<unsigned char>(b);
  table.Inbound[0xE9] = 0x82;
  user.Table = &table;
  user.BytesIn = 1000;
  user.MsgsIn = 7;
  dir.WriteFile("in.eml", "From: a@b.example\r\n\r\ncaf\xE9\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  const std::string text =
      "@FROM: a@b.example <a@b.example>\r\n@TO: John "
      "Smith<john@example.org>\r\n\r\ncaf\x82\r\n\r\n";
  std::string netmail = ReadNetmail(dir.Path() + "/netmail/2.msg").Text;
  EXPECT_NE(std::string::npos, netmail.find("\r\n" + text + "---\r\n"));
  // The count takes in the text from the @FROM line to the empty line before the dashes and leaves
  // out the kludges, the dashes and the NUL. That is 79 bytes here, so 1000 becomes 1079.
  EXPECT_EQ(1000 + static_cast<int32_t>(text.size()), user.BytesIn);
  EXPECT_EQ(8, user.MsgsIn);
  EXPECT_TRUE(user.Changed);
}

// A missing message is no ERROR but a warning with one beep; it uses up no number and leaves the
// user unchanged.
TEST_F(ConvertMessageTest, MissingMessageBeepsAndWarns) {
  EXPECT_FALSE(ConvertMessage("nowhere.eml", user));
  EXPECT_EQ(1, console.Beeps);
  EXPECT_EQ(std::vector<std::string>{"WARNING: Could not find message nowhere.eml"}, LogLines());
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_FALSE(user.Changed);
  EXPECT_EQ(0, MessageNumber);
}

// Every read or write failure on the message, the work file or the netmail
// keeps the message, leaves no netmail behind and says what failed. The text
// goes straight into the netmail unless a step needs all of it first: a user
// with the full header copied goes through the work file.
TEST_F(ConvertMessageTest, FileFaultsKeepTheMessage) {
  // One fault and its log line. after is the number of such calls that succeed first, so the same
  // file can fail at its first write or further on. fullInfo sends the text through the work file,
  // without which a fault on KESTRO.$$$ would never strike.
  struct Case {
    FaultyFileApi::Operation op;
    std::string file;
    int32_t error;
    int after;
    std::string want;  // the start of the one ERROR line
    bool fullInfo = false;
  };
  // The cases share one directory, so the read faults have to stay at the top: a later case may
  // leave KESTRO.MID behind, and the check that it does not exist would then fail for them.
  const std::vector<Case> cases = {
      {FaultyFileApi::kRead, "in.eml", EIO, 0,
       "ERROR: Could not read message in.eml (Input/output error)"},
      {FaultyFileApi::kRead, "in.eml", EIO, 1,
       "ERROR: Could not read message in.eml (Input/output error)"},
      {FaultyFileApi::kOpen, "KESTRO.$$$", EACCES, 0,
       "ERROR: Could not create work file KESTRO.$$$ (Permission denied)", true},
      {FaultyFileApi::kWrite, "KESTRO.$$$", ENOSPC, 0,
       "ERROR: Could not write work file KESTRO.$$$ (No space left on device)", true},
      {FaultyFileApi::kRead, "KESTRO.$$$", EIO, 0,
       "ERROR: Could not read work file KESTRO.$$$ (Input/output error)", true},
      {FaultyFileApi::kWrite, "KESTRO.NM$", ENOSPC, 1,
       "ERROR: Could not write netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (No space left on device)",
       true},
      {FaultyFileApi::kOpen, "KESTRO.MI$", EROFS, 0,
       "ERROR: Could not reserve a MSGID in KESTRO.MID (Read-only file system)"},
      {FaultyFileApi::kOpen, "KESTRO.NM$", EROFS, 0,
       "ERROR: Could not create netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (Read-only file system)"},
      {FaultyFileApi::kWrite, "KESTRO.NM$", ENOSPC, 0,
       "ERROR: Could not write netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (No space left on device)"},
      {FaultyFileApi::kWrite, "KESTRO.NM$", ENOSPC, 2,
       "ERROR: Could not write netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (No space left on device)"},
      {FaultyFileApi::kWrite, "KESTRO.NM$", ENOSPC, 3,
       "ERROR: Could not write netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (No space left on device)"},
      {FaultyFileApi::kSync, "KESTRO.NM$", EIO, 0,
       "ERROR: Could not write netmail file " + JoinedPath("netmail", "KESTRO.NM$") +
           " (Input/output error)"},
      {FaultyFileApi::kRename, "2.msg", EIO, 0,
       "ERROR: Could not store netmail file " + JoinedPath("netmail", "2.msg") +
           " (Input/output error)"},
  };
  // A body of several blocks, so that a failure can strike in the middle.
  std::string message = kMessage;
  // Adds 259890 bytes, so that a fault which lets one, two or three calls through still finds a
  // later call to strike.
  for (int i = 0; i < 9000; ++i) message += "Line " + std::to_string(i) + " of a long message\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " after " + std::to_string(c.after));
    dir.WriteFile("in.eml", message);
    dir.WriteFile("KESTRO.LOG", "");
    user.Changed = false;
    user.MsgsIn = 0;
    user.FullInfo = c.fullInfo;
    {
      FaultyFileApi files;
      files.Fail(c.op, c.file, c.error, c.after);
      platform::ScopedFileApi use(files);
      EXPECT_FALSE(ConvertMessage("in.eml", user));
    }
    EXPECT_EQ(message, dir.ReadFile("in.eml"));
    // The read faults come first: a message that cannot be read never
    // reaches the point of reserving a MSGID for its netmail.
    if (c.file == "in.eml") {
      EXPECT_FALSE(dir.Exists("KESTRO.MID"));
    }
    EXPECT_TRUE(NetmailNames("netmail").empty());
    EXPECT_FALSE(dir.Exists("netmail/KESTRO.NM$"));
    EXPECT_FALSE(dir.Exists("KESTRO.$$$"));
    EXPECT_FALSE(user.Changed);
    EXPECT_EQ(0, user.MsgsIn);
    std::vector<std::string> log = LogLines();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(c.want, log[0].substr(0, c.want.size()));
    EXPECT_NE(std::string::npos, log[0].find("message in.eml kept"));
  }
  // Once the fault is gone the same message goes through; its text never
  // passes through the work file, which could not even be made.
  user.FullInfo = 0;
  MessageNumber = 0;
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kOpen, "KESTRO.$$$", EACCES);
  platform::ScopedFileApi use(files);
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_EQ(std::vector<std::string>{"2.msg"}, NetmailNames("netmail"));
  EXPECT_FALSE(dir.Exists("in.eml"));
}

// The text of a user with the header copied is translated in the work file.
TEST_F(ConvertMessageTest, TranslationFaultKeepsTheMessage) {
  TXLT table{};
  user.Table = &table;
  user.FullInfo = 1;
  dir.WriteFile("in.eml", kMessage);
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kWrite, "KESTRO.$$$", EIO, 1);  // the write-back of the translation
  platform::ScopedFileApi use(files);
  EXPECT_FALSE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(dir.Exists("in.eml"));
  EXPECT_TRUE(NetmailNames("netmail").empty());
  ASSERT_EQ(1u, LogLines().size());
  EXPECT_EQ("ERROR: Could not translate work file KESTRO.$$$ (Input/output error)",
            LogLines()[0].substr(0, 68));
}

TEST_F(ConvertMessageTest, MissingNetmailDirectoryIsOneClearError) {
  NetmailPath = "no/such/dir";
  dir.WriteFile("in.eml", kMessage);
  EXPECT_FALSE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(dir.Exists("in.eml"));
  EXPECT_EQ(std::vector<std::string>{"ERROR: Could not create netmail file " +
                                     JoinedPath("no/such/dir", "KESTRO.NM$") +
                                     " (No such file or directory); message in.eml kept"},
            LogLines());
}

TEST_F(ConvertMessageTest, NumberingGivesUpWhenNoNameCanBeHad) {
  dir.WriteFile("in.eml", kMessage);
  FaultyFileApi files;
  // Part of a path is enough to match, so each rename to a numbered name reports that the name
  // exists. The writer has to stop trying at some point, remove its temporary file and keep the
  // message.
  files.Fail(FaultyFileApi::kRename, ".msg", EEXIST);
  platform::ScopedFileApi use(files);
  EXPECT_FALSE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(dir.Exists("in.eml"));
  EXPECT_FALSE(dir.Exists("netmail/KESTRO.NM$"));
  EXPECT_EQ(std::vector<std::string>{"ERROR: No free netmail number in " +
                                     JoinedPath("netmail", "") + "; message in.eml kept"},
            LogLines());
}

TEST_F(ConvertMessageTest, ANumberTakenMeanwhileIsSkipped) {
  // Another program stores 1.msg between our listing and our rename.
  dir.WriteFile("in.eml", kMessage);
  FaultyFileApi files;
  // With the slash the fault fits 2.msg alone; 12.msg, say, would not match. The writer goes on to
  // 3, and MessageNumber follows.
  files.Fail(FaultyFileApi::kRename, "/2.msg", EEXIST);
  platform::ScopedFileApi use(files);
  EXPECT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_EQ(std::vector<std::string>{"3.msg"}, NetmailNames("netmail"));
  EXPECT_EQ(3, MessageNumber);
}

// The netmail is already stored when the deletion fails, so the conversion still counts as done
// and returns true; the message file left over gets only a warning.
TEST_F(ConvertMessageTest, AMessageThatCannotBeDeletedIsWarnedAbout) {
  dir.WriteFile("in.eml", kMessage);
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kRemove, "in.eml", EACCES);
  platform::ScopedFileApi use(files);
  EXPECT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_TRUE(dir.Exists("netmail/2.msg"));
  EXPECT_EQ(std::vector<std::string>{"WARNING: Could not delete POP message in.eml"}, LogLines());
}

TEST_F(ConvertMessageTest, ANameStoredMeanwhileIsNeverReplaced) {
  // The rename into place refuses an existing name, whatever the listing said.
  dir.WriteFile("netmail/KESTRO.NM$", "new");
  dir.WriteFile("netmail/5.msg", "theirs");
  int32_t error = 0;
  // Calls the file layer directly, without ConvertMessage, as the numbering relies on this
  // refusal: EEXIST is what makes it try the next number.
  EXPECT_FALSE(platform::Files().RenameNoReplace("netmail/KESTRO.NM$", "netmail/5.msg", error));
  EXPECT_EQ(EEXIST, error);
  EXPECT_EQ("theirs", dir.ReadFile("netmail/5.msg"));
}

// Whatever arrives, every message becomes exactly one well-formed netmail.
TEST_F(ConvertMessageTest, BinaryJunkAndHostileHeadersStillGiveOneNetmailEach) {
  std::mt19937 random(7);
  // Fragments that steer the junk into header, encoded word and MIME parsing, which random bytes
  // alone would seldom reach. The NUL is given as a string of length one, since a plain literal of
  // it would make an empty string.
  const std::vector<std::string> pieces = {"From:",
                                           "Reply-To:",
                                           "Subject: =?",
                                           "?=",
                                           "=?x?B?",
                                           "=?utf-8?Q?=",
                                           "Date:",
                                           ",",
                                           "(",
                                           ")",
                                           "\"",
                                           "<",
                                           ">",
                                           "=",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           " ",
                                           "Content-Transfer-Encoding: base64\r\n",
                                           "Content-Transfer-Encoding: quoted-printable\r\n",
                                           std::string(1, '\0'),
                                           "\x1A",
                                           "\xFF"};
  const int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    std::string message;
    // The first 50 messages aim at less than 3000 bytes, the last 10 at anything below 300000. A
    // size of 0 is possible and gives an empty message.
    const size_t size = random() % (i < 50 ? 3000 : 300000);
    while (message.size() < size) {
      if (random() % 3 == 0) {
        message += pieces[random() % pieces.size()];
      } else {
        message += static_cast<char>(random() % 256);
      }
    }
    // Alternates between copying the full header, which goes through the work file, and the direct
    // way.
    user.FullInfo = static_cast<uint8_t>(i % 2);
    dir.WriteFile("junk.eml", message);
    SCOPED_TRACE(i);
    ASSERT_TRUE(ConvertMessage("junk.eml", user));
    EXPECT_FALSE(dir.Exists("junk.eml"));
  }
  std::vector<std::string> names = NetmailNames("netmail");
  ASSERT_EQ(static_cast<size_t>(kMessages), names.size());
  for (const std::string& name : names) {
    StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + name);
    ASSERT_TRUE(netmail.Ok);
    EXPECT_EQ(0x0180, netmail.Header.Attribute);
    EXPECT_EQ(0u, netmail.Text.find("\x01INTL "));
    EXPECT_EQ(std::string("---\r\n\0", 6), netmail.Text.substr(netmail.Text.size() - 6));
  }
}

}  // namespace

// A user with a Charset gets the text in that set, from the charset the
// message declares (or, without one, from UTF-8 when it is valid UTF-8, else
// Latin-1), and a CHRS kludge instead of the table's bytes.
TEST_F(ConvertMessageTest, TextOfAUserWithACharsetComesFromTheDeclaredCharset) {
  // "Привет «мир» — Нет" in CP866; « » and the dash have close forms only.
  const std::string kCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2 \"\xAC\xA8\xE0\" - \x8D\xA5\xE2";
  const std::string kUtf8 = "Привет «мир» — Нет";
  // "Привет мир, Нет" in KOI8-R and CP866.
  const std::string kKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2, \xEE\xC5\xD4";
  const std::string kKoi8InCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2 \xAC\xA8\xE0, \x8D\xA5\xE2";
  struct Case {
    std::string name;
    std::string headers;  // the header lines after From and Subject
    std::string body;
    std::string want;  // the body text as the netmail has it
  };
  // In the third case the base64 text decodes to CF F0 E8 E2 E5 F2, the first word in
  // windows-1251. Letters that CP866 lacks lose their accents, as in cafe naive. An invalid byte
  // becomes a question mark and the text after it is still converted: FF gives ?, and D0 9D gives
  // 8D.
  const std::vector<Case> cases = {
      {"utf-8, 8bit", "Content-Type: text/plain; charset=\"utf-8\"\r\n", kUtf8 + "\r\n", kCp866},
      {"koi8-r, quoted-printable, folded",
       "Content-Type: text/plain;\r\n charset=KOI8-R\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n",
       "=F0=D2=C9=D7=C5=D4 =CD=C9=D2, =EE=C5=D4\r\n", kKoi8InCp866},
      {"windows-1251, base64",
       "Content-Type: text/plain; charset=windows-1251\r\nContent-Transfer-Encoding: base64\r\n",
       "z/Do4uXy\r\n", "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"undeclared UTF-8", "", kUtf8 + "\r\n", kCp866},
      {"unknown charset, UTF-8", "Content-Type: text/plain; charset=x-nonsense\r\n", kUtf8 + "\r\n",
       kCp866},
      {"undeclared Latin-1", "", "caf\xE9 na\xEFve\r\n", "cafe naive"},
      {"KOI8-R declared", "Content-Type: text/plain; charset=koi8-r\r\n", kKoi8 + "\r\n",
       kKoi8InCp866},
      {"invalid UTF-8 declared", "Content-Type: text/plain; charset=utf-8\r\n",
       "a\xFF"
       "b \xD0\x9D\r\n",
       "a?b \x8D"},
  };
  const charset::FidoCharset* cp866 = charset::FindFidoCharset("CP866");
  ASSERT_NE(nullptr, cp866);
  user.Charset = cp866;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("in.eml",
                  "From: Jane <jane@example.net>\r\n"
                  "Subject: =?utf-8?B?0KLQtdC80LA=?= \xD0\xB8 =?koi8-r?Q?=F4=C5=CD=C1?=\r\n" +
                      c.headers + "\r\n" + c.body);
    ASSERT_TRUE(ConvertMessage("in.eml", user));
    // Netmails of earlier cases stay in the directory, so the last name is taken as the newest.
    // The eight cases give 2.msg to 9.msg, where order by text and by number agree.
    const std::vector<std::string> names = NetmailNames("netmail");
    ASSERT_FALSE(names.empty());
    StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + names.back());
    // "Тема" from UTF-8 and "Тема" from KOI8-R: encoded words, each from its set;
    // the bare UTF-8 "и" between them stays as written.
    EXPECT_EQ("\x92\xA5\xAC\xA0 \xD0\xB8 \x92\xA5\xAC\xA0", netmail.Header.subject);
    EXPECT_NE(std::string::npos, netmail.Text.find("\r\n\x01"
                                                   "CHRS: CP866 2\r\n"));
    EXPECT_NE(std::string::npos,
              netmail.Text.find("@TO: John Smith<john@example.org>\r\n\r\n" + c.want))
        << netmail.Text;
  }
}

// Here no encoded word is present, and the raw UTF-8 of the subject is converted as a whole, while
// the raw bytes between encoded words in the test above are left as they are. D0 A2 becomes 92, D0
// B5 becomes A5, D0 BC becomes AC and D0 B0 becomes A0.
TEST_F(ConvertMessageTest, BareEightBitSubjectOfAUserWithACharset) {
  user.Charset = charset::FindFidoCharset("CP866");
  dir.WriteFile(
      "in.eml",
      "From: Jane <jane@example.net>\r\nSubject: \xD0\xA2\xD0\xB5\xD0\xBC\xD0\xB0\r\n\r\nx\r\n");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + NetmailNames("netmail").back());
  EXPECT_EQ("\x92\xA5\xAC\xA0", netmail.Header.subject);
}
