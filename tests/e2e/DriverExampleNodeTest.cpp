// The bundled example node directory, run as the README tells a new sysop to:
// it must keep working as the passes grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fido/MsgHeader.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

namespace fs = std::filesystem;

// Splits at each '\n' and drops it; a '\r' would stay in the line. An empty line in the middle is
// kept, while a final newline adds nothing: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(DriverExampleNode, ScanModeGatesBothWays) {
  SmtpServer server(90);
  NodeDir dir;
  // The run rewrites the configuration and deletes messages, so it works on a copy and the source
  // tree stays as it was.
  fs::copy(std::string(KESTRO_SOURCE_DIR) + "/examples/node", dir.Path(),
           fs::copy_options::recursive);
  std::string ini = dir.ReadFile("KESTRO.INI");
  const std::string smtp = "SMTP=127.0.0.1\n";
  // Stops the test here if the example no longer has this exact line, since replace() throws when
  // given npos as position.
  ASSERT_NE(std::string::npos, ini.find(smtp));
  ini.replace(ini.find(smtp), smtp.size(), "SMTP=" + server.Address() + "\n");
  dir.WriteFile("KESTRO.INI", ini);

  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("Sending message from john@example.org to friend@example.net\n"))
      << run.Output;

  // Out: the netmail became Internet mail and left the netmail directory.
  std::vector<ReceivedMail> mails = server.Messages();
  // Fatal because mails[0] and mails[1] are read below; the order matters too, the netmail's mail
  // first and the receipt second.
  ASSERT_EQ(2u, mails.size()) << run.Output;
  EXPECT_EQ("john@example.org", mails[0].MailFrom);
  EXPECT_EQ(std::vector<std::string>{"friend@example.net"}, mails[0].RcptTo);
  EXPECT_EQ("Greetings from FidoNet\n", PythonOnMail(mails[0].Data, "print(msg['Subject'])"));
  EXPECT_FALSE(dir.Exists("netmail/1.msg"));
  // In: the mailbox message became netmail for John, and its sender got a receipt.
  EXPECT_EQ(std::vector<std::string>{"alice@example.com"}, mails[1].RcptTo);
  EXPECT_FALSE(dir.Exists("home/john/1.eml"));
  EXPECT_EQ(12u, dir.ReadFile("home/john/mailbox.idx").size());
  std::string netmail = dir.ReadFile("netmail/2.msg");
  // The header must be followed by some text; the check also keeps the copy of kMsgHeaderSize
  // bytes inside the string.
  ASSERT_GT(netmail.size(), static_cast<size_t>(kMsgHeaderSize));
  std::array<unsigned char, kMsgHeaderSize> block{};
  std::copy(netmail.begin(), netmail.begin() + kMsgHeaderSize, block.begin());
  MsgHeader header = MsgHeader::FromBytes(block);
  EXPECT_EQ("John Smith", header.toUserName);
  EXPECT_EQ("Hello from the Internet", header.subject);
  // Compares the whole attribute word, so any further bit, such as kAttrSent, fails.
  EXPECT_EQ(kAttrKillSent | kAttrLocal, header.Attribute);

  // Only John's counters changed; every other line of the file is as it was.
  std::vector<std::string> before = Lines(ini);
  std::vector<std::string> after = Lines(dir.ReadFile("KESTRO.INI"));
  // The loop below uses one index for both files, which needs equal line counts. The counters are
  // therefore rewritten in place, not added.
  ASSERT_EQ(before.size(), after.size());
  const size_t user2 =
      static_cast<size_t>(std::find(before.begin(), before.end(), "[User 2]") - before.begin());
  std::vector<std::string> changed;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    changed.push_back(after[i]);
    EXPECT_LT(i, user2) << "a line outside John's section changed: " << after[i];
  }
  // The changed lines are in file order. Byte totals are checked by key only, message counts by
  // value.
  ASSERT_EQ(4u, changed.size());
  EXPECT_EQ(0u, changed[0].find("Bytes In="));
  EXPECT_EQ(0u, changed[1].find("Bytes Out="));
  EXPECT_EQ("Msgs In=1", changed[2]);
  EXPECT_EQ("Msgs Out=1", changed[3]);
}

TEST(DriverExampleNode, ReadmeShowsTheExampleConfiguration) {
  const std::string readme = ReadWholeFile(std::string(KESTRO_SOURCE_DIR) + "/README.md");
  std::string ini = ReadWholeFile(std::string(KESTRO_SOURCE_DIR) + "/examples/node/KESTRO.INI");
  // Text above "[General]" in the example file need not appear in the README.
  ini = ini.substr(ini.find("[General]"));
  EXPECT_NE(std::string::npos, readme.find("```ini\n" + ini + "```\n"))
      << "README.md and examples/node/KESTRO.INI differ";
  EXPECT_EQ(0u, readme.find("# kestro")) << "the README starts with its two commands";
  // A missing text gives npos, the largest size_t: without run-example.sh this line fails, without
  // test.sh the next one does.
  EXPECT_LT(readme.find("bash scripts/run-example.sh"), readme.find("bash scripts/test.sh"));
  EXPECT_LT(readme.find("bash scripts/test.sh"), readme.find("## "));
}

}  // namespace
