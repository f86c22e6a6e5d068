// IMAP logins with an OAuth2 token (SASL XOAUTH2 and OAUTHBEARER) printed by
// IMAP Password Command, against a real Dovecot imapd whose oauth2 passdb asks
// a token-introspection endpoint of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/Credentials.h"
#include "config/Config.h"
#include "imap/ImapClient.h"
#include "net/TSocket.h"
#include "platform/Console.h"
#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/IntrospectionServer.h"
#include "support/NodeDir.h"
#include "support/TestCa.h"
#include "support/TokenCommand.h"

namespace {

// Dovecot on 127.0.45.1-9 (TLS with the test CA on 1-3, in the clear on 4-5), its introspection
// endpoint on the same address, port 8080.

const std::string kToken = "ya29.imap-access-token-42";

std::string Address(int lastOctet) {
  return "127.0.45." + std::to_string(lastOctet);
}

const TestCa& OAuthCa() {
  static TestCa ca("mail.kestro.test", {Address(1), Address(2), Address(3)});
  return ca;
}

std::string Mail(const std::string& subject) {
  return "From: Jane Doe <jane@example.net>\nTo: alice@example.org\nSubject: " + subject +
         "\nDate: Mon, 14 Dec 2026 10:20:30 +0100\n\ntext\n";
}

// The server with its endpoint, taking `good` for alice; IMAP on 143, with
// `tls` also on 993 (TLS from the first byte), and then only under TLS, with
// the certificate of the test CA.
struct Servers {
  Servers(const std::string& address, const std::vector<std::string>& good, bool tls = true)
      : Introspection(address, 8080, Pairs(good)),
        Dovecot(Options(address, Introspection, tls), {{"alice", "unused"}}) {}
  static std::vector<std::pair<std::string, std::string>> Pairs(
      const std::vector<std::string>& good) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& token : good) pairs.emplace_back("alice", token);
    return pairs;
  }
  static DovecotOptions Options(const std::string& address, const IntrospectionServer& i,
                                bool tls) {
    DovecotOptions options;
    options.Address = address;
    options.OAuth2Url = i.Url();
    options.ImapPort = 143;
    if (tls) {
      options.ImapTlsPort = 993;
      options.Cert = OAuthCa().Server.Cert;
      options.Key = OAuthCa().Server.Key;
    }
    return options;
  }
  IntrospectionServer Introspection;
  DovecotServer Dovecot;
};

class ImapOAuthTest : public testing::Test {
 protected:
  ImapOAuthTest() : useConsole_(console_) {
    SetUpGateway(dir_);
    user_ = JohnSmith();
    user_.Imap.After = ImapAfterMode::Delete;
    TlsVerify = true;
    TlsCaFile = OAuthCa().CaFile();
    SetSocketTimeout(5000);
    ForgetAccountSecrets();
  }
  ~ImapOAuthTest() override {
    SetSocketTimeout(savedTimeout_);
    TlsVerify = true;
    TlsCaFile.clear();
    ForgetAccountSecrets();
    // No token shows, whole or as its SASL blob.
    const std::string log = Log();
    for (const std::string& token : tokens_) {
      EXPECT_EQ(std::string::npos, log.find(token)) << log;
      EXPECT_EQ(std::string::npos, console_.Text.find(token));
    }
  }

  void Use(int lastOctet, const std::string& auth, ImapSecurityMode security,
           const TokenCommand& helper) {
    user_.Imap.Account = "alice@" + Address(lastOctet);
    user_.Imap.Password.clear();
    user_.Imap.PasswordCommand = helper.Line();
    user_.Imap.Auth = auth;
    user_.Imap.Security = security;
  }

  std::string Log() const { return dir_.ReadFile("KESTRO.LOG"); }
  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const std::string& name : NetmailNames("netmail"))
      subjects.push_back(ReadNetmail("netmail/" + name).Header.subject);
    return subjects;
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  const int savedTimeout_ = SocketTimeout();
  NodeDir dir_;
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
  TUser user_;
  std::vector<std::string> tokens_;
};

TEST_F(ImapOAuthTest, EachMechanismLogsInAndFetchesOverEachSecurity) {
  // A server under TLS, and one in the clear, which a log-in to loopback may
  // use.
  tokens_ = {kToken};
  Servers secure(Address(1), {kToken});
  Servers clear(Address(4), {kToken}, false);
  struct Case {
    std::string auth;
    ImapSecurityMode security;
    int octet;
    Servers& servers;
  };
  const std::vector<Case> cases = {
      {"XOAUTH2", ImapSecurityMode::Tls, 1, secure},
      {"OAUTHBEARER", ImapSecurityMode::Tls, 1, secure},
      {"xoauth2", ImapSecurityMode::StartTls, 1, secure},
      {"OAuthBearer", ImapSecurityMode::StartTls, 1, secure},
      {"XOAUTH2", ImapSecurityMode::None, 4, clear},
      {"OAUTHBEARER", ImapSecurityMode::None, 4, clear},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const Case& c : cases) {
    const std::string subject = "case " + std::to_string(++n);
    SCOPED_TRACE(subject + " " + c.auth);
    ForgetAccountSecrets();
    TokenCommand helper(dir_.Path(), "helper" + std::to_string(n), {kToken});
    Use(c.octet, c.auth, c.security, helper);
    c.servers.Dovecot.Deliver("alice", Mail(subject));
    PollImapUser(user_);
    expected.push_back(subject);
    EXPECT_EQ(expected, Subjects()) << Log() << c.servers.Dovecot.Log();
    EXPECT_EQ(0, c.servers.Dovecot.MessageCount("alice"));
    EXPECT_EQ(1, helper.Runs());
    EXPECT_FALSE(Logged("ERROR:")) << Log();
  }
  // Each log-in asked about the token once.
  const std::string four = kToken + "\n" + kToken + "\n" + kToken + "\n" + kToken + "\n";
  EXPECT_EQ(four, secure.Introspection.Asked());
  EXPECT_EQ(kToken + "\n" + kToken + "\n", clear.Introspection.Asked());
}

TEST_F(ImapOAuthTest, ARefusedTokenIsRenewedOnceAndTriedOnceMore) {
  tokens_ = {"expired-token", kToken};
  Servers servers(Address(2), {kToken});
  servers.Dovecot.Deliver("alice", Mail("one"));
  TokenCommand helper(dir_.Path(), "helper", {"expired-token", kToken});
  Use(2, "XOAUTH2", ImapSecurityMode::Tls, helper);
  PollImapUser(user_);
  EXPECT_EQ((std::vector<std::string>{"one"}), Subjects()) << Log();
  EXPECT_EQ(0, servers.Dovecot.MessageCount("alice"));
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ("expired-token\n" + kToken + "\n", servers.Introspection.Asked());
  EXPECT_FALSE(Logged("ERROR:")) << Log();
}

TEST_F(ImapOAuthTest, ATokenRefusedTwiceLeavesTheMailOnTheServer) {
  tokens_ = {"stale-1", "stale-2"};
  Servers servers(Address(3), {kToken});
  servers.Dovecot.Deliver("alice", Mail("one"));
  TokenCommand helper(dir_.Path(), "helper", {"stale-1", "stale-2"});
  Use(3, "OAUTHBEARER", ImapSecurityMode::StartTls, helper);
  // Dovecot answers each further failed login from one address later than
  // the one before (its auth penalty): a wait well beyond that.
  SetSocketTimeout(30000);
  PollImapUser(user_);
  EXPECT_TRUE(Logged("ERROR: The OAUTHBEARER log-in as alice is not accepted")) << Log();
  // A second poll of the same run spends no further run of the command.
  PollImapUser(user_);
  EXPECT_TRUE(Subjects().empty());
  EXPECT_EQ(1, servers.Dovecot.MessageCount("alice"));
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ("stale-1\nstale-2\nstale-2\n", servers.Introspection.Asked()) << Log();
}

TEST_F(ImapOAuthTest, TwoUsersOfOneMailboxShareOneRunOfTheCommand) {
  tokens_ = {kToken};
  Servers servers(Address(5), {kToken}, false);
  servers.Dovecot.CreateFolder("alice", "Lists");
  servers.Dovecot.Deliver("alice", Mail("one"));
  TokenCommand helper(dir_.Path(), "helper", {kToken});
  Use(5, "XOAUTH2", ImapSecurityMode::None, helper);
  PollImapUser(user_);
  // Another user reads another folder of the same account.
  TUser second = user_;
  second.Number = 2;
  second.Imap.Folder = "Lists";
  PollImapUser(second);
  EXPECT_EQ((std::vector<std::string>{"one"}), Subjects()) << Log();
  EXPECT_FALSE(Logged("ERROR:")) << Log();
  EXPECT_EQ(1, helper.Runs());
  EXPECT_EQ(kToken + "\n" + kToken + "\n", servers.Introspection.Asked());
}

}  // namespace
