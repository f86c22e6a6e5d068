/*
 * Checks what a file stream does to real files and what it leaves in Error after each call. The
 * streams open files by bare names, while a NodeDir prepares the same files and reads them back,
 * in several tests only after the stream's block has ended and the file is closed. Disk failures
 * and the sizes of single reads and writes come from a file API that ScopedFileApi puts beneath
 * the streams. That API is declared before the streams, so it is in place when they open and
 * outlives them.
 */
#include "util/TDosStream.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

TEST(TDosStream, ModesOnMissingAndExistingFiles) {
  struct Case {
    int mode;
    bool opensMissing;
    bool keepsContents;
    bool canRead;
    bool canWrite;
  };
  // ModeCreate is the only one that makes a missing file, and it empties an existing one. The last
  // two rows are no known modes and must act like ModeRead, so a wrong mode can neither create nor
  // change a file.
  const std::vector<Case> cases = {
      {ModeReadWrite, false, true, true, true},
      {ModeRead, false, true, true, false},
      {ModeWrite, false, true, false, true},
      {ModeCreate, true, false, true, true},
      {0, false, true, true, false},
      {99, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    NodeDir dir;
    {
      TDosStream missing("missing", c.mode);
      EXPECT_EQ(c.opensMissing, missing.Error == 0);
      EXPECT_EQ(c.opensMissing, dir.Exists("missing"));
      if (c.opensMissing) {
        EXPECT_EQ(0, missing.GetSize());
      }
    }
    dir.WriteFile("file", "abcdef");
    TDosStream file("file", c.mode);
    ASSERT_EQ(0, file.Error);
    EXPECT_EQ(0, file.GetPosition());
    EXPECT_EQ(c.keepsContents ? 6 : 0, file.GetSize());
    char buffer[3];
    int32_t got = file.Read(buffer, 3);
    // A count of 0 has two meanings here. A file just created is empty, so the read succeeds with
    // nothing to give, while a write-only stream refuses it; only Error tells them apart.
    EXPECT_EQ(c.canRead, file.Error == 0);
    EXPECT_EQ(c.canRead && c.keepsContents ? 3 : 0, got);
    file.Seek(0);
    EXPECT_EQ(c.canWrite ? 2 : 0, file.Write("XY", 2));
    // Error belongs to the latest call. In ModeWrite the read above has set it, and the successful
    // write must clear it again.
    EXPECT_EQ(c.canWrite, file.Error == 0);
  }
}

TEST(TDosStream, SecondOpenOfAHeldFileFailsUntilClosed) {
  NodeDir dir;
  dir.WriteFile("5.msg", "x");
  for (int first : {ModeRead, ModeReadWrite, ModeCreate}) {
    for (int second : {ModeRead, ModeReadWrite, ModeWrite, ModeCreate}) {
      SCOPED_TRACE("first " + std::to_string(first) + " second " + std::to_string(second));
      // Written anew for every pair, because a ModeCreate open in the round before has emptied it.
      dir.WriteFile("5.msg", "x");
      // Held by a pointer so that it can be closed while the failed stream still exists. The third
      // open then also shows that a failed open keeps no hold on the file.
      auto holder = std::make_unique<TDosStream>("5.msg", first);
      ASSERT_EQ(0, holder->Error);
      TDosStream other("5.msg", second);
      EXPECT_NE(0, other.Error);
      EXPECT_FALSE(other.IsOpen());
      holder.reset();
      TDosStream again("5.msg", second);
      EXPECT_EQ(0, again.Error);
    }
  }
  // A create-open that cannot get the file must not cut it under its holder.
  // (Read once both are gone: on Windows nobody reads a file that is held.)
  dir.WriteFile("held", "keep");
  {
    TDosStream holder("held", ModeRead);
    // The file must be secured before it is emptied. Done the other way round, the open would fail
    // just the same, but "keep" would be gone.
    TDosStream creator("held", ModeCreate);
    EXPECT_NE(0, creator.Error);
  }
  EXPECT_EQ("keep", dir.ReadFile("held"));
}

TEST(TDosStream, FailedOpenReportsOnEveryCall) {
  NodeDir dir;
  TDosStream file("missing", ModeRead);
  EXPECT_EQ(ENOENT, file.Error);
  char buffer[4];
  EXPECT_EQ(0, file.Read(buffer, 4));
  EXPECT_NE(0, file.Error);
  EXPECT_EQ(0, file.Write("x", 1));
  EXPECT_NE(0, file.Error);
  // Size and position give -1 on a stream that is not open, which sets them apart from the 0 of an
  // empty file.
  EXPECT_EQ(-1, file.GetSize());
  EXPECT_EQ(-1, file.GetPosition());
}

TEST(TDosStream, ReadAtTheEndGivesZeroWithoutError) {
  NodeDir dir;
  dir.WriteFile("f", "abc");
  TDosStream file("f", ModeRead);
  char buffer[10];
  EXPECT_EQ(3, file.Read(buffer, 10));
  EXPECT_EQ(0, file.Error);
  // The end is told by a count of 0 with Error still 0. The read before it has already shown that
  // a short count, 3 of 10, is no error either.
  EXPECT_EQ(0, file.Read(buffer, 10));
  EXPECT_EQ(0, file.Error);
}

TEST(TDosStream, SeekPastTheEndThenWriteExtends) {
  NodeDir dir;
  {
    TDosStream file("f", ModeCreate);
    // Seeking past the end is allowed and does not lengthen the file by itself. The one byte
    // written at offset 4 makes it 5 long, and the gap reads as zero bytes.
    file.Seek(4);
    EXPECT_EQ(0, file.Error);
    file.Write("x", 1);
    EXPECT_EQ(5, file.GetSize());
    file.Seek(-1);
    EXPECT_NE(0, file.Error);
  }
  // The length is given because the text begins with NUL bytes, at which a plain literal would
  // end.
  EXPECT_EQ(std::string("\0\0\0\0x", 5), dir.ReadFile("f"));
}

TEST(TDosStream, SeekAndTruncate) {
  NodeDir dir;
  dir.WriteFile("mailbox.idx", std::string(40, 'x'));
  {
    TDosStream file("mailbox.idx", ModeReadWrite);
    file.Seek(12);
    // Cuts at the current position, so 12 of the 40 bytes remain.
    file.Truncate();
    EXPECT_EQ(0, file.Error);
    EXPECT_EQ(12, file.GetSize());
  }
  EXPECT_EQ(std::string(12, 'x'), dir.ReadFile("mailbox.idx"));
}

// Counts the reads and writes that reach the file system.
class CountingFileApi : public FaultyFileApi {
 public:
  int64_t Read(int handle, void* buffer, int64_t count, int32_t& error) override {
    // Notes the size asked for, not the size delivered. A last piece asked for at full size, or an
    // extra read to find the end, would therefore show.
    Reads.push_back(count);
    return FaultyFileApi::Read(handle, buffer, count, error);
  }
  int64_t Write(int handle, const void* buffer, int64_t count, int32_t& error) override {
    Writes.push_back(count);
    return FaultyFileApi::Write(handle, buffer, count, error);
  }
  std::vector<int64_t> Reads;
  std::vector<int64_t> Writes;
};

TEST(TDosStream, CopyFromMovesPiecesOf16384ClampedToTheSource) {
  struct Case {
    std::string name;
    int64_t sourceSize;
    int64_t skip;
    int64_t count;
    std::vector<int64_t> pieces;
  };
  // The count is first limited to what lies behind the source's position: 100 - 30 leaves 70. For
  // 40000 bytes two full pieces make 32768 and 7232 remain. A rest or count of zero or less moves
  // nothing and is no error.
  const std::vector<Case> cases = {
      {"40000 in three pieces", 50000, 0, 40000, {16384, 16384, 7232}},
      {"count beyond the rest", 100, 30, 1000, {70}},
      {"source at its end", 100, 100, 50, {}},
      {"source past its end", 100, 150, 50, {}},
      {"zero count", 100, 0, 0, {}},
      {"negative count", 100, 0, -5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir dir;
    std::string data;
    // The pattern repeats every 26 bytes, which does not divide 16384, so a piece repeated or out
    // of place changes the text.
    for (int64_t i = 0; i < c.sourceSize; ++i) data += static_cast<char>('a' + i % 26);
    dir.WriteFile("source", data);
    CountingFileApi counting;
    platform::ScopedFileApi use(counting);
    int64_t copied = 0;
    for (int64_t n : c.pieces) copied += n;
    {
      TDosStream source("source", ModeRead);
      TDosStream target("target", ModeCreate);
      source.Seek(c.skip);
      target.CopyFrom(source, c.count);
      EXPECT_EQ(c.pieces, counting.Reads);
      EXPECT_EQ(c.pieces, counting.Writes);
      EXPECT_EQ(0, target.Error);
      EXPECT_EQ(copied, target.GetSize());
    }
    // substr throws when the start lies beyond the end, as 150 does in a source of 100 bytes, so
    // the start is limited to the size.
    EXPECT_EQ(data.substr(std::min<size_t>(c.skip, data.size()), copied), dir.ReadFile("target"));
  }
}

TEST(TDosStream, CopyFromStopsAtAFailedWrite) {
  NodeDir dir;
  dir.WriteFile("source", std::string(50000, 'x'));
  FaultyFileApi disk;
  // The last argument lets one write through before the failures begin. The target thus keeps
  // exactly one piece of 16384 bytes, and the copy stops there with the error.
  disk.Fail(FaultyFileApi::kWrite, "target", ENOSPC, 1);
  platform::ScopedFileApi use(disk);
  TDosStream source("source", ModeRead);
  TDosStream target("target", ModeCreate);
  target.CopyFrom(source, 50000);
  EXPECT_EQ(ENOSPC, target.Error);
  EXPECT_EQ(16384, target.GetSize());
}

TEST(TDosStream, DeleteAndExists) {
  NodeDir dir;
  dir.WriteFile("f", "x");
  dir.MakeDir("d");
  EXPECT_TRUE(FileExists("f"));
  EXPECT_FALSE(FileExists("d"));
  EXPECT_FALSE(FileExists("missing"));
  EXPECT_TRUE(RemoveFile("f"));
  EXPECT_FALSE(FileExists("f"));
  int32_t error = 0;
  EXPECT_FALSE(RemoveFile("f", &error));
  EXPECT_EQ(ENOENT, error);
}

}  // namespace
