#include "config/ConfigCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "platform/IniFile.h"
#include "support/NodeDir.h"

namespace {

const std::string kGeneral =
    "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=1\r\n";
const std::string kUser = "[User 1]\r\nName=John\r\nAddress=100\r\neMail=john@example.org\r\n";

std::vector<std::string> Check(const NodeDir& dir, const std::string& ini) {
  dir.WriteFile("KESTRO.INI", ini);
  const platform::IniFile file("KESTRO.INI");
  ReadConfigForCheck(file);
  return CheckConfigFile(file);
}

TEST(ConfigCheck, AGoodConfigurationHasNoProblem) {
  NodeDir dir;
  EXPECT_EQ(std::vector<std::string>{}, Check(dir, kGeneral + kUser));
}

// What is likely a mistake, though a run goes on: one warning each.
TEST(ConfigCheck, WarnsOfWhatIsLikelyAMistake) {
  struct Case {
    std::string ini;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kGeneral + kUser + "POP=john@mail.example.org\r\nPOP Password=x\r\n",
       "WARNING: [User 1] POP Security: None, the password goes to mail.example.org without TLS"},
      {kGeneral + kUser + "POP=john@127.0.0.1\r\n",
       "WARNING: [User 1] POP Password: empty, the mailbox john@127.0.0.1 is never checked"},
      {kGeneral + kUser + "POP UIDL=maybe\r\n",
       "WARNING: [User 1] POP UIDL: maybe is neither Yes nor No, it counts as No"},
      {kGeneral + "SMTP User=gate\r\n" + kUser,
       "WARNING: [General] SMTP Password: empty while SMTP User is set"},
      {kGeneral + kUser + "SMTP Password=x\r\n",
       "WARNING: [User 1] SMTP User: empty while SMTP Password is set"},
      {kGeneral + "HELO=my host\r\n" + kUser, "WARNING: [General] HELO: holds a blank"},
      {kGeneral + "TLS Verify=off\r\n" + kUser,
       "WARNING: [General] TLS Verify: off is neither Yes nor No, certificates are checked"},
      {kGeneral + kUser + "[User 2]\r\nName=x\r\n",
       "WARNING: [User 2]: beyond Users, which is 1, the section is ignored"},
      {kGeneral + kUser + "[User 01]\r\nName=x\r\n",
       "WARNING: [User 01]: unknown section, likely a typo"},
      {kGeneral + kUser + "[XLT]\r\nCount=1\r\nTable 1=x\r\n",
       "WARNING: [XLT] Table 1: entry 1 lacks Table, Charset or XLat 1, it is skipped"},
      {kGeneral + kUser + "[XLT]\r\nCount=0\r\nTable 1=x\r\n",
       "WARNING: [XLT] Table 1: beyond Count, which is 0, it is ignored"},
      {kGeneral + kUser + "[XLT]\r\nCout=1\r\n", "WARNING: [XLT] Cout: unknown key, likely a typo"},
      {"[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=-1\r\n",
       "WARNING: [General] Users: -1, no user is served"},
      {kGeneral + "[User 1]\r\nName=John\r\nAddress=2:5020/1o0\r\neMail=john@example.org\r\n",
       "WARNING: [User 1] Address: 2:5020/1o0 holds characters that belong to no FidoNet address, "
       "it reads as 2:5020/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    NodeDir dir;
    const std::vector<std::string> lines = Check(dir, c.ini);
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// Bounce, Retry Days and Sysop: known keys, and their values checked.
TEST(ConfigCheck, DeliveryStatusKeys) {
  struct Case {
    std::string general;
    std::string want;  // empty: no problem
  };
  const std::vector<Case> cases = {
      {"Bounce=Yes\r\nRetry Days=3\r\nSysop=Sam Sysop\r\n", ""},
      {"Bounce=No\r\n", ""},
      {"Bounce=maybe\r\n",
       "WARNING: [General] Bounce: maybe is neither Yes nor No, it counts as No"},
      {"Bounce=Yes\r\nRetry Days=0\r\n",
       "WARNING: [General] Retry Days: 0 is no positive number of days, 5 are used"},
      {"Bounce=Yes\r\nRetry Days=five\r\n",
       "WARNING: [General] Retry Days: five is no positive number of days, 5 are used"},
      {"Retry Days=3\r\n", "WARNING: [General] Retry Days: set while Bounce is not Yes"},
      {"Sysop=sysop@example.org\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
      {"Sysop=UUCP\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
      {"Sysop=" + std::string(36, 'a') + "\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.general);
    NodeDir dir;
    const std::vector<std::string> lines = Check(dir, kGeneral + c.general + kUser);
    if (c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, lines);
      continue;
    }
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

TEST(ConfigCheck, ManyMissingUserSectionsMakeOneLine) {
  NodeDir dir;
  const std::vector<std::string> lines = Check(
      dir,
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=2000000000\r\n" +
          kUser);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(
      "ERROR: [General] Users: 2000000000, but 1999999999 of the sections [User 1] to [User "
      "2000000000] are missing",
      lines[0]);
}

TEST(ConfigCheck, ATableThatLoadsServesItsUser) {
  NodeDir dir;
  dir.WriteFile("good.xlt", std::string("\xE0\x80", 2));
  const std::vector<std::string> lines =
      Check(dir, kGeneral + kUser +
                     "Xlat=GOOD\r\n[XLT]\r\nCount=1\r\nTable 1=good\r\nCharset 1=koi8-r\r\n"
                     "XLat 1=good.xlt\r\n");
  EXPECT_EQ(std::vector<std::string>{}, lines);
}

}  // namespace
