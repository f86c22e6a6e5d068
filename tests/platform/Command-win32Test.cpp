#include <gtest/gtest.h>

#include <string>

#include "auth/Credentials.h"
#include "platform/Command.h"

namespace {

// The Windows runner: CreateProcessW with a command line built from the
// words, the output through a pipe. cmd.exe exists wherever Windows (or Wine)
// does.

struct RunCase {
  const char* Command;
  bool Ok;
  const char* Expected;  // the line, or a part of the reason
};

TEST(FirstLineOfCommandWindows, TakesTheFirstLineAndNamesTheExitStatus) {
  const RunCase cases[] = {
      {"cmd /c echo token-from-cmd", true, "token-from-cmd"},
      {"cmd /c \"echo first&& echo second\"", true, "first"},
      {"cmd /c exit 3", false, "exit status 3"},
      {"cmd /c echo.", false, "an empty first line"},
      {"C:\\no\\such\\token-helper.exe", false, "cannot be started"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.Command);
    std::string line;
    std::string reason;
    EXPECT_EQ(c.Ok, platform::FirstLineOfCommand(c.Command, line, reason)) << reason;
    if (c.Ok) {
      EXPECT_EQ(c.Expected, line);
    } else {
      EXPECT_NE(std::string::npos, reason.find(c.Expected)) << reason;
    }
  }
}

TEST(FirstLineOfCommandWindows, AnAccountSecretRunsItsCommandOnce) {
  AccountSecret secret("", "cmd /c echo windows-token", "SMTP Password Command", "User #1");
  std::string token;
  std::string error;
  ASSERT_TRUE(secret.Get(token, error)) << error;
  EXPECT_EQ("windows-token", token);
  ASSERT_TRUE(secret.Get(token, error));
  EXPECT_EQ(1, secret.Runs());
}

}  // namespace
