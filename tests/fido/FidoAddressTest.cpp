/*
 * Lays address text over a default address and compares the parts that result, including those
 * left behind when parsing fails, then turns numbers back into text.
 */
#include "fido/FidoAddress.h"

#include <gtest/gtest.h>

namespace {

std::string Show(const FidoAddress& a) {
  return std::to_string(a.Zone) + ":" + std::to_string(a.Net) + "/" + std::to_string(a.Node) + "." +
         std::to_string(a.Point);
}

TEST(ParseFidoAddress, ReadsOverTheGatewayAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"100", true, "2:5020/100.0"},
      {"5020/7.1", true, "2:5020/7.1"},
      {".3", true, "2:5020/1.3"},
      {"3:10/2", true, "3:10/2.0"},
      {"2:5020/100@fidonet", true, "2:5020/100.0"},
      {"", true, "2:5020/1.0"},
      {"@fidonet", true, "2:5020/1.0"},
      {"2:5020", false, "2:0/0.0"},
      {"2:5020.1", false, "2:0/0.0"},
      {"7.2.3", false, "2:5020/7.0"},
      {"123456", true, "2:5020/12345.0"},
      {"70000:1/2", true, "4464:1/2.0"},
      {"99999/1", true, "2:34463/1.0"},
      {"2:", true, "2:0/0.0"},
      {"2:5020/100 junk", true, "2:5020/100.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    // Point 5 shows up in no expected result, so a point missing from the text becomes 0, not the
    // default. Numbers stop after five digits (123456 gives 12345) and wrap at 65536: 70000 gives
    // 4464.
    FidoAddress address{2, 5020, 1, 5};
    EXPECT_EQ(c.ok, ParseFidoAddress(c.text, address));
    EXPECT_EQ(c.want, Show(address));
  }
}

TEST(FormatFidoAddress, OmitsPointZero) {
  EXPECT_EQ("2:5020/100", FormatFidoAddress(2, 5020, 100, 0));
  EXPECT_EQ("2:5020/100.7", FormatFidoAddress(2, 5020, 100, 7));
  EXPECT_EQ("65535:1/2", FormatFidoAddress(65535, 1, 2, 0));
}

}  // namespace
