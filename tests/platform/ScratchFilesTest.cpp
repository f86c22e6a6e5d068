#include "platform/ScratchFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"
#include "util/TDosStream.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

class ScratchFilesTest : public testing::Test {
 protected:
  // Reads the whole file through the file layer in use.
  static std::string Read(const std::string& name) {
    EXPECT_TRUE(platform::Files().IsFile(name)) << name;
    return ReadThroughFiles(name);
  }
  static void Write(const std::string& name, const std::string& bytes) {
    TDosStream file(name, ModeCreatePrivate);
    ASSERT_EQ(0, file.Error) << name;
    file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(0, file.Error) << name;
  }

  NodeDir dir;
  FaultyFileApi disk;
  platform::ScratchFiles scratch{disk, {"KESTRO.MSG", "KESTRO.ADR"}, 16};
  platform::ScopedFileApi use{scratch};
};

TEST_F(ScratchFilesTest, AKeptNameStaysInMemoryUntilItOutgrowsTheLimit) {
  Write("KESTRO.ADR", "a@example.org\r\n");
  EXPECT_FALSE(dir.Exists("KESTRO.ADR"));
  EXPECT_TRUE(platform::Files().IsFile("KESTRO.ADR"));
  EXPECT_EQ("a@example.org\r\n", Read("KESTRO.ADR"));

  // Written in pieces: the one that crosses the limit takes the file to the
  // disk, where it goes on at the same place.
  {
    TDosStream file("KESTRO.MSG", ModeCreatePrivate);
    for (const char* piece : {"From: a\r\n", "To: b\r\n", "Subject: c\r\n", "\r\nText\r\n"}) {
      file.Write(piece, static_cast<int32_t>(std::string(piece).size()));
    }
    EXPECT_EQ(0, file.Error);
    EXPECT_TRUE(dir.Exists("KESTRO.MSG"));
    file.Seek(0);
    char first[4] = {};
    EXPECT_EQ(4, file.Read(first, 4));
    EXPECT_EQ("From", std::string(first, 4));
  }
  EXPECT_EQ(1, scratch.Spilled());
  EXPECT_EQ("From: a\r\nTo: b\r\nSubject: c\r\n\r\nText\r\n", dir.ReadFile("KESTRO.MSG"));
  EXPECT_EQ(dir.ReadFile("KESTRO.MSG"), Read("KESTRO.MSG"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(0, ::stat("KESTRO.MSG", &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);  // it holds mail
#endif
  EXPECT_TRUE(RemoveFile("KESTRO.MSG"));
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));

  // Made anew, the name is memory's again.
  Write("KESTRO.MSG", "short");
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  EXPECT_TRUE(RemoveFile("KESTRO.ADR"));
  EXPECT_FALSE(platform::Files().IsFile("KESTRO.ADR"));
}

TEST_F(ScratchFilesTest, OtherNamesAndAFileLeftOnTheDiskAreTheDisks) {
  Write("KESTRO.LOG", "line\r\n");
  EXPECT_TRUE(dir.Exists("KESTRO.LOG"));

  // A work file a crashed run left must neither be read in place of the new
  // one nor stay behind with its mail.
  dir.WriteFile("KESTRO.MSG", "an old message");
  EXPECT_EQ("an old message", Read("KESTRO.MSG"));
  Write("KESTRO.MSG", "new");
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  EXPECT_EQ("new", Read("KESTRO.MSG"));
}

TEST_F(ScratchFilesTest, OpensAreExclusiveAndReadOnlyMeansIt) {
  Write("KESTRO.ADR", "x");
  TDosStream reader("KESTRO.ADR", ModeRead);
  ASSERT_EQ(0, reader.Error);
  TDosStream second("KESTRO.ADR", ModeRead);
  EXPECT_EQ(EWOULDBLOCK, second.Error);
  reader.Write("y", 1);
  EXPECT_EQ(EBADF, reader.Error);
  int32_t error = 0;
  EXPECT_EQ(-1, platform::Files().Open("KESTRO.ADR", platform::OpenMode::CreateNew, error));
  EXPECT_EQ(EEXIST, error);
}

TEST_F(ScratchFilesTest, AFileThatCannotGoToTheDiskFailsTheWriteAndLeavesNothingThere) {
  disk.Fail(FaultyFileApi::kWrite, "KESTRO.MSG", ENOSPC);
  TDosStream file("KESTRO.MSG", ModeCreatePrivate);
  file.Write("0123456789", 10);
  EXPECT_EQ(0, file.Error);
  file.Write("0123456789", 10);
  EXPECT_EQ(ENOSPC, file.Error);
  EXPECT_FALSE(dir.Exists("KESTRO.MSG"));
  EXPECT_EQ(0, scratch.Spilled());
}

TEST_F(ScratchFilesTest, RenamesGoThroughTheDisk) {
  Write("KESTRO.ADR", "kept");
  int32_t error = 0;
  ASSERT_TRUE(platform::Files().Rename("KESTRO.ADR", "moved.txt", error));
  EXPECT_EQ("kept", dir.ReadFile("moved.txt"));
  EXPECT_FALSE(platform::Files().IsFile("KESTRO.ADR"));

  Write("KESTRO.MSG", "in memory");
  dir.WriteFile("other.txt", "renamed over it");
  ASSERT_TRUE(platform::Files().Rename("other.txt", "KESTRO.MSG", error));
  EXPECT_EQ("renamed over it", Read("KESTRO.MSG"));
  EXPECT_FALSE(platform::Files().RenameNoReplace("moved.txt", "KESTRO.MSG", error));
  EXPECT_EQ(EEXIST, error);
}

}  // namespace
