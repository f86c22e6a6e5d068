// Runs on a full disk: the netmail directory or the work directory on a tiny
// private tmpfs (a mount namespace of the run's own). Nothing may be lost, and
// the run must say "ERROR: " with the cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"

namespace {

// Addresses 127.0.0.N of this file: Dovecot 135-136 (shared range of the
// hostile-input tests).

/// Runs kestro with `arguments` in `workDir` (relative to the node directory),
/// after a 64 KiB tmpfs has been mounted on `tinyDir` and filled up to
/// `freeKiB`. `inside` runs in the namespace after kestro (its view of the
/// tmpfs is gone afterwards). Output of kestro and of `inside`.
RunResult RunOnTinyDisk(const NodeDir& dir, const std::string& tinyDir, int freeKiB,
                        const std::string& workDir, const std::string& arguments,
                        const std::string& copyIn = "true", const std::string& inside = "true") {
  const std::string script =
      "set -e; mount -t tmpfs -o size=64k tmpfs " + tinyDir + "; " + copyIn +
      "; dd if=/dev/zero of=" + tinyDir + "/filler bs=1k count=" + std::to_string(60 - freeKiB) +
      " 2>/dev/null; cd " + workDir + "; set +e; " + std::string(KESTRO_BINARY) + " " + arguments +
      "; code=$?; cd " + dir.Path() + "; " + inside + "; exit $code";
  return RunShell(dir.Path(), "unshare -m sh -c '" + script + "' 2>&1");
}

std::string Ini(const std::string& netmail, const std::string& users) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=" + netmail +
         "\r\nSMTP=127.0.0.1\r\nUsers=1\r\n" + users + "[XLT]\r\nCount=0\r\n";
}

/// A mail body of `size` bytes in lines of 70.
std::string Body(size_t size) {
  std::string body;
  while (body.size() < size) body += std::string(70, 'k') + "\r\n";
  return body;
}

class DiskFullTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountPrivately()) GTEST_SKIP() << "no private mounts here (unshare/mount refused)";
  }
};

TEST_F(DiskFullTest, FullNetmailDirectoryKeepsTheMailboxMessage) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.WriteFile("KESTRO.INI", Ini("netmail",
                                  "[User 1]\r\nName=John Smith\r\nAddress=100\r\n"
                                  "eMail=john@example.org\r\nHome=home\r\n"));
  const std::string mail = "From: alice@example.com\r\nSubject: Big\r\n\r\n" + Body(40 * 1024);
  const std::string small = "From: bob@example.com\r\nSubject: Small\r\n\r\nhi\r\n";
  dir.WriteFile("home/1.eml", mail);
  dir.WriteFile("home/2.eml", small);
  dir.WriteFile("home/mailbox.idx", MailboxIndex({"home/1.eml", "home/2.eml"}));

  RunResult run =
      RunOnTinyDisk(dir, "netmail", 12, ".", "", "true", "ls netmail | grep -c msg || true");
  EXPECT_NE(std::string::npos, run.Output.find("ERROR: ")) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("No space left on device")) << run.Output;
  // The big message could not be stored: its file is still in the mailbox and
  // kept for the next run, which converts it. The small one went.
  EXPECT_EQ(mail, dir.ReadFile("home/1.eml"));
  EXPECT_FALSE(dir.Exists("home/2.eml"));

  // With room again, the next run delivers it.
  RunResult again = RunKestro(dir.Path());
  EXPECT_EQ(std::string::npos, again.Output.find("ERROR")) << again.Output;
  EXPECT_FALSE(dir.Exists("home/1.eml"));
  // (The small message's netmail went to the tmpfs, gone with its namespace.)
  EXPECT_EQ(1u, NetmailNames("netmail").size());
  EXPECT_EQ(12u, dir.ReadFile("home/mailbox.idx").size());
}

TEST_F(DiskFullTest, FullWorkDirectoryKeepsTheNetmail) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("work");
  dir.WriteFile("work.ini", Ini("../netmail",
                                "[User 1]\r\nName=John Doe\r\nAddress=100\r\n"
                                "eMail=john@example.org\r\n"));
  // Larger than the work files a run holds in memory, so they go to the disk.
  const std::string netmail =
      NetmailBytes(OutboundHeader("John Doe", "a@b.example"), Body(300 * 1024));
  dir.WriteFile("netmail/2.msg", netmail);

  RunResult run = RunOnTinyDisk(dir, "work", 12, "work", "", "cp work.ini work/KESTRO.INI");
  EXPECT_NE(std::string::npos, run.Output.find("ERROR: ")) << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("No space left on device")) << run.Output;
  EXPECT_EQ(netmail, dir.ReadFile("netmail/2.msg"));
}

TEST_F(DiskFullTest, FullWorkDirectoryLeavesThePopMessageOnTheServer) {
  DovecotServer server(135);
  server.Deliver("alice", "From: jane@example.net\nSubject: Big\n\n" + Body(40 * 1024));
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("work");
  dir.WriteFile("work.ini", Ini("../netmail",
                                "[User 1]\r\nName=John Smith\r\nAddress=100\r\n"
                                "eMail=alice@example.org\r\nPOP=alice@127.0.0.135"
                                "\r\nPOP Password=secret\r\nPOP Lastread=-1\r\n"));
  RunResult run = RunOnTinyDisk(dir, "work", 12, "work", "POP", "cp work.ini work/KESTRO.INI");
  EXPECT_NE(std::string::npos, run.Output.find("ERROR: Could not write the output file KESTRO.POP, "
                                               "error no: 28"))
      << run.Output;
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_TRUE(NetmailNames("netmail").empty());
}

}  // namespace
