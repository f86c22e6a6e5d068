/*
 * Takes message numbers from file names and lists the message files of a directory. Zero doubles
 * as "no number", so names that carry none can go through the same maximum search without
 * affecting it.
 */
#include "fido/NetmailDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "support/NodeDir.h"

namespace {

TEST(MessageNumberOf, OnlyAllDigitNamesCount) {
  struct Case {
    std::string name;
    int32_t want;
  };
  // A sign or a space is enough to reject a name. The largest 32-bit value is still accepted,
  // while one more gives 0 and does not wrap.
  const std::vector<Case> cases = {
      {"5.msg", 5},
      {"10.MSG", 10},
      {"007.Msg", 7},
      {"0.msg", 0},
      {"1a.msg", 0},
      {".msg", 0},
      {"msg", 0},
      {"readme.msg", 0},
      {" 7.msg", 0},
      {"7 .msg", 0},
      {"-7.msg", 0},
      {"2147483647.msg", INT32_MAX},
      {"2147483648.msg", 0},
      {"99999999999999999999.msg", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, MessageNumberOf(c.name));
  }
}

TEST(NetmailDir, ListsMsgFilesInAnyCase) {
  NodeDir dir;
  for (const char* name : {"3.msg", "10.MSG", "readme.msg", "5.Msg", "5.pkt", "notes.txt"}) {
    dir.WriteFile(std::string("netmail/") + name, "x");
  }
  std::vector<std::string> names = ListNetmailFiles("netmail/");
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"10.MSG", "3.msg", "5.Msg", "readme.msg"}), names);
  int32_t highest = 0;
  // The maximum is taken over numbers because names sort as text, with 10.MSG before 3.msg;
  // readme.msg is listed but adds 0.
  for (const std::string& name : names) highest = std::max(highest, MessageNumberOf(name));
  EXPECT_EQ(10, highest);
}

TEST(NetmailDir, NumbersInUseInAnyCaseOrWithLeadingZeros) {
  NodeDir dir;
  dir.WriteFile("netmail/007.MSG", "x");
  dir.WriteFile("netmail/3.msg", "x");
  const std::unordered_set<int32_t> taken = NetmailNumbersInUse("netmail/");
  // The set holds numbers, not names: 007.MSG occupies 7, so a new 7.msg would clash with it.
  EXPECT_EQ(1u, taken.count(7));
  EXPECT_EQ(1u, taken.count(3));
  EXPECT_EQ(0u, taken.count(4));
  EXPECT_TRUE(NetmailNumbersInUse("missing/").empty());
  EXPECT_EQ("12.msg", NetmailFileName(12));
}

}  // namespace
