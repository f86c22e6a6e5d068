// The mailbox half of a ScanMode run, as a sysop sees it: the built kestro in a
// node directory, mail waiting in the users' mailboxes, netmail read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace fs = std::filesystem;

namespace {

// Where the libpython3.11-testsuite package puts its sample mails.
// RealWorldSampleMessagesAllArrive is skipped when this directory is absent, so the suite doesn't
// depend on the package.
const char* const kSampleMailDir = "/usr/lib/python3.11/test/test_email/data";

// Builds a whole KESTRO.INI, and the order of the pieces carries meaning. `extraGeneral` and the
// leading "Users=" line of `users` still belong to [General]; the first "[User n]" header ends
// that section. Callers therefore pass UsersKey() before any User(), and each piece ends with CR
// LF so that the next one starts on a line of its own.
std::string Ini(const std::string& users, const std::string& extraGeneral = "",
                const std::string& xlt = "[XLT]\r\nCount=0\r\n",
                const std::string& smtp = "127.0.0.1") {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=" + smtp + "\r\n" +
         extraGeneral + users + xlt;
}

// `extra` is appended last so that its keys fall into this user's own section. It needs a CR LF
// after each key, as in "Full Info=1\r\nMsgs In=5\r\n", or the following section header would be
// glued to its last line.
std::string User(int n, const std::string& name, const std::string& address,
                 const std::string& email, const std::string& home, const std::string& extra = "") {
  return "[User " + std::to_string(n) + "]\r\nName=" + name + "\r\nAddress=" + address +
         "\r\neMail=" + email + "\r\nHome=" + home + "\r\n" + extra;
}

// Has no section header of its own, so it works only directly behind the [General] keys. The count
// has to match the number of User() sections that follow.
std::string UsersKey(int count) {
  return "Users=" + std::to_string(count) + "\r\n";
}

// Covers the plain route with two users: three mails in two mailboxes become three netmails, the
// mail files are removed, the indexes emptied and the counters in KESTRO.INI advanced. John's
// address is short ("100.3") and is completed from the gateway's own 2:5020/1; Jane's is written
// in full.
TEST(InboundScan, MailboxesBecomeNetmailForTheirUsers) {
  NodeDir dir;
  dir.MakeDir("netmail");
  // John's Home has no trailing slash and Jane's has one, and both must lead to the same kind of
  // mailbox path. Jane also starts with counters already set, which shows that a run adds to them
  // instead of starting again.
  dir.WriteFile("KESTRO.INI",
                Ini(UsersKey(2) + User(1, "John Smith", "100.3", "john@example.org", "home/john") +
                    User(2, "Jane Roe", "2:5020/200", "jane@example.org", "home/jane/",
                         "Full Info=1\r\nMsgs In=5\r\nBytes In=1000\r\n")));
  const std::string first =
      "From: \"Alice\" <alice@example.com>\r\n"
      "Subject: Lunch\r\n"
      "Date: Tue, 15 Dec 2026 11:00:00 +0100\r\n"
      "\r\n"
      "Shall we?\r\n";
  // This mail has no Date, and its Reply-To differs from its From in both name and address. The
  // checks on 3.msg depend on exactly that.
  const std::string second =
      "From: bob@example.com (Bob)\r\n"
      "Reply-To: Bob Lists <lists@example.com>\r\n"
      "Subject: Report\r\n"
      "\r\n"
      "Numbers attached.\r\n";
  const std::string third =
      "From: carol@example.com\r\nSubject: For Jane\r\nDate: 1 Dec 2026 9:05:07 -0500\r\n\r\nHi "
      "Jane\r\n";
  dir.WriteFile("home/john/1.eml", first);
  dir.WriteFile("home/john/2.eml", second);
  dir.WriteFile("home/jane/x.eml", third);
  // The index lists its mails by paths relative to the node directory, not to the mailbox, so each
  // entry repeats the Home part.
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/1.eml", "home/john/2.eml"}));
  dir.WriteFile("home/jane/mailbox.idx", MailboxIndex({"home/jane/x.eml"}));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("Scanning Mail Boxes...\n"));
  EXPECT_NE(std::string::npos, run.Output.find("2 new messages for John Smith, 100.3"));
  EXPECT_NE(std::string::npos, run.Output.find("1 new messages for Jane Roe, 2:5020/200"));
  EXPECT_EQ(std::string::npos, run.Output.find("ERROR"));

  // Numbering starts at 2.msg even in an empty directory, since 1.msg is left to the tosser. The
  // path is relative, so the test process must be working in the node directory. This has to be an
  // ASSERT, because the reads below open these files by name.
  ASSERT_EQ((std::vector<std::string>{"2.msg", "3.msg", "4.msg"}), NetmailNames("netmail"));
  for (const char* file : {"home/john/1.eml", "home/john/2.eml", "home/jane/x.eml"}) {
    EXPECT_FALSE(dir.Exists(file)) << file;
  }
  // John's index listed two mails and Jane's one, yet both end at the same 12 bytes: what stays is
  // the index without entries.
  EXPECT_EQ(12u, dir.ReadFile("home/john/mailbox.idx").size());
  EXPECT_EQ(12u, dir.ReadFile("home/jane/mailbox.idx").size());

  StoredNetmail one = ReadNetmail(dir.Path() + "/netmail/2.msg");
  EXPECT_EQ("alice@example.com", one.Header.fromUserName);
  EXPECT_EQ("John Smith", one.Header.toUserName);
  EXPECT_EQ("Lunch", one.Header.subject);
  // The stored time is the sender's own clock reading. The zone +0100 is not applied, so 11:00:00
  // stays 11:00:00.
  EXPECT_EQ("15 Dec 26  11:00:00", one.Header.DateTime);
  // 0x0180 is 0x0100 (Local) plus 0x0080 (KillSent): the netmail originates at this node, and a
  // tosser may delete it once it is sent.
  EXPECT_EQ(0x0180, one.Header.Attribute);
  EXPECT_EQ(3, one.Header.destPoint);
  EXPECT_EQ(100, one.Header.destNode);
  EXPECT_EQ(1, one.Header.origNode);
  const std::string oneText =
      "@FROM: Alice <alice@example.com>\r\n"
      "@DATE: Tue, 15 Dec 2026 11:00:00 +0100\r\n"
      "@TO: John Smith<john@example.org>\r\n"
      "\r\n"
      "Shall we?\r\n"
      "\r\n";
  // INTL must open the text, with MSGID right behind it. The expected string stops after the MSGID
  // address because the serial that follows differs from run to run.
  ASSERT_EQ(0u, one.Text.find("\x01INTL 2:5020/100 2:5020/1\r\n\x01MSGID: 2:5020/1 "));
  // Compares all that follows the variable serial. The INTL line is 27 bytes long with its CR LF,
  // so a search from 28 skips that line end and stops at the end of the MSGID line. The rest is
  // matched to the last byte, including the extra empty line before "---" and the closing NUL,
  // which is added separately because a literal would end at it.
  EXPECT_EQ("\r\n\x01TOPT 3\r\n\x01REPLYADDR: alice@example.com\r\n\x01REPLY-TO: UUCP\r\n" +
                oneText + "---\r\n" + std::string(1, '\0'),
            one.Text.substr(one.Text.find("\r\n", 28)));

  StoredNetmail two = ReadNetmail(dir.Path() + "/netmail/3.msg");
  EXPECT_EQ("lists@example.com", two.Header.fromUserName);
  EXPECT_NE(std::string::npos,
            two.Text.find("\x01REPLYADDR: lists@example.com\r\n\x01REPLY-TO: UUCP\r\n"
                          "@FROM: Bob <lists@example.com>\r\n@TO: John Smith<john@example.org>"));

  // Jane wants the whole header block instead of the summary.
  StoredNetmail three = ReadNetmail(dir.Path() + "/netmail/4.msg");
  EXPECT_EQ("Jane Roe", three.Header.toUserName);
  // The one-digit day and hour of "1 Dec 2026 9:05:07" are padded to two digits, because this
  // field is read by position. The zone -0500 is ignored here as well.
  EXPECT_EQ("01 Dec 26  09:05:07", three.Header.DateTime);
  // Jane's address has no point, so no TOPT line may appear.
  EXPECT_EQ(std::string::npos, three.Text.find("\x01TOPT"));
  // With "Full Info=1" the mail stands in the text byte for byte, headers and body, directly after
  // the last kludge and in place of the @FROM, @DATE and @TO lines.
  EXPECT_NE(std::string::npos, three.Text.find("\x01REPLY-TO: UUCP\r\n" + third + "\r\n---\r\n"));

  const std::string ini = dir.ReadFile("KESTRO.INI");
  const size_t janeSection = ini.find("[User 2]");
  // The file is cut at Jane's section header so that a counter written into the wrong user's
  // section can't satisfy the checks below.
  ASSERT_NE(std::string::npos, janeSection);
  const std::string john = ini.substr(0, janeSection);
  const std::string jane = ini.substr(janeSection);
  EXPECT_NE(std::string::npos, john.find("Msgs In=2\r\n"));
  // 5 from the configuration plus the one mail of this run.
  EXPECT_NE(std::string::npos, jane.find("Msgs In=6\r\n"));
  // `third` is 87 bytes long and the counter takes two more, so the expected value is 1000 + 87 +
  // 2 = 1089.
  EXPECT_NE(std::string::npos,
            jane.find("Bytes In=" + std::to_string(1000 + third.size() + 2) + "\r\n"));
}

// An index that lists the gateway's own configuration: it must be neither
// mailed to the user nor deleted, and the next run must find it whole.
TEST(InboundScan, AnIndexCannotTakeFilesOutsideTheMailbox) {
  NodeDir dir;
  dir.MakeDir("netmail");
  const std::string ini = Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box"));
  dir.WriteFile("KESTRO.INI", ini);
  dir.MakeDir("box");
  // A symlink target is resolved from the directory of the link, so "../KESTRO.INI" in box is the
  // configuration of the node. The link itself lies in the mailbox, and only following it shows
  // that the file does not.
  fs::create_symlink("../KESTRO.INI", dir.Path() + "/box/config.eml");
  // Four ways to name the same outside file: a plain relative path, a path that starts in the
  // mailbox and leaves it through "..", an absolute path, and a symlink inside the mailbox. A mere
  // comparison of the path's beginning with "box/" would let the second and the fourth pass.
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"KESTRO.INI", "box/../KESTRO.INI",
                                                 dir.Path() + "/KESTRO.INI", "box/config.eml"}));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: Mailbox entry KESTRO.INI lies outside the mailbox box of "
                            "John, the file is left alone"))
      << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("ERROR: Mailbox entry box/config.eml lies outside"));
  // Byte equality also shows that the refused entries were not counted, since a counted mail would
  // have added a "Msgs In" line.
  EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI"));
  EXPECT_TRUE(fs::is_symlink(dir.Path() + "/box/config.eml"));
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_FALSE(dir.Exists("box/KESTRO.PND"));

  RunResult again = RunKestro(dir.Path());
  EXPECT_EQ(0, again.ExitCode) << again.Output;
  // An entry still listed would raise the same error again. The silence of the second run shows
  // that the first one took the refused entries out of the index while leaving their files alone.
  EXPECT_EQ(std::string::npos, again.Output.find("ERROR")) << again.Output;
  EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI"));
}

// An attachment saved into the netmail directory would be read as netmail (a
// crafted "77.msg" with a file attached could mail any file of the node). A
// Files directory where the node's software reads is refused, and the mail
// waits in the mailbox until the setting is mended.
TEST(InboundScan, AFilesDirectoryInsideTheNetmailDirectoryKeepsTheMail) {
  // Creates netmail together with the directory below it that the user's Files key will name.
  NodeDir dir;
  dir.MakeDir("netmail/files");
  dir.WriteFile("KESTRO.INI", Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box",
                                                     "Files=netmail/files\r\n"),
                                  "MIME=Yes\r\n"));
  // The attachment's name, 77.msg, has the form of a stored netmail. Written below netmail it
  // could be taken for one, so the test also checks that no such file appears.
  const std::string mail =
      "From: a@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "hi\r\n--b\r\nContent-Type: application/octet-stream; name=77.msg\r\n\r\nxx\r\n--b--\r\n";
  dir.WriteFile("box/1.eml", mail);
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/1.eml"}));

  RunResult run = RunKestro(dir.Path());
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: `Files' of User #1 lies inside the NetmailPath directory "
                            "netmail, the Internet mail of this user is left where it is"))
      << run.Output;
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_EQ(mail, dir.ReadFile("box/1.eml"));
  // The index must stay byte for byte the same, not just the mail file: a mail that is no longer
  // listed would not come in after the setting is changed.
  EXPECT_EQ(MailboxIndex({"box/1.eml"}), dir.ReadFile("box/mailbox.idx"));
  EXPECT_FALSE(dir.Exists("netmail/files/77.msg"));

  // Mended, the same message comes in.
  dir.WriteFile("KESTRO.INI", Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box",
                                                     "Files=box/files\r\n"),
                                  "MIME=Yes\r\n"));
  dir.MakeDir("box/files");
  RunResult mended = RunKestro(dir.Path());
  EXPECT_EQ(std::string::npos, mended.Output.find("ERROR")) << mended.Output;
  EXPECT_EQ(1u, NetmailNames("netmail").size());
  EXPECT_FALSE(dir.Exists("box/1.eml"));
}

// The MSGID serial of every stored netmail of `names`.
std::vector<uint32_t> MsgIdSerials(const std::vector<std::string>& names) {
  // Returns the serials in the order of `names`, which lets the caller tell the netmails of one
  // run from those of another. The files are opened by a relative path, so the node directory must
  // be the current one.
  std::vector<uint32_t> serials;
  const std::string kludge = "\x01MSGID: 2:5020/1 ";
  for (const std::string& name : names) {
    const std::string text = ReadNetmail("netmail/" + name).Text;
    const size_t at = text.find(kludge);
    EXPECT_NE(std::string::npos, at) << name;
    // EXPECT_NE records the failure but does not leave the function. Without this `continue`, npos
    // plus the kludge length would wrap to a small offset, and the digits would be read from
    // unrelated text, where std::stoul may throw.
    if (at == std::string::npos) continue;
    serials.push_back(
        static_cast<uint32_t>(std::stoul(text.substr(at + kludge.size(), 8), nullptr, 16)));
    // std::stoul stops quietly at the first character that is no hexadecimal digit, so a shorter
    // serial would still parse. Finding CR LF exactly eight characters on rules that out.
    EXPECT_EQ("\r\n", text.substr(at + kludge.size() + 8, 2)) << "8 hexadecimal digits";
  }
  return serials;
}

// Tossers that look for duplicates by MSGID keep one netmail of a serial and
// delete the others: a burst of mail must not share serials, nor may a later run
// repeat one.
TEST(InboundScan, EveryNetmailHasItsOwnMsgIdAcrossRuns) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box")));
  // Writes `count` mails numbered from `from` and replaces the index with one that lists just
  // these. The second call starts at 1000 so that its file names can't meet those of the first
  // batch.
  auto fill = [&](int from, int count) {
    std::vector<std::string> paths;
    for (int i = from; i < from + count; ++i) {
      paths.push_back("box/" + std::to_string(i) + ".eml");
      dir.WriteFile(paths.back(), "Subject: " + std::to_string(i) + "\r\n\r\nhi\r\n");
    }
    dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));
  };
  fill(0, 1000);
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  std::vector<std::string> names = NetmailNames("netmail");
  ASSERT_EQ(1000u, names.size());
  std::vector<uint32_t> first = MsgIdSerials(names);
  // The set drops equal serials, so its size falls below 1000 as soon as two netmails share one.
  // Being sorted, it also gives the highest serial for the comparison after the second run.
  std::set<uint32_t> distinct(first.begin(), first.end());
  EXPECT_EQ(1000u, distinct.size()) << "serials repeat within one run";

  fill(1000, 10);
  RunResult again = RunKestro(dir.Path());
  ASSERT_EQ(0, again.ExitCode) << again.Output;
  names = NetmailNames("netmail");
  ASSERT_EQ(1010u, names.size());
  // Takes the ten netmails of the second run by position. This relies on NetmailNames sorting by
  // number: the first run wrote 2.msg to 1001.msg and the second 1002.msg to 1011.msg. In plain
  // text order 1000.msg would stand before 2.msg and the two runs would mix.
  const std::vector<uint32_t> second =
      MsgIdSerials(std::vector<std::string>(names.begin() + 1000, names.end()));
  // Lying above the highest earlier serial is stronger than merely being different: it shows that
  // the sequence goes on from run to run, so no serial of the first run can come back.
  for (uint32_t serial : second) EXPECT_GT(serial, *distinct.rbegin());
}

// A netmail from other software is already there as 5.MSG. Its upper-case extension must count
// when the next number is chosen, giving 6.msg, and the file itself must come through the run
// unchanged.
TEST(InboundScan, NumbersContinueAboveTheHighestNetmailOfTheScan) {
  NodeDir dir;
  MsgHeader other;
  other.fromUserName = "Someone";
  other.toUserName = "Sysop";
  other.subject = "Local mail";
  other.DateTime = "14 Dec 26  10:00:00";
  other.Attribute = 0x0100;
  const auto header = other.ToBytes();
  // A stored netmail is the fixed header followed by the text and a closing NUL. The NUL is
  // appended as a string of length one, because a "\0" inside the literal would be lost in the
  // conversion.
  const std::string local =
      std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "Hi\r\n" +
      std::string(1, '\0');
  dir.WriteFile("netmail/5.MSG", local);
  dir.WriteFile("KESTRO.INI", Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box")));
  dir.WriteFile("box/a.eml", "Subject: a\r\n\r\na\r\n");
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/a.eml"}));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ((std::vector<std::string>{"5.MSG", "6.msg"}), NetmailNames("netmail"));
  EXPECT_EQ(local, dir.ReadFile("netmail/5.MSG"));
  EXPECT_EQ("a", ReadNetmail(dir.Path() + "/netmail/6.msg").Header.subject);
}

// The netmail directory is deliberately not created. Nothing can be stored, so both mails must
// stay in the mailbox and no counter may be written, while the run itself still ends with exit
// code 0.
TEST(InboundScan, NetmailDirectoryMissingKeepsEveryMessage) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", Ini(UsersKey(1) + User(1, "John", "100", "j@example.org", "box")));
  dir.WriteFile("box/a.eml", "Subject: a\r\n\r\na\r\n");
  dir.WriteFile("box/b.eml", "Subject: b\r\n\r\nb\r\n");
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/a.eml", "box/b.eml"}));
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ("Subject: a\r\n\r\na\r\n", dir.ReadFile("box/a.eml"));
  EXPECT_EQ("Subject: b\r\n\r\nb\r\n", dir.ReadFile("box/b.eml"));
  // The error names KESTRO.NM$ and not 2.msg, which shows that a netmail is not created under its
  // final number at once. It also names the mail that was kept, so the sysop can find it.
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: Could not create netmail file netmail/KESTRO.NM$ (No such file "
                            "or directory); message box/a.eml kept"));
  EXPECT_EQ(std::string::npos, dir.ReadFile("KESTRO.INI").find("Msgs In"));
}

// Real mail that nobody here wrote: Python's own test messages, from plain
// notes to nested multiparts and broken headers.
TEST(InboundScan, RealWorldSampleMessagesAllArrive) {
  if (!fs::is_directory(kSampleMailDir)) GTEST_SKIP() << "libpython3.11-testsuite not installed";
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile(
      "KESTRO.INI",
      Ini(UsersKey(2) + User(1, "John Smith", "100", "john@example.org", "home/john") +
          User(2, "Jane Roe", "200.1", "jane@example.org", "home/jane", "Full Info=1\r\n")));
  std::vector<std::string> samples;
  for (const auto& entry : fs::directory_iterator(kSampleMailDir)) {
    std::string name = entry.path().filename().string();
    // The prefix test stands first for a reason: it guarantees at least four characters, so size()
    // - 4 can't wrap below zero.
    if (name.rfind("msg_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
      samples.push_back(name);
    }
  }
  // A directory iterator promises no order. Sorting makes the split between the two users, and
  // with it the expected numbering, the same on each machine.
  std::sort(samples.begin(), samples.end());
  // Keeps the test from passing with little or nothing to check if the directory is there but
  // almost empty.
  ASSERT_GT(samples.size(), 40u);
  std::map<std::string, std::vector<std::string>> listed;
  std::map<std::string, std::string> originals;
  // Samples at even positions go to John and those at odd positions to Jane, so both the summary
  // form and the "Full Info=1" form meet a wide mix of mails. The bytes are kept in `originals`
  // because the run deletes the files.
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string home = i % 2 == 0 ? "home/john/" : "home/jane/";
    std::string bytes = ReadWholeFile(std::string(kSampleMailDir) + "/" + samples[i]);
    dir.WriteFile(home + samples[i], bytes);
    originals[home + samples[i]] = bytes;
    listed[home].push_back(home + samples[i]);
  }
  for (const auto& [home, paths] : listed) dir.WriteFile(home + "mailbox.idx", MailboxIndex(paths));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("ERROR")) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("WARNING")) << run.Output;

  std::vector<std::string> names = NetmailNames("netmail");
  ASSERT_EQ(samples.size(), names.size()) << "every message becomes exactly one netmail";
  // John's messages come first, in index order, then Jane's.
  std::vector<std::string> order = listed["home/john/"];
  // The order is put together by hand, as the map would give "home/jane/" before "home/john/",
  // while the gateway works through the users by their section number.
  order.insert(order.end(), listed["home/jane/"].begin(), listed["home/jane/"].end());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // The first netmail is 2.msg, so the one at index i carries the number i + 2. A mail that was
    // skipped or split in two would shift the numbers after it.
    EXPECT_EQ(std::to_string(i + 2) + ".msg", names[i]);
    EXPECT_FALSE(dir.Exists(order[i]));
    StoredNetmail netmail = ReadNetmail(dir.Path() + "/netmail/" + names[i]);
    ASSERT_TRUE(netmail.Ok);
    const bool forJane = order[i].rfind("home/jane/", 0) == 0;
    EXPECT_EQ(forJane ? "Jane Roe" : "John Smith", netmail.Header.toUserName);
    EXPECT_EQ(0u, netmail.Text.find("\x01INTL "));
    // Guards the subtraction below: with fewer than six bytes, size() - 6 would wrap and substr
    // would throw.
    ASSERT_GE(netmail.Text.size(), 6u);
    // The length 6 is given because the literal contains a NUL, at which the plain constructor
    // would stop.
    EXPECT_EQ(std::string("---\r\n\0", 6), netmail.Text.substr(netmail.Text.size() - 6));
    // A NUL carried over from a mail would end the text early for software that reads it up to the
    // first one.
    EXPECT_EQ(netmail.Text.size() - 1, netmail.Text.find('\0'))
        << "the only NUL of the text is the closing one";
    if (forJane) {
      // The full header block stands in the text, line by line.
      const std::string& original = originals[order[i]];
      // The samples may end their lines with LF alone or with CR LF. Cutting at whichever comes
      // first gives the bare line, which the netmail must then hold with CR LF.
      std::string firstLine = original.substr(0, original.find_first_of("\r\n"));
      if (firstLine.size() <= 150) {
        EXPECT_NE(std::string::npos, netmail.Text.find(firstLine + "\r\n"));
      }
    }
  }
  EXPECT_EQ(12u, dir.ReadFile("home/john/mailbox.idx").size());
  EXPECT_EQ(12u, dir.ReadFile("home/jane/mailbox.idx").size());
}

// Mail as a real mail library writes it: quoted-printable and base64 bodies and
// encoded-word subjects in a charset that has a translation table.
TEST(InboundScan, BodiesAndSubjectsEncodedByPythonAreDecoded) {
  NodeDir dir;
  dir.MakeDir("netmail");
  // iso-8859-1 to the IBM PC code page for the letters used here.
  dir.WriteFile("latin.xlt", std::string("\xFC\x81\xE9\x82\xDF\xE1\xF6\x94", 8));
  // Two links have to meet for a translation: "Xlat=Latin" in the user's section picks the table
  // of that name, and "Charset 1" ties this table to mails that declare ISO-8859-1.
  dir.WriteFile(
      "KESTRO.INI",
      Ini(UsersKey(1) + User(1, "John Smith", "100", "john@example.org", "box", "Xlat=Latin\r\n"),
          "", "[XLT]\r\nCount=1\r\nTable 1=Latin\r\nCharset 1=ISO-8859-1\r\nXLat 1=latin.xlt\r\n"));
  const std::string script = R"PY(
import email.charset, email.header, email.mime.text, email.policy
text = "Grüße aus Köln, café\n" + "zweite Zeile " + "ü" * 90 + "\nletzte = Zeile\n"
def make(body, header):
    cs = email.charset.Charset('iso-8859-1')
    cs.body_encoding = body
    hs = email.charset.Charset('iso-8859-1')
    hs.header_encoding = header
    m = email.mime.text.MIMEText(text, 'plain', cs)
    m['From'] = 'Python <python@example.com>'
    m['Subject'] = email.header.Header('Grüße café', hs)
    return m
open('box/qp.eml', 'wb').write(make(email.charset.QP, email.charset.QP).as_bytes())
open('box/b64.eml', 'wb').write(make(email.charset.BASE64, email.charset.BASE64).as_bytes(
    policy=email.policy.compat32.clone(linesep='\r\n')))
u = email.mime.text.MIMEText('plain body\n', 'plain', 'us-ascii')
u['Subject'] = email.header.Header('Ünïcödé', 'utf-8')
open('box/utf8.eml', 'wb').write(u.as_bytes())
)PY";
  dir.WriteFile("make.py", script);
  // The script opens its output files in box, and Python's open() creates no directories, so this
  // must come before the script runs.
  dir.MakeDir("box");
  RunResult made = RunShell(dir.Path(), "/usr/bin/python3 make.py");
  ASSERT_EQ(0, made.ExitCode) << made.Output;
  // Checks the input before the gateway runs: if the library chose another encoding, the decoding
  // checks below would pass or fail without testing what they are meant to.
  ASSERT_NE(std::string::npos, dir.ReadFile("box/qp.eml").find("=?iso-8859-1?q?"));
  ASSERT_NE(std::string::npos, dir.ReadFile("box/b64.eml").find("=?iso-8859-1?b?"));
  ASSERT_NE(std::string::npos, dir.ReadFile("box/b64.eml").find("base64"));
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/qp.eml", "box/b64.eml", "box/utf8.eml"}));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  ASSERT_EQ((std::vector<std::string>{"2.msg", "3.msg", "4.msg"}), NetmailNames("netmail"));

  // The text as the FidoNet side sees it: decoded, then translated.
  const std::string fidoText =
      "Gr\x81\xE1"
      "e aus K\x94ln, caf\x82\n"
      "zweite Zeile " +
      std::string(90, '\x81') + "\nletzte = Zeile\n";
  std::string withCrLf;
  // The expected text for the quoted-printable mail, whose line ends must come out as CR LF. The
  // base64 mail is compared with `fidoText` itself.
  for (char c : fidoText) withCrLf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  StoredNetmail qp = ReadNetmail(dir.Path() + "/netmail/2.msg");
  // The library writes the blank of a Q word as "_".
  EXPECT_EQ(
      "Gr\x81\xE1"
      "e caf\x82",
      qp.Header.subject);
  const std::string summaryEnd = "@TO: John Smith<john@example.org>\r\n\r\n";
  size_t body = qp.Text.find(summaryEnd);
  ASSERT_NE(std::string::npos, body);
  // Python wrote this mail with bare LF line ends, so the CR LF in the netmail comes from the
  // gateway, as does the empty line before "---". The base64 text further down gets no such empty
  // line.
  EXPECT_EQ(withCrLf + "\r\n---\r\n" + std::string(1, '\0'),
            qp.Text.substr(body + summaryEnd.size()));

  StoredNetmail b64 = ReadNetmail(dir.Path() + "/netmail/3.msg");
  EXPECT_EQ(
      "Gr\x81\xE1"
      "e caf\x82",
      b64.Header.subject);
  body = b64.Text.find(summaryEnd);
  ASSERT_NE(std::string::npos, body);
  // base64 carries the bytes exactly, the library's own LF line ends included.
  EXPECT_EQ(fidoText + "---\r\n" + std::string(1, '\0'), b64.Text.substr(body + summaryEnd.size()));

  // A charset without a table is decoded but not translated.
  EXPECT_EQ(
      "\xC3\x9Cn\xC3\xAF"
      "c\xC3\xB6"
      "d\xC3\xA9",
      ReadNetmail(dir.Path() + "/netmail/4.msg").Header.subject);
}

// Follows a receipt from the request in the mail to the message the SMTP server received. The RRQ
// file is the template of its body, and the server's own address is put into the SMTP key so that
// nothing leaves the machine.
TEST(InboundScan, ReceiptsGoOutThroughTheConfiguredServer) {
  class SmtpServer server(54);
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("rrq.txt", "Dear sender,\r\n$RNAME <$REMAIL> at $RFIDO has your mail.\r\n");
  dir.WriteFile("KESTRO.INI",
                Ini(UsersKey(1) + User(1, "John Smith", "100", "john@example.org", "box"),
                    "RRQ=rrq.txt\r\n", "[XLT]\r\nCount=0\r\n", server.Address()));
  dir.WriteFile("box/m.eml",
                "From: Sender <sender@example.com>\r\n"
                "Return-Receipt-To: Sender <sender@example.com>\r\n"
                "Subject: Did it arrive?\r\n\r\nText\r\n");
  dir.WriteFile("box/mailbox.idx", MailboxIndex({"box/m.eml"}));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("Sending Receipt Confirmation to <sender@example.com>"));
  EXPECT_EQ((std::vector<std::string>{"2.msg"}), NetmailNames("netmail"));
  std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(1u, mails.size());
  // The receipt is sent in the name of the mailbox owner, not of the gateway.
  EXPECT_EQ("john@example.org", mails[0].MailFrom);
  EXPECT_EQ(std::vector<std::string>{"sender@example.com"}, mails[0].RcptTo);
  // The placeholders are filled from the user's section as it is written there: $RFIDO gives
  // "100", not the completed 2:5020/100. One more CR LF follows the last line of the template.
  EXPECT_EQ(
      "Mail Received\n"
      "Internet-Fido Gate <john@example.org>\n"
      "Dear sender,\r\nJohn Smith <john@example.org> at 100 has your mail.\r\n\r\n",
      PythonOnMail(mails[0].Data,
                   "print(msg['Subject'])\nprint(msg['From'])\nprint(msg.get_payload(), end='')"));
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_FALSE(dir.Exists("KESTRO.RR$"));
}

// Receipts as they leave the gateway: to the sender who asked, never to a
// third party named in Return-Receipt-To nor in answer to a machine's mail;
// each one left out logged once. What goes out has one To line, a zoned
// Date, a Message-ID and Auto-Submitted.
TEST(InboundScan, ReceiptsGoOnlyToTheSenderWhoAsked) {
  SmtpServerOptions on;
  on.Host = "127.0.34.20";
  SmtpServer server(0, on);
  NodeDir dir;
  dir.MakeDir("netmail");
  // No RRQ key is set here, so this also shows that a receipt goes out without a template file.
  dir.WriteFile("KESTRO.INI",
                Ini(UsersKey(1) + User(1, "John Smith", "100.3", "john@example.org", "home/john"),
                    "", "[XLT]\r\nCount=0\r\n", server.Address()));
  // Each entry is only the part of the header block that differs. The loop below adds the Subject,
  // the empty line that ends the headers, and the body.
  const std::vector<std::string> mails = {
      "From: Alice <alice@example.com>\r\nReturn-Receipt-To: alice@example.com\r\n",
      "From: mallory@example.com\r\nReturn-Receipt-To: victim@third-party.test\r\n",
      "From: bot@example.com\r\nAuto-Submitted: auto-generated\r\n"
      "Return-Receipt-To: bot@example.com\r\n",
      "Return-Path: <>\r\nFrom: MAILER-DAEMON@example.com\r\n"
      "Return-Receipt-To: MAILER-DAEMON@example.com\r\n",
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < mails.size(); ++i) {
    files.push_back("home/john/" + std::to_string(i) + ".eml");
    dir.WriteFile(files.back(), mails[i] + "Subject: s\r\n\r\nHello\r\n");
  }
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex(files));

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  // A refused receipt doesn't affect the mail itself: all four still arrive as netmail.
  EXPECT_EQ(4u, NetmailNames("netmail").size());
  const std::vector<ReceivedMail> sent = server.Messages();
  ASSERT_EQ(1u, sent.size()) << run.Output;
  EXPECT_EQ(std::vector<std::string>{"alice@example.com"}, sent[0].RcptTo);
  // parsedate_tz puts the zone offset at index 9 and leaves None there when the Date has no zone,
  // hence the test on d[9].
  EXPECT_EQ("to=1 zone=True id=True auto=auto-replied\n",
            PythonOnMail(sent[0].Data,
                         "import email.utils\n"
                         "d = email.utils.parsedate_tz(msg['Date'])\n"
                         "print('to=%d zone=%s id=%s auto=%s' % (len(msg.get_all('To')), "
                         "d[9] is not None, bool(msg['Message-ID']), msg['Auto-Submitted']))\n"));
  const std::string log = dir.ReadFile("KESTRO.LOG");
  for (const std::string line :
       {"WARNING: Receipt to <victim@third-party.test> not sent: it is not the sender's address "
        "(From or Reply-To)",
        "WARNING: Receipt to <bot@example.com> not sent: the message is automatic "
        "(Auto-Submitted: auto-generated)",
        "WARNING: Receipt to <MAILER-DAEMON@example.com> not sent: the message is a delivery "
        "report (Return-Path: <>)"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
    // The first and the last occurrence coincide only if the line stands in the log once. A
    // missing line would pass this check too, with npos on both sides, so the check before it is
    // needed as well.
    EXPECT_EQ(log.find(line), log.rfind(line)) << line;
  }
}

TEST(InboundScan, UsedUpMsgidSerialsStopTheRunWithWhatToDo) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI",
                Ini(UsersKey(1) + User(1, "John Smith", "100", "john@example.org", "home/john")));
  dir.WriteFile("home/john/1.eml", "From: alice@example.com\r\nSubject: Lunch\r\n\r\nHi\r\n");
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/1.eml"}));
  // FFFFFFFF is the highest value that eight hexadecimal digits can hold, so no higher serial is
  // left to give out.
  dir.WriteFile("KESTRO.MID", "FFFFFFFF\r\n");

  RunResult run = RunKestro(dir.Path());
  // Unlike a missing netmail directory, which still ends with 0, this stops the run with a code of
  // its own. The mail has to stay in the mailbox, because the second run is to deliver it.
  EXPECT_EQ(6, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: The MSGID serials are used up (KESTRO.MID holds FFFFFFFF), no "
                            "netmail can be written: delete KESTRO.MID to start them again at the "
                            "clock\n"))
      << run.Output;
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_TRUE(dir.Exists("home/john/1.eml"));

  // What the line says to do is enough.
  std::filesystem::remove(dir.Path() + "/KESTRO.MID");
  run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(1u, NetmailNames("netmail").size());
  EXPECT_FALSE(dir.Exists("home/john/1.eml"));
}

}  // namespace
