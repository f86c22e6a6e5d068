// POP3 logins with an OAuth2 token (SASL XOAUTH2 and OAUTHBEARER) and with a
// password printed by a command, against a real Dovecot whose oauth2 passdb
// asks a token-introspection endpoint of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/Credentials.h"
#include "config/Config.h"
#include "net/TSocket.h"
#include "platform/Console.h"
#include "pop3/PopClient.h"
#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/IntrospectionServer.h"
#include "support/NodeDir.h"
#include "support/TokenCommand.h"

namespace {

// Dovecot on 127.0.40.20-23, its introspection endpoint on the same address,
// port 8080.

const std::string kShortToken = "short-token-42";

std::string LongToken() {
  // Far past the 255 octets of a POP3 command line once base64-encoded.
  std::string token = "eyJhbGciOiJSUzI1NiJ9.";
  while (token.size() < 4000) token += "QmVhcmVyLXRva2VuLWJvZHk-0123456789_";
  return token;
}

class PopOAuthTest : public testing::Test {
 protected:
  PopOAuthTest() : useConsole_(console_) {
    SetUpGateway(dir_);
    user_ = JohnSmith();
    user_.Number = 1;
    user_.PopUidl = false;
    user_.PopLastread = -1;  // delete mode: each poll takes what is there
    SetSocketTimeout(5000);
  }
  ~PopOAuthTest() override {
    SetSocketTimeout(savedTimeout_);
    // No token shows, whole or as its SASL blob.
    const std::string log = dir_.ReadFile("KESTRO.LOG");
    for (const std::string& token : tokens_) {
      EXPECT_EQ(std::string::npos, log.find(token)) << log;
      EXPECT_EQ(std::string::npos, console_.Text.find(token));
    }
  }

  // The server with its endpoint, taking `good` for alice.
  struct Servers {
    Servers(const std::string& address, const std::vector<std::string>& good)
        : Introspection(address, 8080, Pairs(good)),
          Dovecot(Options(address, Introspection), {{"alice", "unused"}}) {}
    static std::vector<std::pair<std::string, std::string>> Pairs(
        const std::vector<std::string>& good) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const std::string& token : good) pairs.emplace_back("alice", token);
      return pairs;
    }
    static DovecotOptions Options(const std::string& address, const IntrospectionServer& i) {
      DovecotOptions options;
      options.Address = address;
      options.OAuth2Url = i.Url();
      return options;
    }
    IntrospectionServer Introspection;
    DovecotServer Dovecot;
  };

  void Use(const std::string& address, AuthMechanism auth, const TokenCommand& helper) {
    user_.Pop = "alice@" + address;
    user_.PopPassword.clear();
    user_.PopPasswordCommand = helper.Line();
    user_.PopAuth = auth;
  }

  std::string Log() const { return dir_.ReadFile("KESTRO.LOG"); }
  size_t NetmailCount() const { return NetmailNames("netmail").size(); }

  const int savedTimeout_ = SocketTimeout();
  NodeDir dir_;
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
  TUser user_;
  std::vector<std::string> tokens_;
};

struct MechanismCase {
  AuthMechanism Auth;
  bool Long;
};

TEST_F(PopOAuthTest, LogsInWithTheTokenInLineOrAfterTheContinuation) {
  const std::string longToken = LongToken();
  tokens_ = {kShortToken, longToken};
  Servers servers("127.0.40.20", {kShortToken, longToken});
  const MechanismCase cases[] = {{AuthMechanism::XOAuth2, false},
                                 {AuthMechanism::XOAuth2, true},
                                 {AuthMechanism::OAuthBearer, false},
                                 {AuthMechanism::OAuthBearer, true}};
  int n = 0;
  for (const MechanismCase& c : cases) {
    SCOPED_TRACE(n);
    ForgetAccountSecrets();
    const std::string token = c.Long ? longToken : kShortToken;
    TokenCommand helper(dir_.Path(), "helper" + std::to_string(n++), {token});
    Use("127.0.40.20", c.Auth, helper);
    servers.Dovecot.Deliver("alice", "Subject: case " + std::to_string(n) + "\n\nbody\n");
    PollUser(user_);
    EXPECT_EQ(static_cast<size_t>(n), NetmailCount()) << Log();
    EXPECT_EQ(0, servers.Dovecot.MessageCount("alice"));
    EXPECT_EQ(1, helper.Runs());
  }
  EXPECT_EQ(kShortToken + "\n" + longToken + "\n" + kShortToken + "\n" + longToken + "\n",
            servers.Introspection.Asked());
}

TEST_F(PopOAuthTest, ARefusedTokenIsRenewedOnceAndTriedOnceMore) {
  tokens_ = {"expired-token", kShortToken};
  Servers servers("127.0.40.21", {kShortToken});
  servers.Dovecot.Deliver("alice", "Subject: one\n\nbody\n");
  TokenCommand helper(dir_.Path(), "helper", {"expired-token", kShortToken});
  Use("127.0.40.21", AuthMechanism::XOAuth2, helper);
  PollUser(user_);
  EXPECT_EQ(1u, NetmailCount()) << Log();
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ("expired-token\n" + kShortToken + "\n", servers.Introspection.Asked());
  EXPECT_NE(std::string::npos, Log().find("ERROR: Login with AUTH XOAUTH2 is not accepted"))
      << Log();
  EXPECT_NE(std::string::npos,
            Log().find("Trying the login once more with a new token from `POP Password Command'"));
}

TEST_F(PopOAuthTest, ATokenRefusedTwiceLeavesTheMailOnTheServer) {
  tokens_ = {"stale-1", "stale-2"};
  Servers servers("127.0.40.22", {kShortToken});
  servers.Dovecot.Deliver("alice", "Subject: one\n\nbody\n");
  TokenCommand helper(dir_.Path(), "helper", {"stale-1", "stale-2"});
  Use("127.0.40.22", AuthMechanism::OAuthBearer, helper);
  // Dovecot answers each further failed login from one address later than
  // the one before (its auth penalty): a wait well beyond that.
  SetSocketTimeout(30000);
  PollUser(user_);
  // A second poll of the same run spends no further run of the command.
  PollUser(user_);
  EXPECT_EQ(0u, NetmailCount());
  EXPECT_EQ(1, servers.Dovecot.MessageCount("alice"));
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ("stale-1\nstale-2\nstale-2\n", servers.Introspection.Asked()) << Log();
}

TEST_F(PopOAuthTest, APasswordCommandReplacesThePassword) {
  DovecotOptions options;
  options.Address = "127.0.40.23";
  DovecotServer server(options, {{"alice", "from-a-file"}});
  tokens_ = {"from-a-file"};
  server.Deliver("alice", "Subject: one\n\nbody\n");
  TokenCommand helper(dir_.Path(), "helper", {"from-a-file"});
  Use("127.0.40.23", AuthMechanism::Password, helper);
  PollUser(user_);
  EXPECT_EQ(1u, NetmailCount()) << Log();
  EXPECT_EQ(1, helper.Runs());

  // A command that fails is one error line, and the mail stays.
  ForgetAccountSecrets();
  server.Deliver("alice", "Subject: two\n\nbody\n");
  user_.PopPasswordCommand = "sh -c \"echo from-a-file; exit 1\"";
  PollUser(user_);
  EXPECT_EQ(1u, NetmailCount());
  EXPECT_EQ(1, server.MessageCount("alice"));
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: `POP Password Command' of User #1 failed (exit status 1), the mail "
                       "stays"))
      << Log();
}

}  // namespace
