#include "mime/Flowed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mime::DecodeFlowed;
using mime::FlowedDecoder;

struct Case {
  std::string name;
  std::string body;
  bool delSp;
  std::string text;
};

TEST(Flowed, JoinsParagraphs) {
  const std::vector<Case> cases = {
      {"FixedLinesStay", "one\ntwo\n", false, "one\ntwo\n"},
      {"SoftLinesJoin", "This is a \nlong para \nof text.\nNext\n", false,
       "This is a long para of text.\nNext\n"},
      {"CrLf", "a \r\nb\r\n", false, "a b\n"},
      {"DelSpDeletesTheSpace", "Zusammen \ngesetzt\n", true, "Zusammengesetzt\n"},
      {"DelSpNoKeepsIt", "Zusammen \ngesetzt\n", false, "Zusammen gesetzt\n"},
      // An empty line after a soft one is the last line of that paragraph.
      {"EmptyLineEndsParagraph", "a\n\nb \n\nc\n", false, "a\n\nb\nc\n"},
      {"SoftLineAtEndOfBody", "a \nb ", false, "a b\n"},
      {"SpaceStuffingRemoved", " From here\n  two\n", false, "From here\n two\n"},
      {"QuotesKept", ">> quoted \n>> more\n> less\n", false, ">> quoted more\n> less\n"},
      {"QuoteDepthChangeEndsParagraph", "> a \n>> b \nc\n", false, "> a\n>> b\nc\n"},
      {"StuffedQuoteMark", "> > not deeper\n", false, "> > not deeper\n"},
      {"EmptyQuotedLine", ">\n> a\n", false, ">\n> a\n"},
      {"SignatureNeverJoined", "Bye \n-- \nAlice\n", false, "Bye\n-- \nAlice\n"},
      {"QuotedSignature", "> x \n> -- \n> sig\n", false, "> x\n> -- \n> sig\n"},
      {"SignatureWithDelSp", "Bye \n-- \nA\n", true, "Bye\n-- \nA\n"},
      {"SoftLineBeforeFixedEmptyQuoted", "> a \n>\n", false, "> a\n"},
      {"InnerBlanksStay", "a  b  \nc\n", false, "a  b  c\n"},
      {"SignatureLookalikes", "--\n-- x\n--- \ny\n", false, "--\n-- x\n--- y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, DecodeFlowed(c.body, c.delSp));
    // One byte at a time, and line by line, give the same.
    FlowedDecoder bytes(c.delSp), lines(c.delSp);
    std::string byByte, byLine;
    for (char ch : c.body) bytes.Feed(std::string_view(&ch, 1), byByte);
    bytes.Finish(byByte);
    EXPECT_EQ(c.text, byByte);
    std::string_view rest = c.body;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.Line(line, byLine);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    lines.Finish(byLine);
    EXPECT_EQ(c.text, byLine);
  }
  // Old Macintosh line ends.
  EXPECT_EQ("a b\n", DecodeFlowed("a \rb\r", false));
}

// A paragraph of any length, or a line, is passed on as it comes, not kept.
TEST(Flowed, LongParagraphIsNotHeld) {
  FlowedDecoder decoder(false);
  std::string out;
  for (int i = 0; i < 100000; ++i) {
    decoder.Line("word ", out);
    ASSERT_EQ(size_t(i + 1) * 5 - 1, out.size());
  }
  decoder.Line("end", out);
  decoder.Finish(out);
  EXPECT_EQ(100000u * 5 + 4, out.size());
  EXPECT_EQ("word end\n", out.substr(out.size() - 9));

  FlowedDecoder longLine(true);
  out.clear();
  std::string piece(4096, 'x');
  for (int i = 0; i < 1000; ++i) {
    longLine.Feed(piece, out);
    ASSERT_EQ(size_t(i + 1) * piece.size(), out.size());
  }
}

// Quote marks show the depth up to a bound: megabytes of ">" on one line
// give a line of that many marks at most, fed whole or in pieces.
TEST(Flowed, DeepQuotesShowBoundedMarks) {
  const size_t most = FlowedDecoder::kMaxQuoteMarks;
  const std::string marks(most, '>');
  EXPECT_EQ(marks + " deep\n" + marks + " deeper\n",
            DecodeFlowed(
                std::string(most + 1, '>') + " deep\n" + std::string(most + 5, '>') + " deeper\n",
                false));
  // Deeper quotes still join by their own depth.
  EXPECT_EQ(marks + " a b\n" + marks + " c\n",
            DecodeFlowed(std::string(most + 3, '>') + " a \n" + std::string(most + 3, '>') +
                             " b\n" + std::string(most + 4, '>') + " c\n",
                         false));

  FlowedDecoder decoder(false);
  std::string out;
  const std::string piece(64 * 1024, '>');
  for (int i = 0; i < 128; ++i) decoder.Feed(piece, out);
  decoder.Feed(" text\n", out);
  decoder.Finish(out);
  EXPECT_EQ(marks + " text\n", out);
}

}  // namespace
