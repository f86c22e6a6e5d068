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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, DecodeFlowed(c.body, c.delSp));
  }
}

// A paragraph of any length is passed on line by line, not kept.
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
}

}  // namespace
