// Runs that overlap in one node directory, as cron starts them: the second one
// finds the directory taken and ends without touching the mail or the counters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

const std::string kIni =
    "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\nUsers=1\r\n\r\n"
    "[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\nHome=home\r\n";

// A mailbox index listing one message: a run that may work converts it.
std::string OneMessageIndex() {
  std::string index(12, '\0');
  index[4] = 1;
  std::string record(276, '\0');
  record.replace(16, 11, "home/in.eml");
  return index + record;
}

void WriteNode(const NodeDir& dir) {
  dir.WriteFile("KESTRO.INI", kIni);
  dir.MakeDir("netmail");
  dir.WriteFile("home/mailbox.idx", OneMessageIndex());
  dir.WriteFile("home/in.eml", "From: a@b.c\r\nSubject: hi\r\n\r\nHello\r\n");
}

TEST(RunLock, ASecondRunEndsWithoutTouchingAnything) {
  NodeDir dir;
  WriteNode(dir);
  // flock(1) holds the lock the way a running gateway does.
  RunResult run =
      RunShell(dir.Path(), std::string("flock -n KESTRO.LCK ") + KESTRO_BINARY + " </dev/null");
  EXPECT_EQ(4, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("ERROR: Another run of the gateway is working in this directory, "
                            "this run ends"))
      << run.Output;
  EXPECT_EQ(kIni, dir.ReadFile("KESTRO.INI"));
  EXPECT_EQ(OneMessageIndex(), dir.ReadFile("home/mailbox.idx"));
  EXPECT_TRUE(dir.Exists("home/in.eml"));
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.LOG").find("Another run of the gateway"));
}

TEST(RunLock, ALockLeftByAKilledRunDoesNotBlock) {
  NodeDir dir;
  WriteNode(dir);
  // A run killed while it held the lock: the file stays, the lock goes with it.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open((dir.Path() + "/KESTRO.LCK").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  close(ready[1]);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(dir.Exists("KESTRO.LCK"));

  RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_FALSE(dir.Exists("home/in.eml")) << run.Output;
  EXPECT_EQ(12u, dir.ReadFile("home/mailbox.idx").size());
}

}  // namespace
