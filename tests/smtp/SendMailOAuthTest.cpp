/*
 * Drives DeliverMail through token and command-supplied logins, against a local server that
 * records each login and token and against one scripted peer. A test fills in the server options,
 * sets up a TokenCommand that prints one token per run, resolves settings through RunAccountSecret
 * and delivers. It then compares the outcome with the logins seen and the number of command runs.
 * Tokens passed to Conceal collect in the fixture, whose destructor searches the log and the
 * console for them once the test body is over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/Credentials.h"
#include "config/SmtpSettings.h"
#include "net/TSocket.h"
#include "platform/Console.h"
#include "smtp/SendMail.h"
#include "support/NodeDir.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpServer.h"
#include "support/TokenCommand.h"

namespace {

// aiosmtpd with XOAUTH2 and OAUTHBEARER on 127.0.40.1-19, one address per test;
// a scripted peer on 127.0.40.10.

const std::string kLogin = "gate@example.org";
const std::string kToken = "ya29.right-token-of-the-helper";

// Starts with 17 characters and adds 38 at a time until 6000 is reached, which gives 6021.
std::string LongToken() {
  // Access tokens of some providers run to several KB.
  std::string token = "eyJ0eXAiOiJKV1Qi.";
  while (token.size() < 6000) token += "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_";
  return token;
}

// The leak check sits in the destructor, where dir_ and console_ still exist because members go
// after its body. It uses EXPECT, as GoogleTest's ASSERT macros cannot be used in a destructor.
class SendMailOAuthTest : public testing::Test {
 protected:
  SendMailOAuthTest() : useConsole_(console_) { SetSocketTimeout(10000); }
  ~SendMailOAuthTest() override {
    // Later tests in the same process would otherwise inherit the ten-second time-out.
    SetSocketTimeout(60000);
    // No token, whole or as its SASL blob, shows anywhere.
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(std::string::npos, Log().find(secret)) << Log();
      EXPECT_EQ(std::string::npos, console_.Text.find(secret)) << console_.Text;
    }
  }

  // Leaves Host unset: the caller fills it in, so that each server gets an address of its own.
  SmtpServerOptions Server(std::vector<std::string> tokens, bool unlisted = false) {
    SmtpServerOptions options;
    options.OAuthUser = kLogin;
    options.OAuthTokens = std::move(tokens);
    options.OAuthUnlisted = unlisted;
    // These logins run without TLS, hence the "clear" in the expected login records.
    options.AuthInClear = true;
    return options;
  }

  // Settings as a run resolves them: one secret per account for the run.
  SmtpSettings Settings(const std::string& host, AuthMechanism auth, const std::string& command) {
    SmtpSettings settings;
    settings.Host = host;
    settings.User = kLogin;
    settings.PasswordCommand = command;
    settings.Auth = auth;
    settings.Secret = RunAccountSecret("SMTP " + kLogin + "@" + host, "", command,
                                       "SMTP Password Command", "User #1");
    return settings;
  }

  // Adds three strings per token: the token itself and its response for each of the two
  // mechanisms.
  void Conceal(const std::string& token) {
    secrets_.push_back(token);
    for (AuthMechanism m : {AuthMechanism::XOAuth2, AuthMechanism::OAuthBearer})
      secrets_.push_back(SaslOAuthResponse(m, kLogin, "127.0.40.1", 25, token));
  }

  DeliveryResult Deliver(const SmtpSettings& settings) {
    dir_.WriteFile("KESTRO.ADR", "one@example.org\r\n");
    dir_.WriteFile("KESTRO.MSG", "From: Sender <sender@fido.example>\r\nSubject: T\r\n\r\nHi.\r\n");
    return DeliverMail(settings, "sender@fido.example", "KESTRO.ADR", "KESTRO.MSG",
                       MessageTransfer{});
  }
  std::string Log() const { return dir_.ReadFile("KESTRO.LOG"); }

  NodeDir dir_;
  // Must stay ahead of useConsole_, which is built on it and has to end first.
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
  std::vector<std::string> secrets_;
};

// Login is the record the server is expected to keep, mechanism, verdict and channel in one line.
struct MechanismCase {
  AuthMechanism Auth;
  bool Unlisted;  // the server leaves the mechanism out of its EHLO reply
  bool Long;      // a token of several KB
  const char* Login;
};

TEST_F(SendMailOAuthTest, SendsTheTokenWithTheMechanismEvenWhenTheServerDoesNotListIt) {
  const MechanismCase cases[] = {
      {AuthMechanism::XOAuth2, false, false, "XOAUTH2 ok clear\n"},
      {AuthMechanism::XOAuth2, true, true, "XOAUTH2 ok clear\n"},
      {AuthMechanism::OAuthBearer, false, true, "OAUTHBEARER ok clear\n"},
      {AuthMechanism::OAuthBearer, true, false, "OAUTHBEARER ok clear\n"},
  };
  int octet = 1;
  for (const MechanismCase& c : cases) {
    SCOPED_TRACE(octet);
    const std::string token = c.Long ? LongToken() : kToken;
    Conceal(token);
    const std::string host = "127.0.40." + std::to_string(octet++);
    // With Host set in the options the address comes from there and the first argument is 0.
    SmtpServer server(0, [&] {
      SmtpServerOptions options = Server({token}, c.Unlisted);
      options.Host = host;
      return options;
    }());
    // The host in the name keeps the helpers of the four cases apart in the one directory.
    TokenCommand helper(dir_.Path(), "helper-" + host, {token});
    const DeliveryResult result = Deliver(Settings(host, c.Auth, helper.Line()));
    EXPECT_EQ(Outcome::Delivered, result.Message) << result.Reply << "\n" << Log();
    EXPECT_EQ(c.Login, server.Logins());
    EXPECT_EQ(token + "\n", server.Tokens());
    EXPECT_EQ(1u, server.Messages().size());
    EXPECT_EQ(1, helper.Runs());
  }
}

TEST_F(SendMailOAuthTest, ARefusedTokenIsRenewedOnceAndTriedOnceMore) {
  Conceal("wrong-token");
  Conceal(kToken);
  SmtpServerOptions options = Server({kToken});
  options.Host = "127.0.40.5";
  SmtpServer server(0, options);
  // The first run prints the token the server refuses, the renewal prints the one it accepts.
  TokenCommand helper(dir_.Path(), "helper", {"wrong-token", kToken});
  const DeliveryResult result =
      Deliver(Settings("127.0.40.5", AuthMechanism::XOAuth2, helper.Line()));
  EXPECT_EQ(Outcome::Delivered, result.Message) << result.Reply << "\n" << Log();
  // The JSON error challenge was answered, so the server gave its final 535.
  EXPECT_EQ("XOAUTH2 refused clear\nXOAUTH2 ok clear\n", server.Logins());
  EXPECT_EQ("wrong-token\n" + kToken + "\n", server.Tokens());
  EXPECT_EQ(2, helper.Runs());
  EXPECT_EQ(1u, server.Messages().size());
}

TEST_F(SendMailOAuthTest, ATokenRefusedTwiceIsASetupFailureAndTheCommandRunsNoMoreThatRun) {
  Conceal("stale-1");
  Conceal("stale-2");
  SmtpServerOptions options = Server({kToken});
  options.Host = "127.0.40.6";
  SmtpServer server(0, options);
  TokenCommand helper(dir_.Path(), "helper", {"stale-1", "stale-2"});
  // Resolved once, outside the loop, so that all three messages hold the same secret and see its
  // renewal.
  const SmtpSettings settings = Settings("127.0.40.6", AuthMechanism::OAuthBearer, helper.Line());
  for (int message = 0; message < 3; ++message) {
    const DeliveryResult result = Deliver(settings);
    EXPECT_EQ(Outcome::Setup, result.Message);
    EXPECT_EQ("AUTH", result.Stage);
  }
  // Once, and the one renewal: the later messages try the renewed token once.
  EXPECT_EQ(2, helper.Runs());
  // The first message tries stale-1, renews and tries stale-2; the second and third each try
  // stale-2. That makes four logins from two runs.
  EXPECT_EQ("stale-1\nstale-2\nstale-2\nstale-2\n", server.Tokens());
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: Login to the SMTP server as " + kLogin + " failed, Answer - 535"))
      << Log();
}

TEST_F(SendMailOAuthTest, SeveralMessagesOfOneRunShareOneRunOfTheCommand) {
  Conceal(kToken);
  SmtpServerOptions options = Server({kToken});
  options.Host = "127.0.40.7";
  SmtpServer server(0, options);
  TokenCommand helper(dir_.Path(), "helper", {kToken});
  for (int message = 0; message < 3; ++message) {
    // Resolved anew for every message, as the outbound scan does.
    EXPECT_EQ(Outcome::Delivered,
              Deliver(Settings("127.0.40.7", AuthMechanism::XOAuth2, helper.Line())).Message)
        << Log();
  }
  EXPECT_EQ(3u, server.Messages().size());
  EXPECT_EQ(1, helper.Runs());
}

TEST_F(SendMailOAuthTest, AFailedCommandKeepsTheMessageAndNoLoginIsTried) {
  SmtpServerOptions options = Server({kToken});
  options.Host = "127.0.40.8";
  SmtpServer server(0, options);
  const DeliveryResult result = Deliver(
      Settings("127.0.40.8", AuthMechanism::XOAuth2, "sh -c \"echo half-a-token; exit 2\""));
  EXPECT_EQ(Outcome::Setup, result.Message);
  EXPECT_EQ("the SMTP Password Command failed", result.Reply);
  // The exit status decides before any AUTH is sent: what the command printed ahead of exit 2 is
  // not tried as a token.
  EXPECT_EQ("", server.Logins());
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: `SMTP Password Command' of User #1 failed (exit status 2), the "
                       "mail stays"))
      << Log();
  EXPECT_EQ(std::string::npos, Log().find("half-a-token"));
}

TEST_F(SendMailOAuthTest, APasswordFromACommandLogsInAsAWrittenOneWould) {
  SmtpServerOptions options;
  options.Host = "127.0.40.9";
  // A password login is matched against AuthUser and AuthPassword, not against the token list.
  options.AuthUser = kLogin;
  options.AuthPassword = "from-the-command";
  options.AuthInClear = true;
  Conceal("from-the-command");
  SmtpServer server(0, options);
  TokenCommand helper(dir_.Path(), "helper", {"from-the-command"});
  const DeliveryResult result =
      Deliver(Settings("127.0.40.9", AuthMechanism::Password, helper.Line()));
  EXPECT_EQ(Outcome::Delivered, result.Message) << Log();
  EXPECT_EQ("PLAIN ok clear\n", server.Logins());
}

TEST_F(SendMailOAuthTest, AReplyQuotingTheTokenIsBlankedInTheLogAndTheResult) {
  const std::string token = "leaky-token-0123456789";
  Conceal(token);
  // An XOAUTH2 response carries just the user and the token, so port 0 gives the same blob as the
  // peer's real port.
  const std::string blob =
      SaslOAuthResponse(AuthMechanism::XOAuth2, kLogin, "127.0.40.10", 0, token);
  // The peer quotes both the blob and the bare token, so each form has to be blanked separately.
  ScriptedPeer peer(
      "127.0.40.10", 0,
      {Say("220 peer\r\n"), ReadLine(), Say("250-peer\r\n250 AUTH PLAIN\r\n"), ReadLine(),
       Say("535 5.7.8 Refused: AUTH XOAUTH2 " + blob + " for " + token + "\r\n")});
  SmtpSettings settings;
  settings.Host = "127.0.40.10";
  settings.Port = peer.Port();
  settings.User = kLogin;
  settings.Password = token;
  settings.Auth = AuthMechanism::XOAuth2;
  // Built directly with the token, not through RunAccountSecret; the script has room for a single
  // AUTH exchange.
  settings.Secret = std::make_shared<AccountSecret>(token, "", "SMTP Password Command");
  const DeliveryResult result = Deliver(settings);
  EXPECT_EQ(Outcome::Setup, result.Message);
  EXPECT_NE(std::string::npos, result.Reply.find("535 5.7.8 Refused")) << result.Reply;
  EXPECT_EQ(std::string::npos, result.Reply.find(token)) << result.Reply;
  // Looking for the first 20 characters also catches a blob that was cut short or blanked in part.
  EXPECT_EQ(std::string::npos, result.Reply.find(blob.substr(0, 20))) << result.Reply;
  // The mechanism went out although the server listed only PLAIN.
  EXPECT_NE(std::string::npos, peer.Finish().find("AUTH XOAUTH2 " + blob + "\r\n"));
}

}  // namespace
