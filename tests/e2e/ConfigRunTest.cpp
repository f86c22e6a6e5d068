// KESTRO.INI as the sysop writes it, good and bad, through the built program.
#include <gtest/gtest.h>

#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

const std::string kBanner = "Kestro v1.4 (Win32) - The Internet <-> Fido Gateway\n";
// Ends inside [General] and without Users, so each case can append its own count or leave it out.
// kCountersIni is built from it at start-up and must stay below it in this file.
const std::string kGeneral =
    "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n";
const std::string kUser1 =
    "[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n";

struct BadIniCase {
  std::string name;
  std::string ini;
  int code;
  std::string line;  // the console line after the banner; "" for a normal run
};

// Each case pairs a broken file with its exit code: 2 for a key missing in [General], 3 for one
// missing in a user's section, 1 for a table file that cannot be opened, 0 where the run copes.
TEST(ConfigRun, MalformedConfigurationsEndCleanly) {
  std::string junk;
  // A fixed start value gives the same junk in every run, so a failure can be repeated. The
  // multiplication wraps at 32 bits, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  uint32_t state = 7;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    junk += static_cast<char>(state >> 24);
  }
  const std::string huge(4 * 1024 * 1024, 'h');
  // The string with NUL bytes needs its explicit length, or it would end at the first one. With
  // Users=2000000000 the run must stop at User 2, the first one missing, and not count on. Where
  // sections are doubled the first holds: Users stays 1, and a Users in the second [General] is
  // not seen.
  const std::vector<BadIniCase> cases = {
      {"binary junk", junk, 2, "ERROR: `Address' variable is not defined"},
      {"NUL bytes", std::string("\0\0\0[General]\0\r\n", 16), 2,
       "ERROR: `Address' variable is not defined"},
      {"huge lines",
       huge + "\r\n" + kGeneral + "Users=1\r\n" + huge + "\r\n" + kUser1 + "Home=" + huge + "\r\n",
       0, ""},
      {"duplicate sections, first wins",
       kGeneral + "Users=1\r\n[General]\r\nUsers=0\r\n" + kUser1 + "[User 1]\r\nName=\r\n", 0, ""},
      {"duplicate General without Users in the first",
       kGeneral + "[General]\r\nUsers=1\r\n" + kUser1, 2, "ERROR: `Users' variable is not defined"},
      {"Users huge, sections missing", kGeneral + "Users=2000000000\r\n" + kUser1, 3,
       "ERROR: `Name' variable is not defined for User #2"},
      {"Users negative", kGeneral + "Users=-1\r\n", 0, ""},
      {"user without eMail", kGeneral + "Users=1\r\n[User 1]\r\nName=a\r\nAddress=1\r\n", 3,
       "ERROR: `eMail' variable is not defined for User #1"},
      {"table file short",
       kGeneral + "Users=1\r\n" + kUser1 + "Xlat=koi\r\n[XLT]\r\nCount=1\r\n" +
           "Table 1=koi\r\nCharset 1=koi8-r\r\nXLat 1=short.xlt\r\n",
       0, ""},
      {"table file missing",
       kGeneral + "Users=1\r\n" + kUser1 + "[XLT]\r\nCount=1\r\n" +
           "Table 1=koi\r\nCharset 1=koi8-r\r\nXLat 1=missing.xlt\r\n",
       1, "Cannot open file missing.xlt"},
      {"table file a directory",
       kGeneral + "Users=1\r\n" + kUser1 + "[XLT]\r\nCount=1\r\n" +
           "Table 1=koi\r\nCharset 1=koi8-r\r\nXLat 1=netmail\r\n",
       1, "Cannot open file netmail"},
  };
  for (const BadIniCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir dir;
    dir.MakeDir("netmail");
    dir.WriteFile("short.xlt", "\xE0");
    dir.WriteFile("KESTRO.INI", c.ini);
    RunResult run = RunKestro(dir.Path());
    EXPECT_EQ(c.code, run.ExitCode);
    // A normal run prints more after this, so only the beginning is compared; after an error the
    // banner and the one line must be the entire output.
    if (c.line.empty()) {
      EXPECT_EQ(0u, run.Output.find(kBanner + "Scanning Netmail...\n"));
    } else {
      EXPECT_EQ(kBanner + c.line + "\n", run.Output);
    }
    // Compared with == inside EXPECT_TRUE so that a failure does not print files of several
    // megabytes.
    EXPECT_TRUE(dir.ReadFile("KESTRO.INI") == c.ini) << "the configuration was changed";
  }
}

TEST(ConfigRun, ConfigurationThatIsADirectoryReadsAsMissing) {
  NodeDir dir;
  dir.MakeDir("KESTRO.INI");
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(2, run.ExitCode);
  EXPECT_EQ(kBanner + "ERROR: `Address' variable is not defined\n", run.Output);
}

TEST(ConfigRun, ConfigurationHeldByAnotherRunIsStillRead) {
  // A second run that starts while another holds KESTRO.INI (writing its
  // counters back) reads it rather than reporting it missing.
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", kGeneral + "Users=1\r\n" + kUser1);
  // flock keeps the file locked for as long as the gateway runs, so waiting for the lock to go
  // away would not help it.
  RunResult run = RunShell(dir.Path(), std::string("flock -n KESTRO.INI ") + KESTRO_BINARY);
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(0u, run.Output.find(kBanner + "Scanning Netmail...\n")) << run.Output;
}

// John's section tests what a rewrite must respect: a comment, blanks around "=", an odd value and
// counters that are absent. Ann's malformed "Bytes In" shows whether an untouched section is
// rewritten.
const std::string kCountersIni =
    "; edited by hand\r\n" + kGeneral + "Users=2\r\n\r\n" +
    "[User 1]\r\nName=Ann\r\nAddress=200\r\neMail=ann@example.org\r\nBytes In=12abc\r\n\r\n" +
    "[User 2]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\nHome=home/john\r\n"
    "; counters\r\nMsgs In = 4\r\nFull Info=257\r\n";

// The node of kCountersIni with one message in John's mailbox.
void WriteNodeWithOneMessageForJohn(const NodeDir& dir) {
  dir.MakeDir("netmail");
  dir.WriteFile("home/john/1.eml",
                "From: Alice <alice@example.com>\r\nTo: john@example.org\r\nSubject: Hi\r\n\r\n"
                "Hello John\r\n");
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/1.eml"}));
  dir.WriteFile("KESTRO.INI", kCountersIni);
}

// Existing counters change in place with their spacing, "Msgs In = 4" becoming "Msgs In = 5", and
// Full Info=257 comes back as 1. The absent ones are added at the end of the section.
TEST(ConfigRun, CountersOfTheChangedUserAreWrittenBack) {
  NodeDir dir;
  WriteNodeWithOneMessageForJohn(dir);
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  // Proves that the message was really taken; otherwise the counters would have had no reason to
  // change.
  ASSERT_FALSE(dir.Exists("home/john/1.eml")) << run.Output;
  const std::string ini = dir.ReadFile("KESTRO.INI");
  // Ann did not change: her section, malformed counter included, stays as written.
  EXPECT_EQ(kCountersIni.substr(0, kCountersIni.find("[User 2]")),
            ini.substr(0, ini.find("[User 2]")));
  const std::string john = ini.substr(ini.find("[User 2]"));
  const std::string head =
      "[User 2]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n"
      "Home=home/john\r\n; counters\r\nMsgs In = 5\r\nFull Info=1\r\nPOP Lastread=0\r\n"
      "Decode=0\r\nEncode=0\r\nBytes In=";
  ASSERT_EQ(head, john.substr(0, head.size())) << john;
  const std::string tail = "\r\nBytes Out=0\r\nMsgs Out=0\r\n";
  // Guards the subtraction below: the sizes are unsigned and would wrap if the section were too
  // short.
  ASSERT_GT(john.size(), head.size() + tail.size());
  EXPECT_EQ(tail, john.substr(john.size() - tail.size())) << john;
  // The number of bytes depends on how the message is counted, so it is cut out between head and
  // tail and only has to be digits and not 0.
  const std::string bytesIn = john.substr(head.size(), john.size() - head.size() - tail.size());
  EXPECT_TRUE(!bytesIn.empty() && bytesIn.find_first_not_of("0123456789") == std::string::npos &&
              bytesIn != "0")
      << bytesIn;
  EXPECT_FALSE(dir.Exists("KESTRO.INI.new"));
}

TEST(ConfigRun, FailedWriteBackEndsWithCode1AndKeepsTheFile) {
  NodeDir dir;
  WriteNodeWithOneMessageForJohn(dir);
  // A directory of that name cannot be opened as a file, which makes the write fail even for a
  // privileged user.
  dir.MakeDir("KESTRO.INI.new");  // where the new copy would be written
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(1, run.ExitCode) << run.Output;
  const std::string last = "Unable to write to KESTRO.INI\n";
  // Without this, a shorter output would wrap the start position and substr would throw.
  ASSERT_GE(run.Output.size(), last.size());
  EXPECT_EQ(last, run.Output.substr(run.Output.size() - last.size())) << run.Output;
  // The old file must survive byte for byte, though the counters of this run are lost.
  EXPECT_EQ(kCountersIni, dir.ReadFile("KESTRO.INI"));
}

}  // namespace
