// The built program run as a sysop would run it, in a node directory.
#include <gtest/gtest.h>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

const std::string kBanner = "Kestro v1.4 (Win32) - The Internet <-> Fido Gateway\n";
const std::string kUsage =
    "Usage: Kestro [POP|/?\n"
    " POP - checks all POP3 servers metioned in the configuration file\n"
    " CHECK - checks the configuration file and the mail servers\n"
    "  /? - Run KESTRO Help\n";
const std::string kIni =
    "; node configuration\r\n[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\n"
    "SMTP=127.0.0.1\r\nUsers=1\r\n\r\n[User 1]\r\nName=John Smith\r\nAddress=100\r\n"
    "eMail=john@example.org\r\nBytes In=12abc\r\nFull Info=257\r\n";

// The log without its time stamps: "dd-mmm-yyyy, hh:mm:ss" and two blanks.
std::string LogMessages(const std::string& log) {
  std::string messages;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    EXPECT_GE(line.size(), 23u) << line;
    EXPECT_EQ(", ", line.substr(11, 2)) << line;
    EXPECT_EQ("  ", line.substr(21, 2)) << line;
    messages += line.substr(std::min<size_t>(23, line.size())) + "\n";
    start = end + 2;
  }
  return messages;
}

TEST(DriverRun, ArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string output;
    bool logs;
  };
  const std::vector<Case> cases = {
      {{"/?"}, 0, kBanner + "Starting Help engine\n", false},
      {{"/h"}, 0, kBanner + "Starting Help engine\n", false},
      {{"/help"}, 0, kBanner + kUsage, false},
      {{"scan"}, 0, kBanner + kUsage, false},
      {{"POP", "now"}, 0, kBanner, false},
      {{"a", "b", "c"}, 0, kBanner, false},
      {{}, 2, kBanner + "ERROR: `Address' variable is not defined\n", true},
      {{"pop"}, 2, kBanner + "ERROR: `Address' variable is not defined\n", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    NodeDir dir;  // no KESTRO.INI, no KESTRO.HLP
    RunResult run = RunKestro(dir.Path(), c.arguments);
    EXPECT_EQ(c.code, run.ExitCode);
    EXPECT_EQ(c.output, run.Output) << "no BEL when the console is not a terminal";
    EXPECT_EQ(c.logs, dir.Exists("KESTRO.LOG"));
  }
}

TEST(DriverRun, MissingConfigurationIsLoggedWithATimeStamp) {
  NodeDir dir;
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(2, run.ExitCode);
  EXPECT_EQ("ERROR: `Address' variable is not defined\n", LogMessages(dir.ReadFile("KESTRO.LOG")));
  EXPECT_FALSE(dir.Exists("KESTRO.INI")) << "a missing configuration is not created";
}

TEST(DriverRun, HelpFileIsShownAsText) {
  NodeDir dir;
  dir.WriteFile("KESTRO.HLP", "Kestro gateway\r\n  run it in the node directory\r\n");
  RunResult run = RunKestro(dir.Path(), {"/?"});
  EXPECT_EQ(0, run.ExitCode);
  EXPECT_EQ(kBanner + "Starting Help engine\nKestro gateway\n  run it in the node directory\n",
            run.Output);
}

TEST(DriverRun, ScanModeLeavesAnUnchangedConfigurationByteForByte) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", kIni);
  dir.MakeDir("netmail");
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(0u, run.Output.find(kBanner + "Scanning Netmail...\n")) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("\n\nScanning Mail Boxes...\n")) << run.Output;
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
  EXPECT_FALSE(dir.Exists("KESTRO.INI.new"));
}

TEST(DriverRun, PopModeRunsWithoutTheScans) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", kIni);
  dir.MakeDir("netmail");
  RunResult run = RunKestro(dir.Path(), {"Pop"});
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(0u, run.Output.find(kBanner));
  EXPECT_EQ(std::string::npos, run.Output.find("Scanning")) << run.Output;
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
}

TEST(DriverRun, BrokenStoredMessagesAreLeftAsTheyAre) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", kIni);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"netmail/1.msg", ""},
      {"netmail/2.MSG", std::string(100, '\0')},
      {"netmail/3.msg", std::string("John Smith\0", 11)},
      {"netmail/readme.msg", "not a message"},
  };
  for (const auto& [name, bytes] : files) dir.WriteFile(name, bytes);
  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(dir.Exists(name));
    EXPECT_EQ(bytes, dir.ReadFile(name));
  }
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
}

TEST(DriverRun, UnusableLogEndsTheRunWithCode1) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", "[General]\r\nAddress=2:5020/1\r\n");
  dir.MakeDir("KESTRO.LOG");  // unusable as files, even for root
  dir.MakeDir("Kestro.Log");
  RunResult run = RunKestro(dir.Path(), {});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_EQ(kBanner +
                "WARNING: Could not use the Log file defined, using Kestro.Log\n"
                "ERROR: Could not open the Log file\n",
            run.Output);
  EXPECT_EQ("[General]\r\nAddress=2:5020/1\r\n", dir.ReadFile("KESTRO.INI"));
}

TEST(DriverRun, BeepIsABelOnATerminalOnly) {
  NodeDir dir;
  // script(1) gives the program a terminal; the terminal turns "\n" into CR LF.
  RunResult run = RunShell(dir.Path(), std::string("script -qec ") + KESTRO_BINARY + " /dev/null");
  EXPECT_EQ(2, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("Gateway\r\n\aERROR: `Address' variable is not defined\r\n"))
      << run.Output;
  run = RunKestro(dir.Path());
  EXPECT_EQ(kBanner + "ERROR: `Address' variable is not defined\n", run.Output);
}

TEST(DriverRun, LogFallsBackToKestroLog) {
  NodeDir dir;
  dir.MakeDir("KESTRO.LOG");
  RunResult run = RunKestro(dir.Path(), {});
  EXPECT_EQ(2, run.ExitCode);
  EXPECT_EQ(kBanner +
                "WARNING: Could not use the Log file defined, using Kestro.Log\n"
                "ERROR: `Address' variable is not defined\n",
            run.Output);
  EXPECT_EQ("ERROR: `Address' variable is not defined\n", LogMessages(dir.ReadFile("Kestro.Log")));
}

}  // namespace
