/*
 * Holds the text helpers to exact results: splitting a mail header into name and address,
 * formatting and reading numbers, ASCII case, trimming and making text fit for a header. The
 * functions work on their arguments alone, so the tests share nothing and may run in any order.
 * Bytes above 127 appear in several tests because they must never be taken for digits, letters to
 * fold or blanks.
 */
#include "util/TextFunctions.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitMailAddress, TriesAngleBracketsThenQuotesThenParentheses) {
  struct Case {
    std::string header;
    std::string name;
    std::string address;
  };
  // An empty half is filled from the other, so "Name <>" gives Name twice. A missing closing mark
  // lets the part run to the end. Only the first colon ends a header name: "To: a: b <c@d>" keeps
  // "a: b".
  const std::vector<Case> cases = {
      {"To: John Smith <john@example.org>", "John Smith", "john@example.org"},
      {"From:   <john@example.org>  ", "john@example.org", "john@example.org"},
      {"\"John Smith\" <john@example.org>", "\"John Smith\"", "john@example.org"},
      {"To: \"John Smith\" john@example.org", "John Smith", "john@example.org"},
      {"john@example.org (John Smith)", "John Smith", "john@example.org"},
      {"Reply-To: john@example.org", "john@example.org", "john@example.org"},
      {"  john@example.org  ", "john@example.org", "john@example.org"},
      {"", "", ""},
      {"To:", "", ""},
      {"John <john@example.org", "John", "john@example.org"},
      {"\"unterminated name", "unterminated name", "unterminated name"},
      {"x@y (open comment", "open comment", "x@y"},
      {"<>", "", ""},
      {"Name <>", "Name", "Name"},
      {"To: a: b <c@d>", "a: b", "c@d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("header: \"" + c.header + "\"");
    // Old contents show that both results are always set, even for an empty header.
    std::string name = "stale";
    std::string address = "stale";
    SplitMailAddress(c.header, name, address);
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.address, address);
  }
}

TEST(TextFunctions, NumbersAndHexadecimal) {
  // The width is a minimum, so a longer number is not cut.
  EXPECT_EQ("123", PadNumber(123, 2, '0'));
  EXPECT_EQ("05", PadNumber(5, 2, '0'));
  EXPECT_EQ("   5", PadNumber(5, 4, ' '));
  EXPECT_EQ("-5", NumToStr(-5));
  EXPECT_EQ("1A2B", HexWord(6699));
  EXPECT_EQ("0000FFFF", HexLong(65535));
  EXPECT_EQ("3D", HexByte('='));
  EXPECT_EQ("FF", HexByte(255));
}

TEST(TextFunctions, DigitsAndPositions) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // Blanks around the digits are ignored, but a sign or any other character makes the whole value
  // 0.
  const std::vector<Case> cases = {{"7", 7},  {" 42 ", 42}, {"007", 7}, {"", 0},
                                   {"1a", 0}, {"-1", 0},    {"+1", 0},  {"1 2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(c.value, DigitsValue(c.text));
  }
  EXPECT_FALSE(IsDigits(""));
  EXPECT_TRUE(IsDigits("0123456789"));
  EXPECT_FALSE(IsDigits("12\xB3"));
  EXPECT_EQ(0, CharPos('@', "user"));
  // Positions count from 1 and the first match wins; 0 means not found.
  EXPECT_EQ(5, CharPos('@', "user@host@x"));
}

TEST(TextFunctions, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_EQ("POP /H \xE0\xFF", UpperCase("pop /h \xE0\xFF"));
  EXPECT_TRUE(SameText("Table 1", "TABLE 1"));
  EXPECT_FALSE(SameText("\xE0", "\xC0"));
  EXPECT_FALSE(SameText("abc", "abcd"));
}

TEST(TextFunctions, TrimRemovesCodes32AndBelow) {
  // The explicit length takes in the final NUL. The literal is split because the "a" would
  // otherwise be read as part of the hexadecimal escape.
  EXPECT_EQ("a b", Trim(std::string("\t\r\n \x01"
                                    "a b\x1A \0",
                                    11)));
  EXPECT_EQ("", Trim("   "));
  EXPECT_EQ("\xA0x\xA0", Trim(" \xA0x\xA0 "));
  EXPECT_EQ("a ", TrimLeft("  a "));
  EXPECT_EQ("  a", TrimRight("  a "));
}

TEST(TextFunctions, HeaderSafeKeepsOneLine) {
  // CR and LF each become a blank, so text from outside cannot start a header of its own.
  EXPECT_EQ("a  Bcc: x", HeaderSafe("a\r\nBcc: x"));
}

}  // namespace
