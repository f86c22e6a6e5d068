// IMAP with an OAuth2 token as a sysop sets it up: the built gateway's check
// and its fetch mode logging in to a real Dovecot with XOAUTH2, the token
// printed by IMAP Password Command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/IntrospectionServer.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/TestCa.h"
#include "support/TokenCommand.h"

namespace {

// Dovecot and its introspection endpoint on 127.0.45.20.

const std::string kToken = "ya29.imap-run-access-token";

std::string Ini(const std::string& caFile, const std::string& helper) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\n"
         "HELO=gate.kestro.test\r\nUsers=1\r\nTLS CA File=" +
         caFile +
         "\r\n[User 1]\r\nName=Alice Imap\r\nAddress=101\r\neMail=alice@example.org\r\n"
         "IMAP=alice@127.0.45.20\r\nIMAP Auth=XOAUTH2\r\nIMAP Security=TLS\r\n"
         "IMAP After=Delete\r\nIMAP Password Command=" +
         helper + "\r\n[XLT]\r\nCount=0\r\n";
}

// The one line that begins with `start`; "" when none or several do.
std::string LineStarting(const std::string& output, const std::string& start) {
  std::string found;
  int count = 0;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(start, 0) == 0) {
      found = line;
      ++count;
    }
    at = end + 1;
  }
  return count == 1 ? found : "";
}

TEST(ImapOAuthRun, TheCheckAndTheFetchModeLogInWithXOAuth2) {
  static const TestCa ca("mail.kestro.test", {"127.0.45.20"});
  IntrospectionServer introspection("127.0.45.20", 8080, {{"alice", kToken}});
  DovecotOptions options;
  options.Address = "127.0.45.20";
  options.OAuth2Url = introspection.Url();
  options.ImapTlsPort = 993;
  options.Cert = ca.Server.Cert;
  options.Key = ca.Server.Key;
  DovecotServer server(options, {{"alice", "unused"}});
  server.Deliver("alice",
                 "From: Jane Doe <jane@example.net>\nSubject: by token\n"
                 "Date: Mon, 14 Dec 2026 10:20:30 +0100\n\ntext\n");
  NodeDir dir;
  dir.MakeDir("netmail");

  // The check: one run of the command, and the mail stays.
  TokenCommand checkHelper(dir.Path(), "check-helper", {kToken});
  dir.WriteFile("KESTRO.INI", Ini(ca.CaFile(), checkHelper.Line()));
  const RunResult check = RunKestro(dir.Path(), {"CHECK"});
  // The one error is the SMTP server, which this test does not run.
  EXPECT_EQ("CHECK: 1 problem found (1 error, 0 warnings)", LineStarting(check.Output, "CHECK: "))
      << check.Output;
  EXPECT_EQ(
      "OK: [User 1] IMAP 127.0.45.20:993: TLS (TLSv1.3), certificate verified, logged in as "
      "alice with XOAUTH2, INBOX found",
      LineStarting(check.Output, "OK: [User 1] IMAP"))
      << check.Output;
  EXPECT_EQ(1, checkHelper.Runs());
  EXPECT_EQ(1, server.MessageCount("alice"));

  // The fetch mode with a helper whose first token has expired: it is run
  // once more, and the message comes.
  TokenCommand helper(dir.Path(), "token-helper", {"expired-token", kToken});
  dir.WriteFile("KESTRO.INI", Ini(ca.CaFile(), helper.Line()));
  const RunResult run = RunKestro(dir.Path(), {"pop"});
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  const std::vector<std::string> netmail = NetmailNames(dir.Path() + "/netmail");
  ASSERT_EQ(1u, netmail.size()) << run.Output;
  EXPECT_EQ("by token", ReadNetmail(dir.Path() + "/netmail/" + netmail[0]).Header.subject);
  EXPECT_EQ(0, server.MessageCount("alice"));
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ(kToken + "\nexpired-token\n" + kToken + "\n", introspection.Asked());
  const std::string log = dir.ReadFile("KESTRO.LOG");
  for (const std::string& secret : {kToken, std::string("expired-token")}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << log;
    EXPECT_EQ(std::string::npos, check.Output.find(secret));
    EXPECT_EQ(std::string::npos, run.Output.find(secret));
  }
}

}  // namespace
