// Runs of the built gateway killed with SIGKILL at many moments, each followed by
// a run to completion: every message must end in exactly one place. The only
// copies allowed twice are those the protocol cannot avoid: a message the SMTP
// server had taken before the netmail could be deleted, a POP3 message whose
// deletion was never committed because the session ended without QUIT, and a
// mailbox message whose netmail was stored just before its file could go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbound/Inbound.h"
#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace fs = std::filesystem;

namespace {

// Addresses 127.0.0.N of this file: 150 (SMTP) and 151 (POP3).
constexpr int kKills = 15;
constexpr int kMessages = 30;

using Clock = std::chrono::steady_clock;

// Starts kestro in `directory` and kills it after `delay` (or lets it finish
// when `delay` is negative); the time the run took.
std::chrono::microseconds RunAndKill(const std::string& directory,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::microseconds delay) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    std::vector<char*> args{const_cast<char*>(KESTRO_BINARY)};
    for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// The tokens "crash-<round>-<n>" a text names (the first one).
std::string TokenIn(const std::string& text) {
  static const std::regex token("crash-[0-9]+-[0-9]+");
  std::smatch match;
  return std::regex_search(text, match, token) ? match.str() : std::string();
}

std::string Token(int round, int n) {
  return "crash-" + std::to_string(round) + "-" + std::to_string(n);
}

// Tokens of the complete netmails in `directory`, with their counts.
std::map<std::string, int> NetmailTokens(const std::string& directory) {
  std::map<std::string, int> tokens;
  for (const std::string& name : NetmailNames(directory)) {
    StoredNetmail netmail = ReadNetmail(directory + "/" + name);
    EXPECT_TRUE(netmail.Ok) << name;
    // A stored netmail is always whole: the tear line and the closing NUL.
    EXPECT_TRUE(netmail.Text.size() >= 6 &&
                netmail.Text.compare(netmail.Text.size() - 6, 6, std::string("---\r\n\0", 6)) == 0)
        << name;
    ++tokens[TokenIn(netmail.Header.subject)];
  }
  return tokens;
}

std::string Mail(const std::string& token) {
  std::string text = "From: Jane Doe <jane@example.net>\r\nSubject: " + token +
                     "\r\nDate: Mon, 14 Dec 2026 10:20:30 +0100\r\n\r\n";
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of " + token + "\r\n";
  return text;
}

// The kill moments: spread over the length of an undisturbed run.
std::vector<std::chrono::microseconds> KillMoments(std::chrono::microseconds full) {
  std::vector<std::chrono::microseconds> moments;
  for (int i = 0; i < kKills; ++i) moments.push_back(full * (2 * i + 1) / (2 * kKills));
  return moments;
}

// Checks one round: every token of the round is there, and each extra copy is of
// a token the killed run had already delivered and whose source was still there.
void CheckRound(int round, const std::map<std::string, int>& delivered,
                const std::set<std::string>& explainable, int maxDuplicates, int& duplicates) {
  SCOPED_TRACE("round " + std::to_string(round));
  int extra = 0;
  std::string lost;
  for (int n = 0; n < kMessages; ++n) {
    const std::string token = Token(round, n);
    auto found = delivered.find(token);
    if (found == delivered.end()) {
      lost += " " + token;
      continue;
    }
    if (found->second > 1) {
      EXPECT_EQ(2, found->second) << token;
      EXPECT_EQ(1u, explainable.count(token)) << token << " duplicated without reason";
      extra += found->second - 1;
    }
  }
  EXPECT_EQ("", lost) << "lost";
  EXPECT_LE(extra, maxDuplicates);
  duplicates += extra;
}

std::set<std::string> Intersection(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> both;
  for (const std::string& s : a)
    if (b.count(s)) both.insert(s);
  return both;
}

std::set<std::string> Keys(const std::map<std::string, int>& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m) keys.insert(k);
  return keys;
}

class CrashKill : public testing::Test {
 protected:
  void TearDown() override {
    std::printf("[ kills ] %d kills, %d explained duplicates\n", kKills, duplicates_);
  }
  int duplicates_ = 0;
};

void PrepareMailbox(NodeDir& dir, int round) {
  dir.WriteFile("KESTRO.INI",
                "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.150\r\n"
                "Users=1\r\n[User 1]\r\nName=Crash User\r\nAddress=100\r\n"
                "eMail=crash@example.org\r\nHome=box\r\n[XLT]\r\nCount=0\r\n");
  dir.MakeDir("netmail");
  std::vector<std::string> paths;
  for (int n = 0; n < kMessages; ++n) {
    paths.push_back("box/m" + std::to_string(n) + ".eml");
    dir.WriteFile(paths.back(), Mail(Token(round, n)));
  }
  dir.WriteFile("box/mailbox.idx", MailboxIndex(paths));
}

TEST_F(CrashKill, MailboxToNetmail) {
  std::chrono::microseconds full{};
  {
    NodeDir dir;
    PrepareMailbox(dir, 0);
    full = RunAndKill(dir.Path(), {}, std::chrono::microseconds(-1));
    ASSERT_EQ(kMessages, static_cast<int>(NetmailNames(dir.Path() + "/netmail").size()));
  }
  int round = 1;
  for (auto moment : KillMoments(full)) {
    NodeDir dir;
    PrepareMailbox(dir, round);
    RunAndKill(dir.Path(), {}, moment);
    const auto stored = Keys(NetmailTokens(dir.Path() + "/netmail"));
    std::set<std::string> sources;
    for (const auto& entry : fs::directory_iterator(dir.Path() + "/box"))
      if (entry.path().extension() == ".eml")
        sources.insert(TokenIn(ReadWholeFile(entry.path().string())));

    RunResult rerun = RunKestro(dir.Path());
    ASSERT_EQ(0, rerun.ExitCode) << rerun.Output;
    // Netmails are stored a batch at a time and their messages removed after the
    // batch is safe: a run killed between the two leaves at most one batch to be
    // converted again, however the kill falls on this machine's clock.
    CheckRound(round, NetmailTokens(dir.Path() + "/netmail"), Intersection(stored, sources),
               static_cast<int>(NetmailBatch::kCapacity), duplicates_);
    std::string unconverted;
    for (const auto& entry : fs::directory_iterator(dir.Path() + "/box"))
      if (entry.path().extension() == ".eml") unconverted += " " + entry.path().filename().string();
    EXPECT_EQ("", unconverted) << "message files never converted";
    ++round;
  }
}

TEST_F(CrashKill, PopToNetmail) {
  DovecotServer server(151, {{"crash", "crash-pass"}});
  auto prepare = [&](NodeDir& dir, int round) {
    dir.WriteFile("KESTRO.INI",
                  "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.150\r\n"
                  "Users=1\r\n[User 1]\r\nName=Crash User\r\nAddress=100\r\n"
                  "eMail=crash@example.org\r\nPOP=crash@127.0.0.151\r\nPOP Password=crash-pass\r\n"
                  "POP Lastread=-1\r\n[XLT]\r\nCount=0\r\n");
    dir.MakeDir("netmail");
    for (int n = 0; n < kMessages; ++n) server.Deliver("crash", Mail(Token(round, n)));
  };
  std::chrono::microseconds full{};
  {
    NodeDir dir;
    prepare(dir, 0);
    full = RunAndKill(dir.Path(), {"POP"}, std::chrono::microseconds(-1));
    ASSERT_EQ(kMessages, static_cast<int>(NetmailNames(dir.Path() + "/netmail").size()));
    ASSERT_EQ(0, server.MessageCount("crash"));
  }
  int round = 1;
  for (auto moment : KillMoments(full)) {
    NodeDir dir;
    prepare(dir, round);
    RunAndKill(dir.Path(), {"POP"}, moment);
    // Without QUIT the server deletes nothing: whatever the killed run stored
    // comes again.
    const auto stored = Keys(NetmailTokens(dir.Path() + "/netmail"));

    RunResult rerun = RunKestro(dir.Path(), {"POP"});
    ASSERT_EQ(0, rerun.ExitCode) << rerun.Output;
    CheckRound(round, NetmailTokens(dir.Path() + "/netmail"), stored, kMessages, duplicates_);
    EXPECT_EQ(0, server.MessageCount("crash"));
    ++round;
  }
}

TEST_F(CrashKill, NetmailToSmtp) {
  SmtpServer server(150);
  const OutboundUser john{"John Doe", "2:5020/100", "john@example.org", ""};
  auto prepare = [&](NodeDir& dir, int round) {
    dir.WriteFile("KESTRO.INI", OutboundIni("127.0.0.150", {john}));
    for (int n = 0; n < kMessages; ++n) {
      const std::string token = Token(round, n);
      std::string text;
      for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of " + token + "\r";
      dir.WriteFile("netmail/" + std::to_string(n + 2) + ".msg",
                    NetmailBytes(OutboundHeader("John Doe", "jane@example.net", token), text));
    }
  };
  auto received = [&](int round) {
    std::map<std::string, int> tokens;
    const std::string prefix = "crash-" + std::to_string(round) + "-";
    for (const ReceivedMail& mail : server.Messages()) {
      const std::string token = TokenIn(mail.Data);
      if (token.rfind(prefix, 0) == 0) ++tokens[token];
    }
    return tokens;
  };
  auto pending = [&](const NodeDir& dir) {
    std::set<std::string> tokens;
    for (const std::string& name : NetmailNames(dir.Path() + "/netmail"))
      tokens.insert(TokenIn(ReadNetmail(dir.Path() + "/netmail/" + name).Header.subject));
    return tokens;
  };
  std::chrono::microseconds full{};
  {
    NodeDir dir;
    prepare(dir, 0);
    full = RunAndKill(dir.Path(), {}, std::chrono::microseconds(-1));
    ASSERT_EQ(kMessages, static_cast<int>(received(0).size()));
  }
  int round = 1;
  for (auto moment : KillMoments(full)) {
    NodeDir dir;
    prepare(dir, round);
    RunAndKill(dir.Path(), {}, moment);
    const auto sent = Keys(received(round));
    const auto left = pending(dir);

    RunResult rerun = RunKestro(dir.Path());
    ASSERT_EQ(0, rerun.ExitCode) << rerun.Output;
    CheckRound(round, received(round), Intersection(sent, left), 1, duplicates_);
    EXPECT_TRUE(pending(dir).empty());
    ++round;
  }
}

}  // namespace
