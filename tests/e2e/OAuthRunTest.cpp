// Secrets printed by a command and OAuth2 logins as a sysop sets them up: one
// run of the built gateway sending through aiosmtpd with XOAUTH2, and "kestro
// CHECK" running the commands and logging in with each mechanism.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/IntrospectionServer.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"
#include "support/TokenCommand.h"

namespace {

// aiosmtpd on 127.0.40.30-31, Dovecot and its introspection endpoint on
// 127.0.40.32.

const std::string kLogin = "gate@example.org";
// Both the SMTP server and the introspection endpoint are given this value, so one helper printing
// it serves the logins to either.
const std::string kToken = "ya29.a0AfB_byC-the-current-access-token";

const OutboundUser kJohn{"John Doe", "2:5020/100", "john@example.org", ""};
// A point of John's node: the netmail of both comes from 2:5020/100.
const OutboundUser kAnn{"Ann Smith", "2:5020/100.1", "ann@example.org", ""};

// AuthInClear is set because the tests log in without TLS: the expected login lines end in "clear"
// and CHECK reports "no TLS".
SmtpServerOptions OAuthServer(const std::string& host) {
  SmtpServerOptions options;
  options.Host = host;
  options.OAuthUser = kLogin;
  options.OAuthTokens = {kToken};
  options.AuthInClear = true;
  options.OAuthUnlisted = true;
  return options;
}

// Splits at each newline and drops one '\r' before it. Blank lines inside the text stay, a newline
// at the very end adds no empty line: "a\r\n\r\nb\r\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Gives the first line that begins with the prefix, or "" when none does. The checks below
// therefore compare with "" to say that a message is absent, and differ from "" to say that it is
// there.
std::string LineStarting(const std::string& output, const std::string& start) {
  for (const std::string& line : Lines(output))
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

TEST(OAuthRunTest, OneRunSendsEveryNetmailWithOneTokenAndOneRenewal) {
  SmtpServer server(0, OAuthServer("127.0.40.30"));
  NodeDir dir;
  // The helper's first token has expired; it gives a fresh one when run again.
  TokenCommand helper(dir.Path(), "token-helper", {"expired-token", kToken});
  dir.WriteFile("KESTRO.INI", OutboundIni(server.Address(), {kJohn, kAnn},
                                          "SMTP User=" + kLogin + "\r\nSMTP Password Command=" +
                                              helper.Line() + "\r\nSMTP Auth=XOAUTH2\r\n"));
  // Netmail 2 is Ann's, so its header carries point 1 to match 2:5020/100.1; 1 and 3 are John's,
  // at point 0.
  for (int n = 1; n <= 3; ++n) {
    dir.WriteFile(
        "netmail/" + std::to_string(n) + ".msg",
        NetmailBytes(OutboundHeader(n == 2 ? "Ann Smith" : "John Doe", "friend@example.net",
                                    "Note " + std::to_string(n), 0, n == 2 ? 1 : 0),
                     "Hello.\r"));
  }
  const RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_EQ(3u, server.Messages().size()) << dir.ReadFile("KESTRO.LOG");
  // Both users send with the login of [General]: one account.
  int fromAnn = 0;
  // The comparison adds 1 or 0, so this counts the mails sent under Ann's own address although the
  // login is shared.
  for (const ReceivedMail& mail : server.Messages()) fromAnn += mail.MailFrom == "ann@example.org";
  EXPECT_EQ(1, fromAnn);
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(dir.Exists("netmail/" + std::to_string(n) + ".msg"));
  // Once for the run, once more when the first token was refused.
  EXPECT_EQ(2, helper.Runs());
  // Four logins for three netmails: one refused with the expired token, then one accepted for each
  // netmail. A second refusal would mean that the renewed token was not kept for the rest of the
  // run.
  EXPECT_EQ("XOAUTH2 refused clear\nXOAUTH2 ok clear\nXOAUTH2 ok clear\nXOAUTH2 ok clear\n",
            server.Logins());
  const std::string log = dir.ReadFile("KESTRO.LOG");
  // The refused token is searched for as well, since the failed login is where a log line could
  // quote it.
  for (const std::string& secret : {kToken, std::string("expired-token")}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << log;
    EXPECT_EQ(std::string::npos, run.Output.find(secret)) << run.Output;
  }
}

TEST(OAuthRunTest, APasswordBesideItsCommandKeepsThatUsersMail) {
  SmtpServerOptions options;
  options.Host = "127.0.40.31";
  // This server takes a plain password, so the helper prints the password instead of a token.
  options.AuthUser = kLogin;
  options.AuthPassword = "pw-from-file";
  options.AuthInClear = true;
  SmtpServer server(0, options);
  NodeDir dir;
  TokenCommand helper(dir.Path(), "cat-secret", {"pw-from-file"});
  OutboundUser ann = kAnn;
  // Both settings lead to the same, correct password. A login with either would succeed, so only
  // the conflict itself can hold back Ann's mail.
  ann.Extra = "SMTP User=" + kLogin +
              "\r\nSMTP Password=pw-from-file\r\nSMTP Password Command=" + helper.Line() + "\r\n";
  dir.WriteFile(
      "KESTRO.INI",
      OutboundIni(server.Address(), {kJohn, ann},
                  "SMTP User=" + kLogin + "\r\nSMTP Password Command=" + helper.Line() + "\r\n"));
  dir.WriteFile("netmail/1.msg",
                NetmailBytes(OutboundHeader("John Doe", "friend@example.net", "A"), "Hi.\r"));
  dir.WriteFile(
      "netmail/2.msg",
      NetmailBytes(OutboundHeader("Ann Smith", "friend@example.net", "B", 0, 1), "Hi.\r"));
  const RunResult run = RunKestro(dir.Path());
  const std::string log = dir.ReadFile("KESTRO.LOG");
  EXPECT_NE(std::string::npos,
            log.find("ERROR: `SMTP Password' and `SMTP Password Command' are both set in User "
                     "#2, the mail of this user stays until one of them is removed"))
      << log;
  EXPECT_EQ(1u, server.Messages().size()) << log;
  EXPECT_FALSE(dir.Exists("netmail/1.msg"));
  EXPECT_TRUE(dir.Exists("netmail/2.msg"));
  // John's login accounts for the one run. Ann's section names the same command, but her mail is
  // held and adds none.
  EXPECT_EQ(1, helper.Runs());
}

TEST(OAuthRunTest, CheckRunsTheCommandsAndLogsInWithEachMechanism) {
  SmtpServer smtp(0, OAuthServer("127.0.40.30"));
  // Declared before Dovecot, which needs its URL in the options; being destroyed in reverse order,
  // the endpoint also outlives the server that asks it.
  IntrospectionServer introspection("127.0.40.32", 8080, {{"alice", kToken}});
  DovecotOptions pop;
  pop.Address = "127.0.40.32";
  pop.OAuth2Url = introspection.Url();
  // Alice logs in with the token, so this password must never matter.
  DovecotServer dovecot(pop, {{"alice", "unused"}});
  NodeDir dir;
  // No netmail is written in this test, so the directory has to be made explicitly.
  dir.MakeDir("netmail");
  TokenCommand helper(dir.Path(), "token-helper", {kToken});
  OutboundUser john = kJohn;
  john.Extra =
      "POP=alice@127.0.40.32\r\nPOP Auth=OAUTHBEARER\r\nPOP Password Command=" + helper.Line() +
      "\r\n";
  OutboundUser ann = kAnn;
  // Three mistakes in one section: an unknown POP mechanism, a password beside its command, and an
  // unknown SMTP mechanism. Each must get its own error line, none hiding the others.
  ann.Extra =
      "POP=alice@127.0.40.32\r\nPOP Auth=Basic\r\nPOP Password=x\r\n"
      "POP Password Command=" +
      helper.Line() + "\r\nSMTP Auth=CRAM-MD5\r\n";
  dir.WriteFile("KESTRO.INI", OutboundIni(smtp.Address(), {john, ann},
                                          "SMTP User=" + kLogin + "\r\nSMTP Password Command=" +
                                              helper.Line() + "\r\nSMTP Auth=XOAUTH2\r\n"));
  const RunResult run = RunKestro(dir.Path(), {"CHECK"});
  EXPECT_EQ("OK: [General] SMTP 127.0.40.30:25: no TLS, logged in as " + kLogin + " with XOAUTH2",
            LineStarting(run.Output, "OK: [General] SMTP"))
      << run.Output;
  EXPECT_EQ("OK: [User 1] POP 127.0.40.32:110: no TLS, logged in as alice with OAUTHBEARER",
            LineStarting(run.Output, "OK: [User 1] POP"))
      << run.Output;
  EXPECT_EQ(
      "ERROR: [User 2] POP Auth: Basic is not Password, XOAUTH2 or OAUTHBEARER, the mailbox of "
      "this user is not checked",
      LineStarting(run.Output, "ERROR: [User 2] POP Auth"))
      << run.Output;
  EXPECT_NE("", LineStarting(run.Output, "ERROR: [User 2] POP Password Command: set together"))
      << run.Output;
  EXPECT_NE("", LineStarting(run.Output, "ERROR: [User 2] SMTP Auth: CRAM-MD5 is not Password"))
      << run.Output;
  // A password that comes from a command must not draw a warning about the password setting,
  // neither in [General] nor for John.
  EXPECT_EQ("", LineStarting(run.Output, "WARNING: [General] SMTP Password")) << run.Output;
  EXPECT_EQ("", LineStarting(run.Output, "WARNING: [User 1] POP Password")) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find("unknown key")) << run.Output;
  EXPECT_EQ(std::string::npos, run.Output.find(kToken)) << run.Output;
  // One account each for SMTP and POP3.
  EXPECT_EQ(2, helper.Runs());
}

}  // namespace
