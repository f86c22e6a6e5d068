#include "net/TTextReader.h"

#include <gtest/gtest.h>

#include "support/MemoryStream.h"

namespace {

struct Line {
  std::string Text;
  bool End;
  bool operator==(const Line& other) const { return Text == other.Text && End == other.End; }
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  std::string shown;
  for (char c : line.Text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return out << "\"" << shown << "\"" << (line.End ? "+EndOfData" : "");
}

// Every line until EndOfData, with the flag as it stood after each call.
std::vector<Line> AllLines(platform::TStream& stream, int32_t byteCount = -1,
                           unsigned char key = 0) {
  std::vector<Line> lines;
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream, byteCount, key);
  if (!reader) return lines;
  while (!reader->EndOfData && lines.size() < 1000) {
    std::string text;
    reader->ReadLine(text);
    lines.push_back({text, reader->EndOfData});
  }
  return lines;
}

// The same, read in pieces of at most `maxLength` bytes and joined again; every
// piece is checked against the bound.
std::vector<Line> AllLinesInPieces(platform::TStream& stream, size_t maxLength) {
  std::vector<Line> lines;
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
  if (!reader) return lines;
  while (!reader->EndOfData && lines.size() < 1000) {
    std::string text;
    std::string piece;
    bool goesOn = true;
    for (int pieces = 0; goesOn && pieces < 100000; ++pieces) {
      goesOn = reader->ReadLine(piece, maxLength);
      EXPECT_LE(piece.size(), maxLength);
      text += piece;
    }
    lines.push_back({text, reader->EndOfData});
  }
  return lines;
}

struct ReaderCase {
  std::string Name;
  std::string Data;
  std::vector<Line> Want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) {
  *out << c.Name;
}

class LineEnds : public testing::TestWithParam<ReaderCase> {};

TEST_P(LineEnds, SameLinesWholeAndOneBytePerRead) {
  const ReaderCase& c = GetParam();
  ChunkedStream whole(c.Data, 0);
  EXPECT_EQ(c.Want, AllLines(whole));
  ChunkedStream bytes(c.Data, 1);
  EXPECT_EQ(c.Want, AllLines(bytes));
}

TEST_P(LineEnds, SameLinesInBoundedPieces) {
  const ReaderCase& c = GetParam();
  for (size_t maxLength : {1, 2, 3, 7}) {
    for (int32_t chunk : {0, 1}) {
      SCOPED_TRACE("pieces of " + std::to_string(maxLength) + ", chunk " + std::to_string(chunk));
      ChunkedStream stream(c.Data, chunk);
      EXPECT_EQ(c.Want, AllLinesInPieces(stream, maxLength));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    TTextReader, LineEnds,
    testing::Values(
        ReaderCase{"CrLf", "a\r\nb\r\n", {{"a", false}, {"b", false}, {"", true}}},
        ReaderCase{"LfCrThenEnd", "a\n\rb", {{"a", false}, {"b", true}}},
        ReaderCase{"CrCr", "a\r\rb\r\n", {{"a", false}, {"", false}, {"b", false}, {"", true}}},
        ReaderCase{"LfLf", "a\n\nb\r\n", {{"a", false}, {"", false}, {"b", false}, {"", true}}},
        ReaderCase{
            "CrLfCrLf", "a\r\n\r\nb\r\n", {{"a", false}, {"", false}, {"b", false}, {"", true}}},
        ReaderCase{"LoneCr", "a\rb", {{"a", false}, {"b", true}}},
        ReaderCase{"LoneLf", "a\nb", {{"a", false}, {"b", true}}},
        ReaderCase{"LfCrLfCr", "a\n\r\n\rb", {{"a", false}, {"", false}, {"b", true}}},
        ReaderCase{"CrLfLf", "a\r\n\nb", {{"a", false}, {"", false}, {"b", true}}},
        ReaderCase{"NoLineEnd", "abc", {{"abc", true}}},
        ReaderCase{
            "NulIsText", std::string("a\0b\r\n", 5), {{std::string("a\0b", 3), false}, {"", true}}},
        ReaderCase{"LeadingEmptyLines", "\r\n\r\nx", {{"", false}, {"", false}, {"x", true}}},
        ReaderCase{"EightBit", "\xE4\xF6\xFF\r\n\x80", {{"\xE4\xF6\xFF", false}, {"\x80", true}}}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.Name; });

TEST(TTextReader, LineEndSplitBetweenReads) {
  // CR at the end of one read and LF at the start of the next: one line end.
  ChunkedStream crLf(std::vector<std::string>{"a\r", "\nb\r\n"});
  EXPECT_EQ((std::vector<Line>{{"a", false}, {"b", false}, {"", true}}), AllLines(crLf));
  // LF then LF: two line ends, so an empty line.
  ChunkedStream lfLf(std::vector<std::string>{"a\n", "\nb\r\n"});
  EXPECT_EQ((std::vector<Line>{{"a", false}, {"", false}, {"b", false}, {"", true}}),
            AllLines(lfLf));
  // A line cut anywhere is joined again.
  ChunkedStream cut(std::vector<std::string>{"+O", "K rea", "dy\r", "\n"});
  EXPECT_EQ((std::vector<Line>{{"+OK ready", false}, {"", true}}), AllLines(cut));
}

TEST(TTextReader, TellsWhatItHoldsBeyondTheLastLine) {
  // What a client switching to TLS must throw away: bytes that came behind the
  // reply, in the same read or in a later one, but not the second half of a
  // line end split across reads.
  struct Case {
    std::string Name;
    std::vector<std::string> Pieces;
    int32_t Want;
  };
  const std::vector<Case> cases = {
      {"nothing behind", {"+OK begin TLS\r\n"}, 0},
      {"injected in the same read", {"+OK begin TLS\r\nUSER mallory\r\n"}, 14},
      {"lone CR end", {"+OK begin TLS\rX"}, 1},
      {"LF of the line end in the next read", {"+OK begin TLS\r", "\n"}, 0},
      {"LF and more in the next read", {"+OK begin TLS\r", "\n+OK\r\n"}, 5},
      {"CR CR is a second line", {"+OK begin TLS\r", "\r\n"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ChunkedStream stream(c.Pieces);
    std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
    ASSERT_TRUE(reader);
    std::string line;
    reader->ReadLine(line);
    EXPECT_EQ("+OK begin TLS", line);
    EXPECT_EQ(c.Want, reader->Unread());
  }
}

TEST(TTextReader, ReturnsALineAsSoonAsItsEndArrived) {
  // A reply that ends with CR LF must not make the reader wait for more data:
  // the line comes back without another Read.
  ChunkedStream stream(std::vector<std::string>{"+OK hello\r\n", "+OK second\r\n"});
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
  ASSERT_TRUE(reader);
  std::string line;
  reader->ReadLine(line);
  EXPECT_EQ("+OK hello", line);
  EXPECT_EQ(1, stream.Reads);
  reader->ReadLine(line);
  EXPECT_EQ("+OK second", line);
  EXPECT_EQ(2, stream.Reads);
}

TEST(TTextReader, EndOfDataIsSticky) {
  ChunkedStream stream("abc", 0);
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
  ASSERT_TRUE(reader);
  std::string line;
  reader->ReadLine(line);
  EXPECT_EQ("abc", line);
  EXPECT_TRUE(reader->EndOfData);
  int reads = stream.Reads;
  line = "junk";
  reader->ReadLine(line);
  EXPECT_EQ("", line);
  EXPECT_EQ(reads, stream.Reads) << "a finished reader must not touch the stream";
}

TEST(TTextReader, LongLinesComeBackWhole) {
  std::string longLine;
  for (int i = 0; i < 40000; ++i) longLine += static_cast<char>('a' + i % 26);
  for (int32_t chunk : {0, 1, 999}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ChunkedStream stream(longLine + "\r\n" + longLine, chunk);
    EXPECT_EQ((std::vector<Line>{{longLine, false}, {longLine, true}}), AllLines(stream));
  }
}

TEST(TTextReader, BoundedReadCutsALongLineIntoPieces) {
  std::string longLine;
  for (int i = 0; i < 40000; ++i) longLine += static_cast<char>('a' + i % 26);
  for (int32_t chunk : {0, 1, 999}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ChunkedStream stream(longLine + "\r\nab\r\n" + longLine.substr(0, 1000) + "\n", chunk);
    std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
    std::string piece;
    std::vector<size_t> sizes;
    bool goesOn = true;
    std::string joined;
    while (goesOn) {
      goesOn = reader->ReadLine(piece, 1000);
      sizes.push_back(piece.size());
      joined += piece;
    }
    // 40 full pieces; the line end after the last one shows as an empty piece.
    EXPECT_EQ(41u, sizes.size());
    EXPECT_EQ(0u, sizes.back());
    EXPECT_EQ(longLine, joined);
    EXPECT_FALSE(reader->ReadLine(piece, 1000));
    EXPECT_EQ("ab", piece);
    EXPECT_TRUE(reader->ReadLine(piece, 1000));
    EXPECT_EQ(longLine.substr(0, 1000), piece);
    EXPECT_FALSE(reader->ReadLine(piece, 1000));
    EXPECT_EQ("", piece);
    EXPECT_TRUE(reader->EndOfData);
    // The unbounded call still hands out whole lines on the same reader type.
    ChunkedStream again(longLine + "\r\n", chunk);
    std::unique_ptr<TTextReader> whole = CreateTextReader(again);
    whole->ReadLine(piece);
    EXPECT_EQ(longLine, piece);
  }
}

TEST(TTextReader, NothingReceivedGivesNoReader) {
  ChunkedStream empty("", 0);
  EXPECT_EQ(nullptr, CreateTextReader(empty));
}

TEST(TTextReader, ByteCountZeroReadsNothing) {
  ChunkedStream stream("abc\r\n", 0);
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream, 0);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->EndOfData);
  EXPECT_EQ(0, stream.Reads);
  std::string line;
  reader->ReadLine(line);
  EXPECT_EQ("", line);
  EXPECT_EQ(0, stream.Reads);
}

TEST(TTextReader, StopsAfterByteCount) {
  for (int32_t chunk : {0, 1}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ChunkedStream stream("ab\r\ncd\r\nNOT MINE", chunk);
    EXPECT_EQ((std::vector<Line>{{"ab", false}, {"cd", false}, {"", true}}), AllLines(stream, 8));
  }
}

TEST(TTextReader, KeyIsAppliedToEveryByte) {
  std::string plain = "key\r\nline\r\n";
  std::string coded;
  for (char c : plain) coded += static_cast<char>(c ^ 0x5A);
  for (int32_t chunk : {0, 1}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ChunkedStream stream(coded, chunk);
    EXPECT_EQ((std::vector<Line>{{"key", false}, {"line", false}, {"", true}}),
              AllLines(stream, -1, 0x5A));
  }
}

TEST(TTextReader, LimitCountsFromTheStreamPosition) {
  // A reader made after some bytes were taken may take Size - Position more.
  ChunkedStream stream("xxab\r\n", 0);
  char skip[2];
  ASSERT_EQ(2, stream.Read(skip, 2));
  std::unique_ptr<TTextReader> reader = CreateTextReader(stream);
  ASSERT_TRUE(reader);
  EXPECT_EQ(2, reader->StartPos);
  EXPECT_EQ(2147483647 - 2, reader->Limit);
  std::string line;
  reader->ReadLine(line);
  EXPECT_EQ("ab", line);
}

}  // namespace
