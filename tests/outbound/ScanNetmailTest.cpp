/*
 * Runs the netmail scan in a scratch directory and checks which messages it sends, which it leaves
 * and what becomes of the files. A test registers users, writes .msg files, starts the scan and
 * then looks at the captured deliveries, the log, the console and the directory. A delivered
 * netmail is deleted and added to its sender's counters, a refused one stays byte for byte, and
 * one that cannot be deleted gets the Sent bit so that later scans pass over it. Disk errors come
 * from a file API swapped in for one block; checks after that block use the normal one again.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/JoinedPath.h"
#include "support/OutboundFixture.h"
#include "util/TDosStream.h"

namespace {

using ScanNetmailTest = OutboundTest;

// MessageNumber ends as the highest number among the names, compared as numbers: 10 beats 3, and
// the extension matches in either case. A name counts when it is digits alone and above zero, so
// "0" and "1a" are out.
TEST_F(ScanNetmailTest, RaisesMessageNumberAndOpensOnlyNumberedFiles) {
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  WriteNetmail("3.msg", OutboundHeader("John Doe", "someone else"), "text");
  WriteNetmail("10.MSG", OutboundHeader("John Doe", "someone else"), "text");
  // Not numbered: left alone even though they are addressed to the gateway.
  WriteNetmail("readme.msg", OutboundHeader("John Doe", "a@b.example"), "text");
  WriteNetmail("0.msg", OutboundHeader("John Doe", "a@b.example"), "text");
  WriteNetmail("1a.msg", OutboundHeader("John Doe", "a@b.example"), "text");
  dir.WriteFile("netmail/7.pkt", "not a message");
  ScanNetmail();
  EXPECT_EQ(10, MessageNumber);
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(JoinedPath("netmail", ""), NetmailPath);
  EXPECT_TRUE(dir.Exists("netmail/readme.msg"));
  EXPECT_EQ("", Log());
}

// The carriage return lets each progress figure overwrite the last one. Two files without a number
// print "1" twice, because the figure moves on only after a numbered name.
TEST_F(ScanNetmailTest, CounterGrowsOnlyForNumberedFiles) {
  WriteNetmail("abc.msg", OutboundHeader("x", "y"), "");
  WriteNetmail("readme.MSG", OutboundHeader("x", "y"), "");
  ScanNetmail();
  EXPECT_EQ("\r1  \r1  ", console.Text);
}

TEST_F(ScanNetmailTest, MissingDirectoryDoesNothing) {
  NetmailPath = "no-such-dir";
  ScanNetmail();
  EXPECT_EQ("", console.Text);
  EXPECT_EQ(0, MessageNumber);
}

// A netmail is taken when its recipient is exactly "UUCP" in any case or contains an "@", and the
// Sent bit is not set. A leading blank or an added word breaks the match with "UUCP".
TEST_F(ScanNetmailTest, TakesOnlyMessagesForTheGateway) {
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  struct Case {
    std::string to;
    uint16_t attribute;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"UUCP", 0, true},
      {"uucp", 0, true},
      {"Uucp", 0, true},
      {"UUCP gate", 0, false},
      {" UUCP", 0, false},
      {"friend@example.net", 0, true},
      {"friend@example.net", kAttrSent, false},
      {"UUCP", kAttrSent, false},
      {"John Smith", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("to \"" + c.to + "\", attribute " + std::to_string(c.attribute));
    deliveries.clear();
    const std::string logBefore = Log();
    // A netmail to "UUCP" names no Internet address in its header, so its text has to bring one in
    // a TO: line.
    const std::string text =
        c.to == "UUCP" || c.to == "uucp" || c.to == "Uucp" ? "TO: friend@example.net\r" : "Hi\r";
    const std::string bytes =
        NetmailBytes(OutboundHeader("John Doe", c.to, "S", c.attribute), text);
    // The same name is written anew for each case, so a file left by an untaken case cannot affect
    // the next one.
    dir.WriteFile("netmail/5.msg", bytes);
    ScanNetmail();
    EXPECT_EQ(c.taken ? 1u : 0u, deliveries.size());
    EXPECT_EQ(!c.taken, dir.Exists("netmail/5.msg"));
    if (!c.taken) {
      EXPECT_EQ(bytes, dir.ReadFile("netmail/5.msg")) << "the file is not changed";
      EXPECT_EQ(logBefore, Log()) << "nothing is logged";
    }
  }
}

// A sender matches by e-mail address alone, or by name together with the full Fido address. Both
// ignore case, but blanks in a name count. Kludges can correct the zone and point of the header's
// address before the comparison, which decides several cases here.
TEST_F(ScanNetmailTest, FindsTheSenderByAddressOrByNameAndFidoAddress) {
  AddUser("Point Five", {2, 5020, 100, 5}, "five@example.org");
  AddUser("Twin", {2, 5020, 200, 0}, "twin200@example.org");
  AddUser("Twin", {2, 5020, 100, 0}, "twin100@example.org");
  AddUser("First", {1, 1, 1, 0}, "same@example.org");
  AddUser("Second", {1, 1, 2, 0}, "same@example.org");
  AddUser("Zoned", {3, 5020, 100, 0}, "zoned@example.org");
  struct Case {
    std::string name;
    std::string from;
    uint16_t origPoint;
    std::string text;
    std::string want;  // the sender's e-mail, "" when nobody matches
  };
  // With the CR after these 260 bytes the kludge starts at offset 261, outside the first 248 bytes
  // that are searched, so the point stays 0 and Point Five is not found.
  const std::string far(260, 'x');
  // The "\x01" before FMPT is a literal of its own because a hex escape takes in every hex digit
  // that follows: "\x01F" would be one character. INTL and MSGID start with letters that are not
  // hex digits and need no split.
  const std::vector<Case> cases = {
      {"address in other case", "FIVE@Example.ORG", 0, "", "five@example.org"},
      {"first of two with the address", "same@example.org", 0, "", "same@example.org"},
      {"name and address", "Point Five", 5, "", "five@example.org"},
      {"name in other case", "POINT FIVE", 5, "", "five@example.org"},
      {"point missing", "Point Five", 0, "", ""},
      {"blanks count", "Point  Five", 5, "", ""},
      {"FMPT gives the point", "Point Five", 0,
       "\x01"
       "FMPT 5\r",
       "five@example.org"},
      {"MSGID gives the point", "Point Five", 0, "\x01MSGID: 2:5020/100.5 1234abcd\r",
       "five@example.org"},
      {"MSGID ignored with INTL", "Point Five", 0,
       "\x01INTL 2:5020/1 2:5020/100\r\x01MSGID: 2:5020/100.5 1234abcd\r", ""},
      {"FMPT beyond 248 bytes", "Point Five", 0,
       far + "\r\x01"
             "FMPT 5\r",
       ""},
      {"non-numeric FMPT", "Point Five", 5,
       "\x01"
       "FMPT five\r",
       ""},
      {"the twin at the origin address", "Twin", 0, "", "twin100@example.org"},
      {"INTL zone", "Zoned", 0, "\x01INTL 2:5020/1 3:5020/100\r", "zoned@example.org"},
      {"INTL without zone", "Zoned", 0, "\x01INTL 2:5020/1 5020/100\r", ""},
      {"MSGID zone", "Zoned", 0, "\x01MSGID: 3:5020/100 1234abcd\r", "zoned@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    Gate(OutboundHeader(c.from, "friend@example.net", "S", 0, c.origPoint), c.text + "Hi\r");
    if (c.want.empty()) {
      EXPECT_TRUE(deliveries.empty());
      EXPECT_TRUE(dir.Exists("netmail/1.msg"));
    } else {
      ASSERT_EQ(1u, deliveries.size());
      EXPECT_EQ(c.want, deliveries[0].From);
    }
  }
}

// ReadOriginKludges changes the address passed in and puts the stream back where it was, so that
// the text can then be read from its start. INTL supplies just the zone, from its second address:
// "4:5/6.9" turns 2:5020/100.7 into 4:5020/100.7. MSGID supplies zone and point, and a missing
// point there means 0. An FMPT value that is not a number also gives 0, while an FMPT without a
// value changes nothing.
TEST_F(ScanNetmailTest, ReadOriginKludgesKeepsThePosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "2:5020/100.7"},
      {"\x01INTL 1:2/3 4:5/6\r", "4:5020/100.7"},
      {"\x01INTL 1:2/3 4:5/6.9\r\x01"
       "FMPT 3\r",
       "4:5020/100.3"},
      {"\x01INTL 1:2/3\r", "2:5020/100.7"},
      {"\x01MSGID: 4:5/6 abcd\r", "4:5020/100.0"},
      {"\x01MSGID: 4:5/6.8 abcd\r", "4:5020/100.8"},
      {"\x01MSGID: garbage:x abcd\r", "2:5020/100.7"},
      {"\x01"
       "FMPT 12\r",
       "2:5020/100.12"},
      {"\x01"
       "FMPT\r",
       "2:5020/100.7"},
      {"\x01"
       "FMPT 1x\r",
       "2:5020/100.0"},
      {"\x01"
       "FMPT 4",
       "2:5020/100.4"},                        // the window ends the value
      {"INTL 1:2/3 4:5/6\r", "2:5020/100.7"},  // no control-A: no kludge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.WriteFile("k.msg", NetmailBytes(OutboundHeader("a", "b"), c.text));
    OutMessage message;
    message.NetmailFile = std::make_unique<TDosStream>("k.msg", ModeRead);
    message.NetmailFile->Seek(kMsgHeaderSize);
    // Point 7 occurs in no kludge below, so a result ending in ".7" shows that the point was left
    // alone.
    FidoAddress address{2, 5020, 100, 7};
    ReadOriginKludges(message, address);
    EXPECT_EQ(c.want, std::to_string(address.Zone) + ":" + std::to_string(address.Net) + "/" +
                          std::to_string(address.Node) + "." + std::to_string(address.Point));
    EXPECT_EQ(kMsgHeaderSize, message.NetmailFile->GetPosition());
  }
}

// The address in the report includes the point from the header. The console gets the line twice,
// the first time straight after the progress figure, and without bouncing the netmail is not
// marked.
TEST_F(ScanNetmailTest, UnknownSenderIsReportedAndKept) {
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const std::string bytes =
      NetmailBytes(OutboundHeader("Jane Roe", "friend@example.net", "S", 0, 3), "Hi\r");
  dir.WriteFile("netmail/8.msg", bytes);
  ScanNetmail();
  const std::string line = "Jane Roe (2:5020/100.3) is not defined in the config";
  EXPECT_EQ("\r1  " + line + "\n" + line + "\n", console.Text);
  EXPECT_NE(std::string::npos, Log().find("  " + line + "\r\n"));
  EXPECT_EQ(bytes, dir.ReadFile("netmail/8.msg"));
  EXPECT_TRUE(deliveries.empty());
  EXPECT_FALSE(UserList[0]->Changed);
}

// With Bounce=Yes a netmail is marked only once its notice is stored: a
// notice that cannot be written leaves the netmail as it was for the next run.
TEST_F(ScanNetmailTest, NetmailIsMarkedOnlyOnceItsNoticeIsStored) {
  BounceEnabled = true;
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const std::string bytes =
      NetmailBytes(OutboundHeader("Jane Roe", "friend@example.net", "S", 0, 3), "Hi\r");
  dir.WriteFile("netmail/8.msg", bytes);
  {
    // The first scan cannot open the notice's work file. The netmail must then stay unmarked and
    // no half-made .msg may be left, or the sender would never learn of the failure.
    FaultyFileApi disk;
    disk.Fail(FaultyFileApi::kOpen, "KESTRO.NM$", ENOSPC);
    platform::ScopedFileApi use(disk);
    ScanNetmail();
  }
  EXPECT_EQ(bytes, dir.ReadFile("netmail/8.msg"));
  EXPECT_EQ(std::vector<std::string>{"8.msg"}, platform::Files().List("netmail/", ".msg"));
  EXPECT_NE(std::string::npos, Log().find("ERROR: The notice for the undeliverable netmail " +
                                          JoinedPath("netmail", "8.msg") +
                                          " could not be written, the netmail is kept as it is"))
      << Log();

  // With the disk working again the same netmail is picked up once more. The directory then holds
  // two messages, the marked original and the notice.
  ScanNetmail();
  const std::string stored = dir.ReadFile("netmail/8.msg");
  ASSERT_EQ(bytes.size(), stored.size());
  // The cast keeps a byte above 127 from turning negative. The low byte is enough for the Sent
  // bit.
  EXPECT_EQ(kAttrSent, static_cast<unsigned char>(stored[kMsgAttributeOffset]) & kAttrSent);
  EXPECT_EQ(2u, platform::Files().List("netmail/", ".msg").size());
}

// The counted size is the file size less 192, not less the 190 bytes of the header: 190 + 809 + 1
// for the NUL makes 1000, and 1000 - 192 = 808. The user's earlier 5 bytes and 2 messages show
// that the counters are added to, not replaced.
TEST_F(ScanNetmailTest, DeliveryCountsTheTextAndDeletesTheNetmail) {
  TUser& user = AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  user.BytesOut = 5;
  user.MsgsOut = 2;
  // A file of 1000 bytes counts as 808 bytes of text.
  WriteNetmail("4.msg", OutboundHeader("John Doe", "friend@example.net"), std::string(809, 'a'));
  ASSERT_EQ(1000u, dir.ReadFile("netmail/4.msg").size());
  ScanNetmail();
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ("smtp.test", deliveries[0].Server);
  EXPECT_EQ("john@example.org", deliveries[0].From);
  EXPECT_EQ("friend@example.net\r\n", deliveries[0].Recipients);
  EXPECT_EQ(5 + 808, user.BytesOut);
  EXPECT_EQ(3, user.MsgsOut);
  EXPECT_TRUE(user.Changed);
  EXPECT_FALSE(dir.Exists("netmail/4.msg"));
  EXPECT_NE(std::string::npos,
            Log().find("Sending message from john@example.org to friend@example.net\r\n"));
  // The work files of a delivery must be gone afterwards.
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.$$$"));
}

// The Message-IDs of a pass come from one counter, reserved in growing
// blocks: not a synced KESTRO.MID per netmail.
TEST_F(ScanNetmailTest, APassReservesItsMessageIdsInBlocks) {
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  for (int i = 1; i <= 12; ++i)
    WriteNetmail(std::to_string(i) + ".msg", OutboundHeader("John Doe", "friend@example.net"),
                 "text");
  // No failure is set here; the replacement API serves to count the syncs. Three blocks would
  // cover just 1 + 2 + 4 = 7 serials, so the twelve netmails need a fourth.
  FaultyFileApi disk;
  {
    platform::ScopedFileApi use(disk);
    ScanNetmail();
  }
  ASSERT_EQ(12u, deliveries.size());
  std::set<std::string> ids;
  for (const Delivered& d : deliveries) ids.insert(d.MessageId);
  EXPECT_EQ(12u, ids.size());
  // Blocks of 1, 2, 4 and 8 serials cover the 12.
  EXPECT_EQ(4, disk.Syncs);
}

// A netmail that went out but stays in the directory must not go out again on
// every run: it is marked Sent, which the scan passes over.
TEST_F(ScanNetmailTest, UndeletableNetmailIsMarkedSentAndGoesOnce) {
  struct Case {
    std::string name;
    bool markFails;
    std::vector<std::string> logged;
  };
  const std::string path = JoinedPath("netmail", "4.msg");
  const std::vector<Case> cases = {
      {"marked", false, {"  ERROR: cannot delete " + path + ": Permission denied\r\n"}},
      {"cannot be marked either",
       true,
       {"  ERROR: cannot delete " + path + ": Permission denied\r\n",
        "  ERROR: cannot mark " + path + " as sent: Read-only file system\r\n"}},
  };
  TUser& user = AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  // Two other bits are set so that the test can tell adding the Sent bit from overwriting the
  // whole attribute word.
  const uint16_t attribute = kAttrKillSent | kAttrReturnReceiptRequest;
  const std::string bytes =
      NetmailBytes(OutboundHeader("John Doe", "friend@example.net", "S", attribute), "Hi\r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    user.MsgsOut = 0;
    // The log is emptied for each case, otherwise the delete error of the first case would satisfy
    // the search in the second.
    dir.WriteFile("KESTRO.LOG", "");
    dir.WriteFile("netmail/4.msg", bytes);
    FaultyFileApi disk;
    disk.Fail(FaultyFileApi::kRemove, "netmail/4.msg", EACCES);
    // The scan's own open passes; the one that would change the header not.
    if (c.markFails) disk.Fail(FaultyFileApi::kOpen, "netmail/4.msg", EROFS, 1);
    {
      platform::ScopedFileApi use(disk);
      ScanNetmail();
    }
    ASSERT_EQ(1u, deliveries.size());
    EXPECT_EQ(1, user.MsgsOut);
    for (const std::string& line : c.logged)
      EXPECT_NE(std::string::npos, Log().find(line)) << Log();
    if (c.markFails) {
      EXPECT_EQ(bytes, dir.ReadFile("netmail/4.msg"));
      // Without the Sent bit the file still looks unsent, so the check of a second run applies to
      // the marked case alone.
      continue;
    }
    std::string want = bytes;
    // The attribute word lies at offsets 186 and 187, low byte first.
    want[186] = static_cast<char>((attribute | kAttrSent) & 0xFF);
    want[187] = static_cast<char>((attribute | kAttrSent) >> 8);
    EXPECT_EQ(want, dir.ReadFile("netmail/4.msg")) << "only the Sent bit changed";
    // The disk no longer refuses the delete here, so it is the Sent bit alone that keeps the
    // netmail from going out again.
    ScanNetmail();
    EXPECT_EQ(1u, deliveries.size()) << "the next run sends nothing";
    EXPECT_EQ(1, user.MsgsOut);
  }
}

// Sent netmails are removed while the next ones go out; those that cannot be
// removed are each reported and marked, the last one's before the pass ends.
TEST_F(ScanNetmailTest, SentNetmailsThatCannotBeRemovedAreMarkedWhereverTheyCome) {
  TUser& user = AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const std::string bytes =
      NetmailBytes(OutboundHeader("John Doe", "friend@example.net", "S", kAttrKillSent), "Hi\r");
  for (int i = 2; i <= 9; ++i) dir.WriteFile("netmail/" + std::to_string(i) + ".msg", bytes);
  // One failure falls in the middle of the pass and one on its last netmail. The last has no later
  // netmail during which its removal could be noticed, so the scan must wait for it before
  // returning.
  const std::vector<std::string> stuck = {"3.msg", "9.msg"};
  FaultyFileApi disk;
  for (const std::string& name : stuck)
    disk.Fail(FaultyFileApi::kRemove, "netmail/" + name, EACCES);
  {
    platform::ScopedFileApi use(disk);
    ScanNetmail();
  }
  EXPECT_EQ(8u, deliveries.size());
  EXPECT_EQ(8, user.MsgsOut);
  EXPECT_EQ(stuck, NetmailNames("netmail"));
  for (const std::string& name : stuck) {
    const std::string path = JoinedPath("netmail", name);
    EXPECT_NE(std::string::npos,
              Log().find("  ERROR: cannot delete " + path + ": Permission denied\r\n"))
        << Log();
    // The mark is added to the Kill/Sent bit that was already there.
    EXPECT_EQ(kAttrKillSent | kAttrSent, ReadNetmail("netmail/" + name).Header.Attribute) << name;
  }
  ScanNetmail();
  EXPECT_EQ(8u, deliveries.size()) << "the next run sends nothing";
}

// The refused attempt is still recorded, hence one delivery. The counters and the Changed flag
// move only after acceptance, while the work file is removed either way.
TEST_F(ScanNetmailTest, RefusedDeliveryKeepsTheNetmailAndTheCounters) {
  TUser& user = AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  accept = false;
  const std::string bytes = NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "Hi\r");
  dir.WriteFile("netmail/4.msg", bytes);
  ScanNetmail();
  EXPECT_EQ(1u, deliveries.size());
  EXPECT_EQ(bytes, dir.ReadFile("netmail/4.msg"));
  EXPECT_EQ(0, user.BytesOut);
  EXPECT_EQ(0, user.MsgsOut);
  EXPECT_FALSE(user.Changed);
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
}

// A short header, a directory and a file in use are passed over without a log line. The first file
// has 189 bytes, one less than a whole header.
TEST_F(ScanNetmailTest, SkipsWhatCannotBeRead) {
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const std::string whole = NetmailBytes(OutboundHeader("John Doe", "friend@example.net"), "Hi\r");
  dir.WriteFile("netmail/1.msg", whole.substr(0, 189));  // header cut short
  dir.MakeDir("netmail/2.msg");                          // a directory named like a message
  dir.WriteFile("netmail/3.msg", whole);
  {
    // The open stream keeps the scan from opening the file. It has to be closed before the test
    // reads the file back, hence the inner block.
    TDosStream held("netmail/3.msg", ModeRead);  // another program holds it
    ScanNetmail();
  }
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ("", Log());
  // The number comes from the name alone, so the unreadable 3.msg still raises it.
  EXPECT_EQ(3, MessageNumber);
  EXPECT_EQ(whole, dir.ReadFile("netmail/3.msg"));
}

// A bare header has 190 bytes, and 190 - 192 would be -2. The size is held at 0, yet the message
// itself is counted.
TEST_F(ScanNetmailTest, HeaderOnlyFileCountsNoNegativeSize) {
  TUser& user = AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const auto header = OutboundHeader("John Doe", "friend@example.net").ToBytes();
  dir.WriteFile("netmail/6.msg", std::string(header.begin(), header.end()));
  ScanNetmail();
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ(0, user.BytesOut);
  EXPECT_EQ(1, user.MsgsOut);
}

TEST_F(ScanNetmailTest, ReadsFullWidthNameFields) {
  // A recipient field of 36 bytes without NUL is read as its first 35.
  const std::string address = std::string(24, 'a') + "@example.net";  // 36 characters
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  auto bytes = OutboundHeader("John Doe", "").ToBytes();
  // The recipient field starts at offset 36, after the sender's 36 bytes. Copying exactly 36
  // characters leaves no terminating NUL in it.
  std::memcpy(bytes.data() + 36, address.data(), 36);
  std::string file(bytes.begin(), bytes.end());
  // The NUL is added as a character because one at the end of a string literal would not be
  // appended.
  dir.WriteFile("netmail/2.msg", file + "Hi\r" + '\0');
  ScanNetmail();
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ(address.substr(0, 35) + "\r\n", deliveries[0].Recipients);
}

}  // namespace
