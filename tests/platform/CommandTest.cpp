#include "platform/Command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* Line;
  bool Ok;
  std::vector<std::string> Words;
};

TEST(SplitCommandLine, BlanksSeparateQuotesGroupBackslashEscapesOnlyInsideQuotes) {
  const SplitCase cases[] = {
      {"token-helper --account alice", true, {"token-helper", "--account", "alice"}},
      {"  a \t b  ", true, {"a", "b"}},
      {"", true, {}},
      {" \t ", true, {}},
      {"cat \"/etc/kestro/my secret\"", true, {"cat", "/etc/kestro/my secret"}},
      {"a\"b c\"d", true, {"ab cd"}},
      {"say \"\" x", true, {"say", "", "x"}},
      {"say \"a \\\"q\\\" \\\\ b\"", true, {"say", "a \"q\" \\ b"}},
      // Inside quotes a backslash before anything else is itself.
      {"say \"a\\nb\"", true, {"say", "a\\nb"}},
      // Outside quotes it is an ordinary character: Windows paths pass as written.
      {"C:\\Tools\\token.exe C:\\dir\\", true, {"C:\\Tools\\token.exe", "C:\\dir\\"}},
      // What a shell would act on reaches the program as words.
      {"printf %s $(id);ls | more", true, {"printf", "%s", "$(id);ls", "|", "more"}},
      {"cat \"open", false, {}},
      {"\"", false, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.Line);
    std::vector<std::string> words;
    EXPECT_EQ(c.Ok, platform::SplitCommandLine(c.Line, words));
    if (c.Ok) {
      EXPECT_EQ(c.Words, words);
    }
  }
}

}  // namespace
