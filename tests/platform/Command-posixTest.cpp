/*
 * Checks how a secret is fetched from an external command and how long it is kept.
 * FirstLineOfCommand splits a command line itself, runs the program without a shell and returns
 * its first output line, provided the run ends well within the time and size limits. AccountSecret
 * builds on it: the first Get runs the command, later ones repeat the stored result, and Renew
 * allows one more run. RunAccountSecret hands out one shared object per account key until
 * ForgetAccountSecrets is called. The commands work in the test's scratch directory, where the
 * files they write are looked up.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "auth/Credentials.h"
#include "platform/Command.h"
#include "support/NodeDir.h"

namespace {

// The time limit of the commands for one test.
class ScopedCommandTimeLimit {
 public:
  // The limit is shared by the whole process. The destructor sets the default, not the former
  // value, so these objects should not be nested.
  explicit ScopedCommandTimeLimit(int milliseconds) { platform::SetCommandTimeLimit(milliseconds); }
  ~ScopedCommandTimeLimit() { platform::SetCommandTimeLimit(platform::kDefaultCommandTimeLimit); }
};

struct RunCase {
  const char* Command;
  bool Ok;
  // With Ok set, nullptr means 65535 times "x", the line of the longest accepted output.
  const char* Line;    // the secret when Ok
  const char* Reason;  // a part of the reason otherwise
  int Limit = platform::kDefaultCommandTimeLimit;  // ms; lowered for the hanging ones
};

TEST(FirstLineOfCommand, TakesTheFirstLineOfASuccessfulRunAndNamesEveryFailure) {
  NodeDir dir;
  // The bound of 65536 bytes includes the line end: 65535 characters and a newline just fit. A
  // line that arrives in time is not enough, since the command must also end by itself with status
  // 0, as "echo early; sleep 600" shows.
  const RunCase cases[] = {
      {"printf token-1\\nsecond\\n", true, "token-1", ""},
      {"printf \"tok en\\r\\nrest\"", true, "tok en", ""},
      {"printf last-line-without-end", true, "last-line-without-end", ""},
      // Exactly the bound is accepted.
      {"sh -c \"head -c 65535 /dev/zero | tr '\\\\0' x; echo\"", true, nullptr, ""},
      {"sh -c \"echo not-the-secret; exit 3\"", false, nullptr, "exit status 3"},
      {"true", false, nullptr, "no output (exit status 0)"},
      {"echo", false, nullptr, "an empty first line (exit status 0)"},
      // Standard input is empty, not the gateway's own.
      {"cat", false, nullptr, "no output"},
      {"head -c 70000 /dev/zero", false, nullptr, "more than 65536 bytes"},
      {"sleep 600", false, nullptr, "killed after 300 ms", 300},
      {"sh -c \"echo early; sleep 600\"", false, nullptr, "killed after 300 ms", 300},
      {"sh -c \"kill -9 $$\"", false, nullptr, "ended by signal 9"},
      {"/nonexistent/token-helper", false, nullptr, "cannot be started"},
      {"\"unclosed", false, nullptr, "double quote"},
      {"   ", false, nullptr, "no program"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.Command);
    ScopedCommandTimeLimit limit(c.Limit);
    std::string line;
    std::string reason;
    EXPECT_EQ(c.Ok, platform::FirstLineOfCommand(c.Command, line, reason)) << reason;
    if (c.Ok) {
      EXPECT_EQ(c.Line != nullptr ? std::string(c.Line) : std::string(65535, 'x'), line);
    }
    if (!c.Ok) {
      EXPECT_NE(std::string::npos, reason.find(c.Reason)) << reason;
      // The reason ends up in messages, so it must not repeat what the command printed, even when
      // a failed run did print a line.
      EXPECT_EQ(std::string::npos, reason.find("not-the-secret"));
      EXPECT_TRUE(line.empty());
    }
  }
}

// printf repeats its format for each argument, so the output shows how the line was split: "a;b",
// "$(touch<x)", "|", "`id`" and ">out", each followed by a bar. A shell would have run touch or
// created "out".
TEST(FirstLineOfCommand, NoShellSeesTheLine) {
  NodeDir dir;
  std::string line;
  std::string reason;
  ASSERT_TRUE(
      platform::FirstLineOfCommand("printf %s| a;b $(touch<x) \"|\" `id` >out", line, reason))
      << reason;
  EXPECT_EQ("a;b|$(touch<x)|||`id`|>out|", line);
  EXPECT_FALSE(dir.Exists("x"));
  EXPECT_FALSE(dir.Exists("out"));
}

TEST(FirstLineOfCommand, AKilledCommandTakesItsChildrenAlong) {
  NodeDir dir;
  // Long enough for the script to note its child first, however loaded the
  // machine.
  ScopedCommandTimeLimit limit(3000);
  std::string line;
  std::string reason;
  // The child notes its pid and would hold the pipe open for ten minutes.
  EXPECT_FALSE(
      platform::FirstLineOfCommand("sh -c \"sleep 600 & echo $! >child; wait\"", line, reason));
  const std::string child = dir.ReadFile("child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = std::stoi(child);
  // Reaped by init once killed; at worst a zombie for a moment.
  bool gone = false;
  // Waits at most 200 times 10 ms, two seconds. Signal 0 sends nothing and just tells whether the
  // process exists; a "Z" after the name in its stat file means that it has ended and waits to be
  // reaped.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(pid, 0) != 0 ||
           ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

// A token helper for the tests: prints "wrong-N" and then "right-N" on its
// later runs, counting them in `counter`.
std::string CountingHelper(const NodeDir& dir, const std::string& name) {
  // The count lives in a file beside the script, because each run is a new process. The first run
  // prints "wrong-1" and the second "right-2".
  dir.WriteFile(name,
                "#!/bin/sh\n"
                "n=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
                "n=$((n+1))\n"
                "echo $n >\"$0.count\"\n"
                "if [ $n -eq 1 ]; then echo wrong-$n; else echo right-$n; fi\n");
  const std::string path = dir.Path() + "/" + name;
  // The script is started directly, without a shell, so it needs the execute permission.
  chmod(path.c_str(), 0755);
  return path;
}

// Get keeps returning the stored token, even one the server would refuse, until Renew replaces it.
TEST(AccountSecret, RunsItsCommandOnceAndRenewsOnce) {
  NodeDir dir;
  const std::string helper = CountingHelper(dir, "helper");
  AccountSecret secret("", helper, "SMTP Password Command", "User #2");
  std::string token;
  std::string error;
  ASSERT_TRUE(secret.Get(token, error)) << error;
  EXPECT_EQ("wrong-1", token);
  ASSERT_TRUE(secret.Get(token, error));
  EXPECT_EQ("wrong-1", token);
  ASSERT_TRUE(secret.Renew(token, error)) << error;
  EXPECT_EQ("right-2", token);
  ASSERT_TRUE(secret.Get(token, error));
  EXPECT_EQ("right-2", token);
  // One renewal per run: a second refusal is a setup failure.
  EXPECT_FALSE(secret.Renew(token, error));
  EXPECT_EQ(2, secret.Runs());
  // The script's own count confirms that the refused second renewal started no process.
  EXPECT_EQ("2\n", dir.ReadFile("helper.count"));
}

// A failure is remembered like a token: the second Get gives the error again without another run.
// The whole error line is compared, so any output of the command in it would fail the test.
TEST(AccountSecret, AFailedCommandIsOneErrorLineWithoutTheOutputAndIsNotRunAgain) {
  NodeDir dir;
  AccountSecret secret("", "sh -c \"echo leaked-secret; exit 1\"", "POP Password Command",
                       "User #2");
  std::string token;
  std::string error;
  EXPECT_FALSE(secret.Get(token, error));
  EXPECT_EQ("ERROR: `POP Password Command' of User #2 failed (exit status 1), the mail stays",
            error);
  error.clear();
  EXPECT_FALSE(secret.Get(token, error));
  EXPECT_NE(std::string::npos, error.find("exit status 1"));
  EXPECT_EQ(1, secret.Runs());
}

// Without a command there is nothing to run again, so Renew refuses at once.
TEST(AccountSecret, APasswordIsGivenAsWrittenAndNeverRenewed) {
  AccountSecret secret("pw", "", "SMTP Password Command");
  std::string token;
  std::string error;
  ASSERT_TRUE(secret.Get(token, error));
  EXPECT_EQ("pw", token);
  EXPECT_FALSE(secret.Renew(token, error));
  EXPECT_EQ(0, secret.Runs());
}

TEST(AccountSecret, OneSecretPerAccountForTheWholeRun) {
  NodeDir dir;
  const std::string helper = CountingHelper(dir, "helper");
  auto a = RunAccountSecret("SMTP alice@127.0.0.1:25", "", helper, "SMTP Password Command", "");
  auto b = RunAccountSecret("SMTP alice@127.0.0.1:25", "", helper, "SMTP Password Command", "");
  auto c = RunAccountSecret("SMTP bob@127.0.0.1:25", "", helper, "SMTP Password Command", "");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  ForgetAccountSecrets();
  auto d = RunAccountSecret("SMTP alice@127.0.0.1:25", "", helper, "SMTP Password Command", "");
  // The old object is still held by a, so its address cannot be reused and different pointers do
  // mean different secrets.
  EXPECT_NE(a.get(), d.get());
}

}  // namespace
