#include "app/Driver.h"

#include <gtest/gtest.h>

#include "config/Config.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/NodeDir.h"

namespace {

const char* const kBanner = "Kestro v1.4 (Win32) - The Internet <-> Fido Gateway\n";
const char* const kUsage =
    "Usage: Kestro [POP|/?\n"
    " POP - checks all POP3 servers metioned in the configuration file\n"
    " CHECK - checks the configuration file and the mail servers\n"
    "  /? - Run KESTRO Help\n";

const char* const kIni =
    "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\nUsers=1\r\n"
    "[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n";

class DriverTest : public testing::Test {
 protected:
  int Run(std::vector<std::string> arguments) {
    std::vector<const char*> argv{"kestro"};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    return RunGateway(static_cast<int>(argv.size()), argv.data());
  }
  NodeDir dir;
  platform::FixedClock clock{platform::LocalTime{}};
  platform::ScopedClock useClock{clock};
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole{console};
};

TEST_F(DriverTest, CommandLinesThatEndBeforeTheConfiguration) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"/?"}, std::string(kBanner) + "Starting Help engine\n"},
      {{"/h"}, std::string(kBanner) + "Starting Help engine\n"},
      {{"/H"}, std::string(kBanner) + "Starting Help engine\n"},
      {{"/x"}, std::string(kBanner) + kUsage},
      {{"popp"}, std::string(kBanner) + kUsage},
      {{""}, std::string(kBanner) + kUsage},
      {{"-?"}, std::string(kBanner) + kUsage},
      {{"POP", "extra"}, kBanner},
      {{"/?", "/?", "/?"}, kBanner},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    console.Text.clear();
    EXPECT_EQ(0, Run(c.arguments));
    EXPECT_EQ(c.output, console.Text);
    EXPECT_FALSE(dir.Exists("KESTRO.LOG")) << "help and usage never write the log";
  }
}

TEST_F(DriverTest, HelpPrintsATextHelpFile) {
  dir.WriteFile("KESTRO.HLP", "Kestro help\r\n\r\nline two\rline three\nlast\x1Ahidden");
  EXPECT_EQ(0, Run({"/?"}));
  EXPECT_EQ(
      std::string(kBanner) + "Starting Help engine\nKestro help\n\nline two\nline three\nlast\n",
      console.Text);
}

TEST_F(DriverTest, HelpLeavesABinaryHelpFileAlone) {
  dir.WriteFile("KESTRO.HLP", std::string("?_\x03\0\x01\x02 binary", 13));
  EXPECT_EQ(0, Run({"/H"}));
  EXPECT_EQ(std::string(kBanner) + "Starting Help engine\n", console.Text);
}

TEST_F(DriverTest, ScanModeOrderOfTheConsoleLines) {
  dir.WriteFile("KESTRO.INI", kIni);
  dir.MakeDir("netmail");
  EXPECT_EQ(0, Run({}));
  const std::string& text = console.Text;
  ASSERT_EQ(0u, text.find(kBanner)) << text;
  size_t netmail = text.find("Scanning Netmail...\n");
  size_t mailboxes = text.find("\nScanning Mail Boxes...\n");
  ASSERT_NE(std::string::npos, netmail) << text;
  ASSERT_NE(std::string::npos, mailboxes) << text;
  EXPECT_LT(netmail, mailboxes);
  // The line break before "Scanning Mail Boxes..." is always written: with an
  // empty netmail directory it leaves an empty line.
  EXPECT_NE(std::string::npos, text.find("\n\nScanning Mail Boxes...\n")) << text;
}

TEST_F(DriverTest, PopModeInAnyCaseSkipsTheScans) {
  dir.WriteFile("KESTRO.INI", kIni);
  for (const char* argument : {"POP", "pop", "Pop"}) {
    SCOPED_TRACE(argument);
    console.Text.clear();
    EXPECT_EQ(0, Run({argument}));
    EXPECT_EQ(std::string::npos, console.Text.find("Scanning")) << console.Text;
    EXPECT_EQ(0u, console.Text.find(kBanner));
  }
}

TEST_F(DriverTest, ConfigurationErrorsGiveTheirExitCodes) {
  EXPECT_EQ(2, Run({}));
  EXPECT_EQ(std::string(kBanner) + "ERROR: `Address' variable is not defined\n", console.Text);
  console.Text.clear();
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=n\r\nSMTP=s\r\nUsers=1\r\n");
  EXPECT_EQ(3, Run({"pop"}));
  EXPECT_EQ(std::string(kBanner) + "ERROR: `Name' variable is not defined for User #1\n",
            console.Text);
}

TEST_F(DriverTest, UnhandledFailureIsOneLineAndCode1) {
  dir.WriteFile(
      "KESTRO.INI",
      std::string(kIni) + "[XLT]\r\nCount=1\r\nTable 1=t\r\nCharset 1=c\r\nXLat 1=no.xlt\r\n");
  EXPECT_EQ(1, Run({}));
  EXPECT_EQ(std::string(kBanner) + "Cannot open file no.xlt\n", console.Text);
}

}  // namespace
