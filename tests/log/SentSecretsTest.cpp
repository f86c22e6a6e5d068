#include "log/SentSecrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SentSecretsTest, BlanksEverySecretAndTheStartOfOneCutOff) {
  SentSecrets secrets;
  secrets.Add("pop-PW-88");
  secrets.Add("AGpvaG4AcG9wLVBXLTg4");  // AUTH PLAIN of john and the password
  secrets.Add("cG9wLVBXLTg4");          // the password alone, as AUTH LOGIN sends it
  secrets.Add("");
  struct Case {
    std::string reply;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"failed for: PASS pop-PW-88", "failed for: PASS ********"},
      {"pop-PW-88 pop-PW-88", "******** ********"},
      // The whole blob goes, not just the part that holds a shorter secret.
      {"535 5.7.8 AUTH PLAIN AGpvaG4AcG9wLVBXLTg4 refused",
       "535 5.7.8 AUTH PLAIN ******** refused"},
      {"535 cG9wLVBXLTg4", "535 ********"},
      // A line cut to its bound in the middle of a secret.
      {"535 AUTH PLAIN AGpvaG4Ac", "535 AUTH PLAIN ********"},
      {"-ERR PASS pop-P", "-ERR PASS ********"},
      // A few characters that merely happen to begin a secret stay.
      {"-ERR try pop", "-ERR try pop"},
      {"no secret here", "no secret here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, secrets.Blank(c.reply)) << c.reply;
}

TEST(SentSecretsTest, NothingNotedBlanksNothing) {
  EXPECT_EQ("PASS pop-PW-88", SentSecrets().Blank("PASS pop-PW-88"));
}

}  // namespace
