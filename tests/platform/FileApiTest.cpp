#include "platform/FileApi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/Platform.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

using platform::Files;
using platform::OpenMode;

TEST(FileApi, ListMatchesTheSuffixInAnyCaseAndKeepsHiddenEntries) {
  NodeDir dir;
  for (const char* name :
       {"1.msg", "2.MSG", "3.Msg", ".hidden.msg", "readme.txt", "msg", "x.msgx"}) {
    dir.WriteFile(std::string("net/") + name, "x");
  }
  std::vector<std::string> names = Files().List("net", ".msg");
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".hidden.msg", "1.msg", "2.MSG", "3.Msg"}), names);
  EXPECT_TRUE(Files().List("missing", ".msg").empty());
}

TEST(FileApi, AppendCreatesButNeverEmptiesAFile) {
  NodeDir dir;
  int32_t error = 0;
  EXPECT_FALSE(Files().Append("log", "a", false, error));
  EXPECT_NE(0, error);
  EXPECT_TRUE(Files().Append("log", "a", true, error));
  EXPECT_TRUE(Files().Append("log", "b", false, error));
  EXPECT_TRUE(Files().Append("log", "c", true, error));
  EXPECT_EQ("abc", dir.ReadFile("log"));
}

// Appending keeps the file open between calls; it must still behave as if the
// name were opened every time.
TEST(FileApi, AppendFollowsTheNameNotAFileOpenedEarlier) {
  NodeDir dir;
  int32_t error = 0;
  ASSERT_TRUE(Files().Append("log", "a", true, error));
  // Rotated away: the next line goes to a new file of that name, never the old one.
  ASSERT_EQ(0, std::rename("log", "log.1"));
  EXPECT_FALSE(Files().Append("log", "b", false, error));
  EXPECT_EQ(ENOENT, error);
  EXPECT_TRUE(Files().Append("log", "b", true, error));
  EXPECT_EQ("a", dir.ReadFile("log.1"));
  EXPECT_EQ("b", dir.ReadFile("log"));
  // Removed and created again by someone else.
  ASSERT_EQ(0, std::remove("log"));
  dir.WriteFile("log", "new:");
  EXPECT_TRUE(Files().Append("log", "c", false, error));
  EXPECT_EQ("new:c", dir.ReadFile("log"));
  // The same relative name seen from another directory is another file.
  {
    NodeDir other;
    EXPECT_TRUE(Files().Append("log", "d", true, error));
    EXPECT_EQ("d", other.ReadFile("log"));
  }
  EXPECT_EQ("new:c", dir.ReadFile("log"));
}

TEST(FileApi, OpenOfADirectoryOrAFifoFailsWithoutHanging) {
  NodeDir dir;
  dir.MakeDir("d");
  ASSERT_EQ(0, mkfifo("pipe", 0644));
  int32_t error = 0;
  EXPECT_LT(Files().Open("d", OpenMode::Read, error), 0);
  EXPECT_EQ(EISDIR, error);
  // A FIFO without a writer must not block the run: it opens and reads as empty.
  int handle = Files().Open("pipe", OpenMode::Read, error);
  ASSERT_GE(handle, 0);
  char buffer[8];
  EXPECT_EQ(0, Files().Read(handle, buffer, sizeof buffer, error));
  Files().Close(handle);
}

TEST(FileApi, ExclusiveAgainstAnotherProcess) {
  NodeDir dir;
  dir.WriteFile("held", "x");
  int32_t error = 0;
  int handle = Files().Open("held", OpenMode::Read, error);
  ASSERT_GE(handle, 0);
  RunResult other = RunShell(dir.Path(), "flock -n held true");
  EXPECT_NE(0, other.ExitCode) << "another program got the file we hold";
  Files().Close(handle);
  other = RunShell(dir.Path(), "flock -n held true");
  EXPECT_EQ(0, other.ExitCode) << other.Output;
}

TEST(FileApi, RealPathResolvesLinksAndDotsToOneName) {
  NodeDir dir;
  dir.WriteFile("a/file", "x");
  dir.MakeDir("b");
  ASSERT_EQ(0, ::symlink("../a/file", (dir.Path() + "/b/link").c_str()));
  ASSERT_EQ(0, ::symlink("a", (dir.Path() + "/dirlink").c_str()));
  std::string real;
  int32_t error = 0;
  ASSERT_TRUE(Files().RealPath(dir.Path(), real, error));
  const std::string file = real + "/a/file";
  for (const std::string& name :
       std::vector<std::string>{"a/file", "./a/../a/file", "b/link", "b/../b/link", "dirlink/file",
                                "dirlink/../a/file", file}) {
    SCOPED_TRACE(name);
    std::string canonical = "untouched";
    EXPECT_TRUE(Files().RealPath(name, canonical, error));
    EXPECT_EQ(file, canonical);
    EXPECT_EQ(0, error);
  }
  ASSERT_EQ(0, ::symlink("nowhere", (dir.Path() + "/dangling").c_str()));
  for (const std::string name : {"missing", "dangling", "a/file/x", ""}) {
    SCOPED_TRACE(name);
    std::string canonical = "untouched";
    EXPECT_FALSE(Files().RealPath(name, canonical, error));
    EXPECT_TRUE(error == ENOENT || error == ENOTDIR) << error;
    EXPECT_EQ("untouched", canonical);
  }
}

// A file created new is never one that a link under its name points to.
TEST(FileApi, CreateNewFailsOnAnyExistingNameLinksIncluded) {
  NodeDir dir;
  dir.WriteFile("victim", "precious");
  ASSERT_EQ(0, ::symlink("victim", "link"));
  ASSERT_EQ(0, ::symlink("nowhere", "dangling"));
  for (const char* name : {"victim", "link", "dangling"}) {
    SCOPED_TRACE(name);
    int32_t error = 0;
    EXPECT_EQ(-1, Files().Open(name, OpenMode::CreateNew, error));
    EXPECT_EQ(EEXIST, error);
  }
  EXPECT_EQ("precious", dir.ReadFile("victim"));
  EXPECT_FALSE(dir.Exists("nowhere"));
  int32_t error = -1;
  const int handle = Files().Open("new", OpenMode::CreateNew, error);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(0, error);
  EXPECT_EQ(1, Files().Write(handle, "n", 1, error));
  Files().Close(handle);
  EXPECT_EQ("n", dir.ReadFile("new"));
}

TEST(WithTrailingSeparator, AppendsTheSlashOnlyWhenMissing) {
  EXPECT_EQ("netmail/", platform::WithTrailingSeparator("netmail"));
  EXPECT_EQ("netmail/", platform::WithTrailingSeparator("netmail/"));
  EXPECT_EQ("/var/spool/fido/", platform::WithTrailingSeparator("/var/spool/fido"));
  EXPECT_EQ("", platform::WithTrailingSeparator(""));
  EXPECT_EQ("net\\/", platform::WithTrailingSeparator("net\\"));
}

}  // namespace

namespace {

mode_t PermissionsOf(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Files that hold mail or passwords are the owner's alone, whatever the umask
// and whatever an older file of that name allowed.
TEST(FileApi, PrivateCreateGivesTheOwnerAloneEvenOverAnOlderFile) {
  NodeDir dir;
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* Name;
    OpenMode Mode;
    bool Existing;
    mode_t Expected;
  };
  const Case cases[] = {
      {"new.pop", OpenMode::CreatePrivate, false, 0600},
      {"old.pop", OpenMode::CreatePrivate, true, 0600},
      {"plain.msg", OpenMode::Create, false, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Existing) {
      dir.WriteFile(c.Name, "mail of the last run");
      ASSERT_EQ(0, ::chmod(c.Name, 0644));
    }
    int32_t error = 0;
    const int handle = Files().Open(c.Name, c.Mode, error);
    ASSERT_GE(handle, 0) << platform::ErrorText(error);
    Files().Close(handle);
    EXPECT_EQ(c.Expected, PermissionsOf(c.Name));
    EXPECT_EQ("", dir.ReadFile(c.Name));
  }
  ::umask(oldMask);
}

// A link planted at a work file's name must not make the gateway write through
// it: neither the file it points to nor a new file where it points is touched.
TEST(FileApi, CreateNeverFollowsASymbolicLink) {
  NodeDir dir;
  dir.WriteFile("victim", "precious");
  ASSERT_EQ(0, ::symlink("victim", "KESTRO.MSG"));
  ASSERT_EQ(0, ::symlink("nowhere", "KESTRO.POP"));
  for (OpenMode mode : {OpenMode::Create, OpenMode::CreatePrivate}) {
    for (const char* name : {"KESTRO.MSG", "KESTRO.POP"}) {
      int32_t error = 0;
      EXPECT_LT(Files().Open(name, mode, error), 0) << name;
      EXPECT_EQ(ELOOP, error) << name;
    }
  }
  EXPECT_EQ("precious", dir.ReadFile("victim"));
  EXPECT_FALSE(dir.Exists("nowhere"));
}

}  // namespace
