#include "util/TextFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

std::vector<std::string> ReadLines(const std::string& bytes) {
  NodeDir dir;
  dir.WriteFile("text", bytes);
  TextReader reader("text");
  EXPECT_TRUE(reader.IsOpen());
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(0, reader.Error);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(TextReader, LineRules) {
  struct Case {
    std::string name;
    std::string bytes;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"CR only", "a\rb\r", {"a", "b"}},
      {"lone LF is text", "a\nb\r\n", {"a\nb"}},
      {"LF CR", "a\n\rb", {"a\n", "b"}},
      {"no final line end", "a\r\ntail", {"a", "tail"}},
      {"empty lines", "\r\n\r\nx", {"", "", "x"}},
      {"0x1A ends the text",
       "a\r\nb\x1A"
       "c\r\nd",
       {"a", "b"}},
      {"0x1A at a line start",
       "a\r\n\x1A"
       "b",
       {"a"}},
      {"empty file", "", {}},
      {"NUL is text", std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ReadLines(c.bytes));
  }
}

TEST(TextReader, LineEndsAcrossTheBufferBoundary) {
  // The CR as the last byte of one 4096-byte block and its LF as the first of the
  // next must still be one line end; so must a long line over several blocks.
  for (size_t length : {4094u, 4095u, 4096u, 8191u, 10000u}) {
    SCOPED_TRACE("first line " + std::to_string(length));
    const std::string first(length, 'x');
    EXPECT_EQ((Lines{first, "second"}), ReadLines(first + "\r\nsecond\r\n"));
  }
}

TEST(TextReader, PiecesOfALongLine) {
  NodeDir dir;
  dir.WriteFile("text", "abcdefg\r\n12345\r\n\r\nxy");
  TextReader reader("text");
  std::vector<std::pair<std::string, bool>> pieces;
  std::string piece;
  bool endsLine = false;
  while (reader.ReadPiece(piece, 5, endsLine)) pieces.emplace_back(piece, endsLine);
  const std::vector<std::pair<std::string, bool>> want = {
      {"abcde", false}, {"fg", true}, {"12345", true}, {"", true}, {"xy", true}};
  EXPECT_EQ(want, pieces);
}

// Pieces as the reader promises them, worked out on the whole text: lines end
// at CR (with an LF after it), the text at 0x1A; a line comes in pieces of at
// most `max`, the last of which ends it.
std::vector<std::pair<std::string, bool>> PiecesOf(const std::string& text, size_t max) {
  const std::string t = text.substr(0, text.find('\x1A'));
  std::vector<std::pair<std::string, bool>> pieces;
  size_t i = 0;
  while (i < t.size()) {
    const size_t end = std::min(t.find('\r', i), t.size());
    const std::string line = t.substr(i, end - i);
    if (line.empty()) pieces.emplace_back("", true);
    for (size_t p = 0; p < line.size(); p += max) {
      pieces.emplace_back(line.substr(p, max), p + max >= line.size());
    }
    i = end;
    if (i < t.size() && ++i < t.size() && t[i] == '\n') ++i;
  }
  return pieces;
}

// Line ends and the end mark where the reader's 64 KiB blocks meet, pieces
// of a few bytes and of a netmail line.
TEST(TextReader, PiecesWhereverTheBlocksEnd) {
  NodeDir dir;
  const std::vector<std::string> texts = {
      std::string(65535, 'a') + "\r\nnext\r\n",
      std::string(65536, 'b') + "\r\nnext",
      std::string(65534, 'c') + "\r\n\r\n" + std::string(70000, 'd') + "\r",
      std::string(65537, 'e') + "\x1A after the end\r\n",
      "short\r\n" + std::string(100000, 'f') + "\nlone LF\r\n\x1A",
  };
  for (size_t t = 0; t < texts.size(); ++t) {
    for (const size_t max : {size_t{5}, size_t{4096}}) {
      SCOPED_TRACE("text " + std::to_string(t) + ", pieces of " + std::to_string(max));
      dir.WriteFile("text", texts[t]);
      TextReader reader("text");
      std::vector<std::pair<std::string, bool>> pieces;
      std::string piece;
      bool endsLine = false;
      while (reader.ReadPiece(piece, max, endsLine)) pieces.emplace_back(piece, endsLine);
      EXPECT_TRUE(PiecesOf(texts[t], max) == pieces);
    }
  }
}

TEST(TextReader, MissingFileIsNotOpen) {
  NodeDir dir;
  TextReader reader("missing");
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_NE(0, reader.Error);
  std::string line;
  EXPECT_FALSE(reader.ReadLine(line));
}

TEST(TextWriter, WritesCrLfLinesOfAnyLength) {
  NodeDir dir;
  const std::string big(10000, 'b');
  TextWriter writer("out");
  writer.WriteLine("first");
  writer.Write("no end ");
  writer.WriteLine(big);
  writer.WriteLine("");
  EXPECT_TRUE(writer.Close(true));
  EXPECT_EQ("first\r\nno end " + big + "\r\n\r\n", dir.ReadFile("out"));
}

TEST(TextWriter, FirstFailureSticksUntilClose) {
  NodeDir dir;
  FaultyFileApi disk;
  disk.FailWrite("out", ENOSPC);
  platform::ScopedFileApi use(disk);
  TextWriter writer("out");
  EXPECT_TRUE(writer.IsOpen());
  for (int i = 0; i < 5000; ++i) writer.WriteLine("some text to fill the buffer");
  EXPECT_EQ(ENOSPC, writer.Error);
  EXPECT_FALSE(writer.Close());
  EXPECT_EQ(ENOSPC, writer.Error);
}

TEST(TextWriter, FailedSyncIsReported) {
  NodeDir dir;
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kSync, "out", EIO);
  platform::ScopedFileApi use(disk);
  TextWriter writer("out");
  writer.WriteLine("x");
  EXPECT_FALSE(writer.Close(true));
  EXPECT_EQ(EIO, writer.Error);
}

// A writer that opens its stream late: nothing is opened before the first
// bytes go out, the stream's own bytes stay in front, every byte is mapped
// through the table however it was written, and Release hands the stream on.
TEST(TextWriter, OpensLateMapsAndHandsTheStreamOn) {
  NodeDir dir;
  unsigned char table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b == 'a' ? 'A' : b);
  int opened = 0;
  TextWriter writer(
      [&](int32_t&, std::string& lead) {
        ++opened;
        lead = "head";
        return std::make_unique<TDosStream>("out", ModeCreate);
      },
      table);
  EXPECT_TRUE(writer.IsOpen());
  writer.WriteLine("abc");
  EXPECT_EQ(0, opened);
  const std::string big(200000, 'a');  // more than the buffer, in one call
  writer.Write(big);
  writer.WriteLine("cab");
  EXPECT_EQ(1, opened);
  EXPECT_EQ(static_cast<int64_t>(5 + big.size() + 5), writer.Size());
  std::unique_ptr<TDosStream> stream = writer.Release("tail");
  ASSERT_TRUE(stream);
  stream->Write("more", 4);
  stream.reset();
  // The lead and the tail are not mapped.
  EXPECT_EQ("headAbc\r\n" + std::string(big.size(), 'A') + "cAb\r\ntailmore", dir.ReadFile("out"));

  // A text with no bytes still gets its stream, lead and tail; a failed open
  // is the error.
  TextWriter empty([&](int32_t&, std::string& lead) {
    lead = "head";
    return std::make_unique<TDosStream>("empty", ModeCreate);
  });
  EXPECT_TRUE(empty.Release("tail"));
  EXPECT_EQ("headtail", dir.ReadFile("empty"));
  TextWriter refused([](int32_t& error, std::string&) {
    error = EROFS;
    return std::unique_ptr<TDosStream>();
  });
  refused.WriteLine("lost");
  EXPECT_FALSE(refused.Release());
  EXPECT_EQ(EROFS, refused.Error);
}

// A short text goes out with its lead and tail in one write: a second write
// to the file would fail here.
TEST(TextWriter, AShortTextGoesOutInOneWrite) {
  NodeDir dir;
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kWrite, "out", ENOSPC, 1);
  platform::ScopedFileApi use(disk);
  TextWriter writer([](int32_t&, std::string& lead) {
    lead = "head ";
    return std::make_unique<TDosStream>("out", ModeCreate);
  });
  writer.WriteLine("a short text");
  std::unique_ptr<TDosStream> stream = writer.Release(" tail");
  ASSERT_TRUE(stream) << writer.Error;
  stream.reset();
  EXPECT_EQ("head a short text\r\n tail", dir.ReadFile("out"));
}

// Every text file the gateway writes is a work file with mail in it (the
// message going out, the one coming in, a receipt, a recipient list).
TEST(TextWriter, WorkFilesAreTheOwnersAlone) {
  NodeDir dir;
  const mode_t oldMask = ::umask(0);
  {
    TextWriter out("KESTRO.MSG");
    out.WriteLine("From: someone");
    EXPECT_TRUE(out.Close());
  }
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(0, ::stat("KESTRO.MSG", &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

}  // namespace
