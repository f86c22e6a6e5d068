/*
 * Exercises loading KESTRO.INI into the gateway's global settings, working out the SMTP settings
 * of a user from them, and writing changed counters back. A test writes the file into a NodeDir,
 * calls Load(), and then reads globals such as UserList and HeloName or calls SmtpSettingsFor().
 * The fixture captures the console and fixes the clock, so messages, beeps and log stamps can be
 * compared exactly. SaveCounters() works on the users a load has put into UserList, so those tests
 * load first and then change a user.
 */
#include "config/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "charset/Charset.h"
#include "config/Xlt.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

// Has no Users key and leaves [General] open, so a test adds Users itself before the first user
// section. The gateway's point 5 is there to show that users do not inherit it.
const std::string kGeneral =
    "[General]\r\nAddress=2:5020/1.5\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
    "RRQ=rrq.txt\r\nHelp=help.txt\r\n";

// Sections are numbered from 1, so user n ends up in UserList[n - 1]. The eMail is made from the
// name, and the extra lines fall into the same section; they must end in \r\n when another section
// follows.
std::string User(int n, const std::string& name, const std::string& address,
                 const std::string& extra = "") {
  return "[User " + std::to_string(n) + "]\r\nName=" + name + "\r\nAddress=" + address +
         "\r\neMail=" + name + "@example.org\r\n" + extra;
}

// Prints the point even when it is 0, so a lost or wrongly inherited point shows up in the
// comparison.
std::string Show(const FidoAddress& a) {
  return std::to_string(a.Zone) + ":" + std::to_string(a.Net) + "/" + std::to_string(a.Node) + "." +
         std::to_string(a.Point);
}

// Members are built in the order they are declared and destroyed in reverse: clock and console
// exist before the scoped objects that refer to them, and outlive them. Keep that order when
// adding members.
class ConfigTest : public testing::Test {
 protected:
  // Runs LoadConfig; the exit code it ended the run with, or -1 when it returned.
  int Load() {
    // LoadConfig ends a run by throwing platform::RunEnd, which lets the test go on and look at
    // the exit code. Other exceptions are not caught here.
    try {
      LoadConfig();
      return -1;
    } catch (const platform::RunEnd& end) {
      return end.Code;
    }
  }

  NodeDir dir;
  // The default LocalTime is what the log stamp 01-Jan-1980, 00:00:00 in MissingValuesEndTheRun
  // comes from.
  platform::FixedClock clock{platform::LocalTime{}};
  platform::ScopedClock useClock{clock};
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole{console};
};

TEST_F(ConfigTest, ReadsGeneralAndUsers) {
  // The counters mix number forms on purpose: 0x10 gives 16 and $1F gives 31, both hexadecimal, -3
  // stays negative, 12abc gives 0 and not 12, and Full Info=257 comes out as 1.
  dir.WriteFile(
      "KESTRO.INI",
      kGeneral + "Users=2\r\n" +
          User(1, "john", "100",
               "Home=home/john\r\nPOP=john@pop.example.org\r\nPOP Password=pw\r\n"
               "POP Lastread=0x10\r\nDecode=$1F\r\nEncode=1\r\nBytes In=12abc\r\n"
               "Bytes Out=-3\r\nMsgs In=7\r\nMsgs Out=8\r\nFull Info=257\r\nXlat=koi\r\n") +
          User(2, "mary", "5020/7.1") + User(3, "ignored", "1"));
  EXPECT_EQ(-1, Load());
  EXPECT_EQ("2:5020/1.5", GateAddressText);
  EXPECT_EQ("2:5020/1.5", Show(GateAddress));
  EXPECT_EQ("netmail", NetmailPath);
  EXPECT_EQ("127.0.0.1", SmtpServer);
  EXPECT_EQ("rrq.txt", ReceiptFile);
  EXPECT_EQ("help.txt", HelpFile);
  EXPECT_EQ("", InboundPath) << "no inbound directory unless set";
  EXPECT_EQ("", HeloName) << "no HELO key: the machine's own name";
  ASSERT_EQ(2u, UserList.size()) << "Users=2: the third section is ignored";
  const TUser& john = *UserList[0];
  EXPECT_EQ("john", john.Name);
  EXPECT_EQ("100", john.Address);
  // The bare 100 takes zone 2 and net 5020 from the gateway, while the point is 0 and not the
  // gateway's 5.
  EXPECT_EQ("2:5020/100.0", Show(john.Fido));
  EXPECT_EQ("john@example.org", john.EMail);
  EXPECT_EQ("home/john", john.Home);
  EXPECT_EQ("john@pop.example.org", john.Pop);
  EXPECT_EQ("pw", john.PopPassword);
  EXPECT_EQ(16, john.PopLastread);
  EXPECT_EQ(31, john.Decode);
  EXPECT_EQ(1, john.Encode);
  EXPECT_EQ(0, john.BytesIn);
  EXPECT_EQ(-3, john.BytesOut);
  EXPECT_EQ(7, john.MsgsIn);
  EXPECT_EQ(8, john.MsgsOut);
  EXPECT_EQ(1, john.FullInfo);
  EXPECT_EQ("koi", john.Xlat);
  EXPECT_EQ(nullptr, john.Table) << "no [XLT] table of that name";
  // Loading must not mark a user as changed, even where a value such as 12abc was read as
  // something else; otherwise SaveCounters() would rewrite the section of a user with no new mail.
  EXPECT_FALSE(john.Changed);
  const TUser& mary = *UserList[1];
  EXPECT_EQ("2:5020/7.1", Show(mary.Fido));
  EXPECT_EQ("", mary.Home);
  EXPECT_EQ(0, mary.PopLastread);
  EXPECT_EQ("", console.Text);
  EXPECT_EQ(0, console.Beeps);
}

TEST_F(ConfigTest, UserAddressesAreReadOverTheGatewayAddress) {
  struct Case {
    std::string address;
    std::string want;
  };
  // Parts that are missing come from the gateway 2:5020/1.5, except the point, which becomes 0. So
  // .3 keeps node 1 and gives 2:5020/1.3, and junk changes nothing but the point. In 2:5020 there
  // is a zone but no slash, and net and node both become 0.
  const std::vector<Case> cases = {
      {"100", "2:5020/100.0"}, {"5020/7.1", "2:5020/7.1"}, {".3", "2:5020/1.3"},
      {"3:10/2", "3:10/2.0"},  {"junk", "2:5020/1.0"},     {"2:5020", "2:0/0.0"},
  };
  std::string users = "Users=" + std::to_string(cases.size()) + "\r\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // The section number is one more than the index, so that UserList[i] below belongs to
    // cases[i].
    users += User(static_cast<int>(i) + 1, "u" + std::to_string(i), cases[i].address);
  }
  dir.WriteFile("KESTRO.INI", kGeneral + users);
  ASSERT_EQ(-1, Load());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("address " + cases[i].address);
    EXPECT_EQ(cases[i].want, Show(UserList[i]->Fido));
  }
}

TEST_F(ConfigTest, ReadsTheInboundDirectoryAndNamesTheGatewaysOwnFiles) {
  // The table is an empty file, and its name is expected among the gateway's own files all the
  // same.
  dir.WriteFile("tables/koi.tbl", "");
  dir.WriteFile("KESTRO.INI", kGeneral + "Inbound=/var/spool/fido/in\r\nUsers=1\r\n" +
                                  User(1, "john", "100") +
                                  "[XLT]\r\nCount=1\r\nTable 1=koi\r\nCharset 1=koi8-r\r\n"
                                  "XLat 1=tables/koi.tbl\r\n");
  ASSERT_EQ(-1, Load());
  EXPECT_EQ("/var/spool/fido/in", InboundPath);
  // KESTRO.LOG is the default, as the file sets no log name, and Kestro.Log is the log used when
  // the first cannot be opened. The order of the list is compared too, with tables at the end.
  EXPECT_EQ((std::vector<std::string>{"KESTRO.INI", "KESTRO.LOG", "Kestro.Log", "help.txt",
                                      "rrq.txt", "tables/koi.tbl"}),
            OwnFileNames());
  // Names that are not set are none of its files.
  HelpFile.clear();
  ReceiptFile.clear();
  LogFileName.clear();
  XltList.clear();
  // The globals were cleared by hand without another load, so the list must be built from their
  // present values. Kestro.Log stays although LogFileName is empty, because it does not depend on
  // that setting.
  EXPECT_EQ((std::vector<std::string>{"KESTRO.INI", "Kestro.Log"}), OwnFileNames());
}

TEST_F(ConfigTest, HeloNameIsOneWordOfPrintableCharacters) {
  struct Case {
    std::string line;
    std::string want;
    bool warned;
  };
  // Blanks around key and value are dropped, but one inside the value makes it unusable, and an
  // empty value brings no warning. In the literals a hex escape takes in every hex digit that
  // follows: \x01 ends at the dot and \xE4 at the t, so take care when changing the letter after
  // one.
  const std::vector<Case> cases = {
      {"HELO =  gate.fido.example  \r\n", "gate.fido.example", false},
      {"helo=[192.0.2.7]\r\n", "[192.0.2.7]", false},
      {"HELO=\r\n", "", false},
      // Anything that would split or end the HELO line is not used.
      {"HELO=gate\x01.fido.example\r\n", "", true},
      {"HELO=gate\x7F.fido.example\r\n", "", true},
      {"HELO=my gate\r\n", "", true},
      {"HELO=gate\tname\r\n", "", true},
      {"HELO=g\xE4te.example\r\n", "", true},
  };
  const std::string warning =
      "WARNING: `HELO' holds a blank, a control or a non-ASCII character, the name of this "
      "machine is used instead";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // This directory and console take the place of the fixture's for one round, so text from an
    // earlier case cannot mix into the comparison.
    NodeDir caseDir;
    platform::CapturingConsole caseConsole;
    platform::ScopedConsole use(caseConsole);
    caseDir.WriteFile("KESTRO.INI", kGeneral + c.line + "Users=1\r\n" + User(1, "john", "100"));
    EXPECT_EQ(-1, Load());
    EXPECT_EQ(c.want, HeloName);
    EXPECT_EQ(c.warned ? warning + "\n" : "", caseConsole.Text);
    // The run goes on without the name, and this warning sounds no beep, unlike the errors that
    // end a run.
    EXPECT_EQ(0, caseConsole.Beeps);
  }
}

TEST_F(ConfigTest, PopSecurityAndTlsSettingsInAnyCase) {
  struct Case {
    std::string general;   // lines added to [General]
    // The expected PopUidl is worked out from this text: it is false only if the line contains
    // uidl=no in exactly these lower-case letters, so a new case has to spell it that way.
    std::string security;  // the POP Security line of user 1
    PopSecurityMode want;
    bool verify;
    std::string caFile;
  };
  const std::string unknown =
      "ERROR: `POP Security' has an unknown value for User #1, the POP3 mailbox of this user is "
      "not checked\n";
  // None, STLS and TLS are known in any letter case. SSL is not, and neither is STARTTLS, though
  // it is the right word for SMTP Security. An unknown mode does not end the run: Load() still
  // returns, and only the mailbox of that user is left alone.
  const std::vector<Case> cases = {
      {"", "", PopSecurityMode::None, true, ""},
      {"TLS Verify=Yes\r\n", "POP Security=None\r\n", PopSecurityMode::None, true, ""},
      {"", "POP Security=None\r\npop uidl=no\r\n", PopSecurityMode::None, true, ""},
      {"tls verify=no\r\n", "pop security=stls\r\npop uidl=YES\r\n", PopSecurityMode::Stls, false,
       ""},
      {"TLS VERIFY=No\r\nTLS CA File=ca/private.pem\r\n", "POP SECURITY=Tls\r\n",
       PopSecurityMode::Tls, false, "ca/private.pem"},
      // Only an explicit "No" turns the checks off.
      {"TLS Verify=off\r\n", "POP Security=SSL\r\n", PopSecurityMode::Invalid, true, ""},
      {"TLS Verify=\r\n", "POP Security=STARTTLS\r\n", PopSecurityMode::Invalid, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.general + c.security);
    // The settings are global. Without the reset a value left by the case before, such as
    // TlsVerify being false, could pass for the result of this one.
    ResetConfig();
    NodeDir caseDir;
    platform::CapturingConsole caseConsole;
    platform::ScopedConsole use(caseConsole);
    // User 2 has no POP lines, so she shows that the settings of user 1 do not spill over to the
    // next user.
    caseDir.WriteFile("KESTRO.INI", kGeneral + c.general + "Users=2\r\n" +
                                        User(1, "john", "100", c.security) +
                                        User(2, "mary", "101"));
    ASSERT_EQ(-1, Load());
    ASSERT_EQ(2u, UserList.size());
    EXPECT_EQ(c.want, UserList[0]->PopSecurity);
    EXPECT_EQ(PopSecurityMode::None, UserList[1]->PopSecurity);
    // Unique ids are used unless turned off.
    EXPECT_EQ(c.security.find("uidl=no") == std::string::npos, UserList[0]->PopUidl);
    EXPECT_TRUE(UserList[1]->PopUidl);
    EXPECT_EQ(c.verify, TlsVerify);
    EXPECT_EQ(c.caFile, TlsCaFile);
    EXPECT_EQ(c.want == PopSecurityMode::Invalid ? unknown : "", caseConsole.Text);
  }
}

TEST_F(ConfigTest, NegativeUserCountGivesNoUsers) {
  dir.WriteFile("KESTRO.INI", kGeneral + "Users=-1\r\n" + User(1, "john", "100"));
  // This -1 only says that LoadConfig returned and has nothing to do with the count. A negative
  // count is accepted and serves nobody, while Users=0 ends the run as if the key were missing.
  EXPECT_EQ(-1, Load());
  EXPECT_TRUE(UserList.empty());
  EXPECT_EQ("", console.Text);
}

TEST_F(ConfigTest, MissingValuesEndTheRun) {
  struct Case {
    std::string name;
    std::string file;
    int code;
    std::string line;
  };
  const std::string users1 = "Users=1\r\n" + User(1, "john", "100");
  // Exit code 2 stands for a missing key of [General], 3 for one of a user section. Only the first
  // gap is reported: user 3 lacks an address, but the line is about user 2, who comes earlier. A
  // malformed count such as two is treated like a missing one. The junk text needs its length of
  // 12, because it begins with a zero byte that would otherwise end it at once.
  const std::vector<Case> cases = {
      {"no file", "", 2, "ERROR: `Address' variable is not defined"},
      {"empty Address", "[General]\r\nAddress=  \r\nNetmailPath=n\r\nSMTP=s\r\nUsers=1\r\n", 2,
       "ERROR: `Address' variable is not defined"},
      {"no NetmailPath", "[General]\r\nAddress=1:1/1\r\nSMTP=s\r\nUsers=1\r\n", 2,
       "ERROR: `NetmailPath' variable is not defined"},
      {"no SMTP", "[General]\r\nAddress=1:1/1\r\nNetmailPath=n\r\nUsers=1\r\n", 2,
       "ERROR: `SMTP' variable is not defined"},
      {"the first missing key is reported", "[General]\r\nUsers=1\r\n", 2,
       "ERROR: `Address' variable is not defined"},
      {"no Users", kGeneral, 2, "ERROR: `Users' variable is not defined"},
      {"Users 0", kGeneral + "Users=0\r\n", 2, "ERROR: `Users' variable is not defined"},
      {"Users malformed", kGeneral + "Users=two\r\n", 2, "ERROR: `Users' variable is not defined"},
      {"no user section", kGeneral + "Users=1\r\n", 3,
       "ERROR: `Name' variable is not defined for User #1"},
      {"user 2 without Name",
       kGeneral + "Users=3\r\n" + User(1, "a", "1") + "[User 2]\r\nAddress=2\r\neMail=b@x\r\n" +
           User(3, "c", ""),
       3, "ERROR: `Name' variable is not defined for User #2"},
      {"no Address", kGeneral + "Users=1\r\n[User 1]\r\nName=a\r\neMail=a@x\r\n", 3,
       "ERROR: `Address' variable is not defined for User #1"},
      {"no eMail", kGeneral + "Users=1\r\n[User 1]\r\nName=a\r\nAddress=1\r\n", 3,
       "ERROR: `eMail' variable is not defined for User #1"},
      {"binary junk", std::string("\x00\xFF\x01[\x02]\r\n=\r\n\x1A", 12), 2,
       "ERROR: `Address' variable is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir caseDir;
    platform::CapturingConsole caseConsole;
    platform::ScopedConsole use(caseConsole);
    // An empty text means that no file is made at all, which is not the same as an empty
    // KESTRO.INI.
    if (!c.file.empty()) caseDir.WriteFile("KESTRO.INI", c.file);
    EXPECT_EQ(c.code, Load());
    EXPECT_EQ(c.line + "\n", caseConsole.Text);
    EXPECT_EQ(1, caseConsole.Beeps);
    // The same line goes to console and log, but the log puts the time in front and ends it with
    // \r\n instead of \n.
    EXPECT_EQ("01-Jan-1980, 00:00:00  " + c.line + "\r\n", caseDir.ReadFile("KESTRO.LOG"));
  }
}

TEST_F(ConfigTest, UnusableLogEndsTheRunAfterTheBeepWithCode1) {
  // Directories under both names keep either from being opened as a log file. There is no
  // KESTRO.INI, which alone would end the run with code 2 and the line about Address; the failing
  // log takes over, so the code is 1 and that line is not on the console.
  dir.MakeDir("KESTRO.LOG");
  dir.MakeDir("Kestro.Log");
  EXPECT_EQ(1, Load());
  EXPECT_EQ(
      "WARNING: Could not use the Log file defined, using Kestro.Log\n"
      "ERROR: Could not open the Log file\n",
      console.Text);
  EXPECT_EQ(3, console.Beeps);
}

class SaveCountersTest : public ConfigTest {
 protected:
  // kIni is a member with an initializer, so it is complete before SetUp runs. If the load fails
  // here, the fatal assertion keeps the test body from running on an empty UserList.
  void SetUp() override {
    dir.WriteFile("KESTRO.INI", kIni);
    ASSERT_EQ(-1, Load());
  }
  // The three users cover different starting points: john has two of the eight counter keys, both
  // with odd values, mary has all eight plus a comment and blanks around an equals sign, and ann
  // has none. The section after ann shows whether text behind the users survives.
  const std::string kIni = kGeneral + "Users=3\r\n\r\n" +
                           User(1, "john", "100", "Bytes In=12abc\r\nFull Info=257\r\n\r\n") +
                           User(2, "mary", "200",
                                "; counters\r\nPOP Lastread = 5\r\nFull Info=0\r\nDecode=0\r\n"
                                "Encode=0\r\nBytes In=0\r\nBytes Out=0\r\nMsgs In=0\r\n"
                                "Msgs Out=0\r\n\r\n") +
                           User(3, "ann", "300") + "[XLT]\r\nCount=0\r\n";
};

TEST_F(SaveCountersTest, NobodyChangedLeavesTheFileUntouched) {
  // The inode number tells whether the file was replaced by a new one; equal contents alone would
  // not reveal a rewrite with the same text.
  struct stat before {};
  ASSERT_EQ(0, stat("KESTRO.INI", &before));
  SaveCounters();
  struct stat after {};
  ASSERT_EQ(0, stat("KESTRO.INI", &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
}

TEST_F(SaveCountersTest, ChangedUserGetsAllEightKeys) {
  TUser& john = *UserList[0];
  john.BytesOut = 1234;
  john.MsgsOut = 1;
  // SaveCounters() goes by this flag and not by comparing values, so a counter changed without it
  // would not be written.
  john.Changed = true;
  SaveCounters();
  // The two keys already there keep their place and get the values as loaded, so 12abc becomes 0
  // and 257 becomes 1. The six missing ones follow in a fixed order, ahead of the blank line that
  // closes the section. Everything from [User 2] on stays as it was.
  const std::string want =
      kGeneral + "Users=3\r\n\r\n" +
      User(1, "john", "100",
           "Bytes In=0\r\nFull Info=1\r\nPOP Lastread=0\r\nDecode=0\r\nEncode=0\r\n"
           "Bytes Out=1234\r\nMsgs In=0\r\nMsgs Out=1\r\n\r\n") +
      kIni.substr(kIni.find("[User 2]"));
  EXPECT_EQ(want, dir.ReadFile("KESTRO.INI"));
}

TEST_F(SaveCountersTest, OnlyChangedUsersAreWrittenEvenWhenTheFileWasEdited) {
  UserList[1]->PopLastread = 42;
  UserList[1]->Changed = true;
  // An edit made during the run survives: the file is read again for the write.
  std::string edited = kIni;
  // The 8 is the length of Name=ann. The edit changes the section of a user without the Changed
  // flag, so writing back the text read at the start would lose it.
  edited.replace(edited.find("Name=ann"), 8, "Name=anna");
  dir.WriteFile("KESTRO.INI", edited);
  SaveCounters();
  std::string want = edited;
  // The 16 characters replaced are POP Lastread = 5 with its blanks, which must be kept. Mary's
  // other seven keys already hold the values in memory, so nothing else in her section differs,
  // the comment line included.
  want.replace(want.find("POP Lastread = 5"), 16, "POP Lastread = 42");
  EXPECT_EQ(want, dir.ReadFile("KESTRO.INI"));
}

TEST_F(SaveCountersTest, UserWithoutSectionAnyMoreGetsANewOne) {
  UserList[2]->MsgsIn = 2;
  UserList[2]->Changed = true;
  // Cuts off [User 3] and all that follows, so the section has to be added at the end of the file.
  // It gets the eight counters only; Name, Address and eMail are not restored.
  std::string edited = kIni.substr(0, kIni.find("[User 3]"));
  dir.WriteFile("KESTRO.INI", edited);
  SaveCounters();
  EXPECT_EQ(edited +
                "[User 3]\r\nPOP Lastread=0\r\nFull Info=0\r\nDecode=0\r\nEncode=0\r\n"
                "Bytes In=0\r\nBytes Out=0\r\nMsgs In=2\r\nMsgs Out=0\r\n",
            dir.ReadFile("KESTRO.INI"));
}

TEST_F(SaveCountersTest, FailedWriteRaisesAndKeepsTheFile) {
  UserList[0]->MsgsOut = 9;
  UserList[0]->Changed = true;
  FaultyFileApi disk;
  // The write fails with the error for a full disk, and the expected failure names the file
  // without that reason.
  disk.FailWrite("KESTRO.INI", ENOSPC);
  platform::ScopedFileApi use(disk);
  try {
    SaveCounters();
    ADD_FAILURE() << "no failure";
  } catch (const platform::Failure& failure) {
    EXPECT_STREQ("Unable to write to KESTRO.INI", failure.what());
  }
  // The old text must still be there in full: a failed write may leave neither a shortened nor a
  // half-written configuration.
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
}

}  // namespace

namespace {

TEST_F(ConfigTest, SmtpSettingsPerUserOverrideGeneral) {
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1.5\r\nNetmailPath=netmail\r\n"
                "smtp=[2001:db8::25]:587\r\nsmtp security=starttls\r\nSMTP USER=gate\r\n"
                "Smtp Password=general-secret\r\ntls verify=no\r\nTLS CA FILE=ca.pem\r\n"
                "Users=3\r\n" +
                    User(1, "john", "100") +
                    User(2, "mary", "101",
                         "SMTP=mail.example.org\r\nSMTP SECURITY=Tls\r\nsmtp user=mary\r\n"
                         "SMTP Password=mary-secret\r\n") +
                    User(3, "kim", "102", "SMTP Security=SSL3\r\n"));
  ASSERT_EQ(-1, Load());
  struct Case {
    // A null pointer asks for the settings of [General] alone, without any user.
    const TUser* User;
    std::string Host;
    int Port;
    SmtpSecurity Security;
    std::string Login;
    std::string Password;
  };
  // John sets nothing and gets all of [General]. Mary names a server without a port and gets port
  // 0, not the 587 of [General]: the port belongs to the server it was written with. The address
  // in square brackets loses them in Host, and its own colons are not mistaken for the one before
  // the port.
  const std::vector<Case> cases = {
      {nullptr, "2001:db8::25", 587, SmtpSecurity::kStartTls, "gate", "general-secret"},
      {UserList[0].get(), "2001:db8::25", 587, SmtpSecurity::kStartTls, "gate", "general-secret"},
      {UserList[1].get(), "mail.example.org", 0, SmtpSecurity::kTls, "mary", "mary-secret"},
  };
  for (const Case& c : cases) {
    const SmtpSettings s = SmtpSettingsFor(c.User);
    SCOPED_TRACE(c.Host + " " + c.Login);
    EXPECT_EQ("", s.Problem);
    EXPECT_EQ(c.Host, s.Host);
    EXPECT_EQ(c.Port, s.Port);
    EXPECT_EQ(c.Security, s.Security);
    EXPECT_EQ(c.Login, s.User);
    EXPECT_EQ(c.Password, s.Password);
    // TLS Verify and TLS CA File are set only in [General], so they hold for mary's own server as
    // well.
    EXPECT_FALSE(s.Verify);
    EXPECT_EQ("ca.pem", s.CaFile);
  }
  // A value the gateway does not know is no reason to guess: that user's mail
  // is held back, and the reason names the key.
  const SmtpSettings kim = SmtpSettingsFor(UserList[2].get());
  EXPECT_EQ("`SMTP Security' has the unknown value SSL3 (None, STARTTLS or TLS)", kim.Problem);
}

TEST_F(ConfigTest, SmtpSessionPerUserOverridesGeneral) {
  dir.WriteFile("KESTRO.INI", kGeneral + "SMTP Session=shared\r\nUsers=3\r\n" +
                                  User(1, "john", "100") +
                                  User(2, "mary", "101", "SMTP Session=PerMessage\r\n") +
                                  User(3, "kim", "102", "SMTP Session=Pooled\r\n"));
  ASSERT_EQ(-1, Load());
  // Shared comes from [General] for the gateway and for john, while mary's PerMessage turns it off
  // again for her alone. Kim's unknown value is not replaced by that of [General] but reported as
  // a problem.
  EXPECT_TRUE(SmtpSettingsFor(nullptr).SharedSession);
  EXPECT_TRUE(SmtpSettingsFor(UserList[0].get()).SharedSession);
  EXPECT_FALSE(SmtpSettingsFor(UserList[1].get()).SharedSession);
  EXPECT_EQ("", SmtpSettingsFor(UserList[1].get()).Problem);
  EXPECT_EQ("`SMTP Session' has the unknown value Pooled (PerMessage or Shared)",
            SmtpSettingsFor(UserList[2].get()).Problem);
}

TEST_F(ConfigTest, WithoutTheNewKeysSmtpStaysAsItWas) {
  dir.WriteFile("KESTRO.INI", kGeneral + "Users=1\r\n" + User(1, "john", "100"));
  ASSERT_EQ(-1, Load());
  // Port 0 means that no port was written, and certificates count as checked even though the
  // connection uses no TLS.
  const SmtpSettings s = SmtpSettingsFor(UserList[0].get());
  EXPECT_EQ("", s.Problem);
  EXPECT_EQ("127.0.0.1", s.Host);
  EXPECT_EQ(0, s.Port);
  EXPECT_EQ(SmtpSecurity::kNone, s.Security);
  EXPECT_EQ("", s.User);
  EXPECT_TRUE(s.Verify);
  EXPECT_EQ("", s.CaFile);
  EXPECT_FALSE(s.SharedSession);
}

}  // namespace

// The fixture and helpers come from the unnamed namespace above; its names can be used in the rest
// of this file, also outside its braces.
TEST_F(ConfigTest, CharsetByItsFidoNetIdentifier) {
  struct Case {
    std::string line;        // the Charset line of user 1, if any
    const char* identifier;  // nullptr: no set
    bool warned;
  };
  // The identifier compared is the one the charset table holds, not the text of the file: koi8-r
  // gives KOI8-R, and +7_FIDO is another name for CP866. An empty value counts as not set and
  // brings no warning, while cp-866 is no known name and does.
  const std::vector<Case> cases = {
      {"", nullptr, false},
      {"Charset=CP866\r\n", "CP866", false},
      {"charset = koi8-r \r\n", "KOI8-R", false},
      {"Charset=+7_FIDO\r\n", "CP866", false},
      {"Charset=UTF-8\r\n", "UTF-8", false},
      {"Charset=\r\n", nullptr, false},
      {"Charset=cp-866\r\n", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    NodeDir caseDir;
    platform::CapturingConsole caseConsole;
    platform::ScopedConsole use(caseConsole);
    caseDir.WriteFile("KESTRO.INI", kGeneral + "Users=1\r\n" + User(1, "john", "100", c.line));
    ASSERT_EQ(-1, Load());
    const TUser& john = *UserList[0];
    // The null case is kept apart because there is no charset to take an identifier from, and a
    // null pointer cannot be compared as text.
    if (c.identifier) {
      ASSERT_NE(nullptr, john.Charset);
      EXPECT_EQ(c.identifier, john.Charset->Identifier);
    } else {
      EXPECT_EQ(nullptr, john.Charset);
    }
    // The wanted warning names cp-866, so another case with warned set would need its own text
    // here.
    EXPECT_EQ(c.warned ? "WARNING: `Charset' has an unknown value cp-866 for User #1, Xlat is "
                         "used instead\n"
                       : "",
              caseConsole.Text);
  }
}

TEST_F(ConfigTest, MimeAndFilesKeys) {
  struct Case {
    std::string general;  // the MIME line of [General], if any
    std::string user;     // the Files line of user 1, if any
    bool mime;
    const char* files;
  };
  // Only Yes turns MIME on, in any letter case and with blanks around it; 1 does not. A blank
  // inside a directory name is kept. There is no ResetConfig() between the cases, so the rows
  // after a Yes also show that a new load turns the setting off again.
  const std::vector<Case> cases = {
      {"", "", false, ""},
      {"MIME=Yes\r\n", "Files=files\r\n", true, "files"},
      {"mime = yes \r\n", "files=/srv/fido/in files\r\n", true, "/srv/fido/in files"},
      {"MIME=No\r\n", "", false, ""},
      {"MIME=1\r\n", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.general + c.user);
    NodeDir caseDir;
    caseDir.WriteFile("KESTRO.INI",
                      kGeneral + c.general + "Users=1\r\n" + User(1, "john", "100", c.user));
    ASSERT_EQ(-1, Load());
    EXPECT_EQ(c.mime, MimeEnabled);
    EXPECT_EQ(c.files, UserList[0]->Files);
  }
}
