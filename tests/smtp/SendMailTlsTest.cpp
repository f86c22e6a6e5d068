/*
 * Runs SendMail end to end against local SMTP servers and a scripted peer, over STARTTLS, TLS from
 * the first byte and clear connections. A test starts a server with chosen options, builds
 * matching or deliberately mismatched settings, and sends through the fixture, which writes the
 * address and message files first. The outcome is then judged from two sides: what the server
 * recorded as messages and logins, and which ERROR and WARNING lines ended up in KESTRO.LOG. After
 * the test body the fixture searches the log and the captured console for the password and puts
 * the socket settings back. The last test needs none of this and checks ParseSmtpServer alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SmtpSettings.h"
#include "net/TSocket.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "smtp/SendMail.h"
#include "support/NodeDir.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpServer.h"
#include "support/TestCa.h"

namespace {

// Real servers with TLS and logins on 127.0.0.190-197 and 199, one address per
// test; a scripted peer on 127.0.0.198; the IPv6 server on [::1]:10190. The
// settings that do not fit their server on 127.0.36.1-3.

const std::string kUser = "gate@example.org";
// The fixture's destructor looks for this as a plain substring, so it has to be a text that no log
// line could contain by chance.
const std::string kPassword = "Pa55-w0rd-never-logged";

const TestCa& Ca() {
  static const TestCa ca("mail.kestro.test",
                         {"127.0.0.190", "127.0.0.191", "127.0.0.192", "127.0.0.193", "127.0.0.194",
                          "127.0.0.195", "127.0.0.196", "127.0.0.197", "127.0.0.199", "::1"});
  return ca;
}

// A server that has a certificate and accepts the login that Settings() sends. Port, host,
// mechanisms and implicit TLS keep their defaults until the test changes them.
SmtpServerOptions Serving(const CertFiles& files) {
  SmtpServerOptions options;
  options.TlsCert = files.Cert;
  options.TlsKey = files.Key;
  options.AuthUser = kUser;
  options.AuthPassword = kPassword;
  return options;
}

// Port 0 leaves the choice of port to the code under test, which the default port 465 test relies
// on. CaFile lets the client accept certificates of the test CA while Verify stays on.
SmtpSettings Settings(const std::string& host, SmtpSecurity security, int port = 0) {
  SmtpSettings settings;
  settings.Host = host;
  settings.Port = port;
  settings.Security = security;
  settings.User = kUser;
  settings.Password = kPassword;
  settings.CaFile = Ca().CaFile();
  return settings;
}

class SendMailTlsTest : public testing::Test {
 protected:
  SendMailTlsTest()
      : clock_(platform::LocalTime{2026, 3, 1, 12, 0, 0, 0}),
        useClock_(clock_),
        useConsole_(console_) {
    // Shorter than the 60000 that the destructor restores, so a peer that stalls fails the test
    // sooner.
    SetSocketTimeout(10000);
  }
  // Runs after the test body, when the server local to it is already gone but the members still
  // exist, so the log and console can be read. The checks are EXPECT because ASSERT does not
  // compile in a destructor.
  ~SendMailTlsTest() override {
    SetSmtpPort(25);
    SetSocketTimeout(60000);
    // The password must never show, whatever the test did.
    EXPECT_EQ(std::string::npos, Log().find(kPassword)) << Log();
    EXPECT_EQ(std::string::npos, console_.Text.find(kPassword)) << console_.Text;
  }

  // Writes both files anew on every call, so a test can send several times whatever the previous
  // send left behind. The log is not emptied here: its lines add up over the calls until a test
  // clears it.
  bool Send(const SmtpSettings& settings) {
    dir_.WriteFile("KESTRO.ADR", "one@example.org\r\n");
    dir_.WriteFile("KESTRO.MSG", "From: Sender <sender@fido.example>\r\nSubject: T\r\n\r\nHi.\r\n");
    return SendMail(settings, "sender@fido.example", "KESTRO.ADR", "KESTRO.MSG");
  }
  std::string Log() const { return dir_.ReadFile("KESTRO.LOG"); }
  // The log lines that start with `prefix` ("ERROR:").
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    const std::string log = Log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      // A last line without CRLF still counts: it runs to the end of the log, and start then lies
      // past the end, which finishes the loop.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      // The two blanks separate the text from whatever precedes it in the line. Skipping them with
      // at + 2 returns "ERROR: ..." without that front part, so tests can compare whole messages.
      const size_t at = line.find("  " + prefix);
      if (at != std::string::npos) lines.push_back(line.substr(at + 2));
      start = end + 2;
    }
    return lines;
  }

  // Order matters: clock_ and console_ must be declared before the scoped objects that take them,
  // so that they are constructed earlier and destroyed later.
  NodeDir dir_;
  platform::FixedClock clock_;
  platform::ScopedClock useClock_;
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
};

// The absent WARNING line matters as much as the absent error: a send with Verify off would leave
// one, as the refused certificate test shows.
TEST_F(SendMailTlsTest, StartTlsThenPlainLogin) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Port = 587;
  SmtpServer server(190, options);
  ASSERT_TRUE(Send(Settings(server.Address(), SmtpSecurity::kStartTls, 587))) << Log();
  ASSERT_EQ(1u, server.Messages().size());
  EXPECT_EQ("PLAIN ok tls\n", server.Logins());
  EXPECT_TRUE(Lines("ERROR:").empty()) << Log();
  EXPECT_TRUE(Lines("WARNING:").empty()) << Log();
}

// Both sends must go to the same running server, which notes for each mail whether its TLS session
// was new or resumed. No other test here uses this address with port 2465.
TEST_F(SendMailTlsTest, LaterConnectionsOfARunResumeTheSession) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Port = 2465;
  options.ImplicitTls = true;
  SmtpServer server(190, options);
  const SmtpSettings settings = Settings(server.Address(), SmtpSecurity::kTls, 2465);
  ASSERT_TRUE(Send(settings)) << Log();
  ASSERT_TRUE(Send(settings)) << Log();
  const auto mails = server.Messages();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("new", mails[0].Tls);
  EXPECT_EQ("resumed", mails[1].Tls);
}

// Other tests show that the client logs in with PLAIN when the server's default list stands. With
// LOGIN as the only mechanism it has to fall back.
TEST_F(SendMailTlsTest, LoginWhenThatIsAllTheServerOffers) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.AuthMechanisms = "LOGIN";
  SmtpServer server(191, options);
  ASSERT_TRUE(Send(Settings(server.Address(), SmtpSecurity::kStartTls))) << Log();
  EXPECT_EQ(1u, server.Messages().size());
  EXPECT_EQ("LOGIN ok tls\n", server.Logins());
}

// Settings() gets no port while the server listens on 465, so the mail arrives only if kTls alone
// makes the client pick 465.
TEST_F(SendMailTlsTest, ImplicitTlsOnPort465ByDefault) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.ImplicitTls = true;
  options.Port = 465;
  SmtpServer server(192, options);
  ASSERT_TRUE(Send(Settings(server.Address(), SmtpSecurity::kTls))) << Log();
  EXPECT_EQ(1u, server.Messages().size());
  EXPECT_EQ("PLAIN ok tls\n", server.Logins());
}

// The options are filled by hand because Serving() would add a certificate. The empty login record
// shows that the client gave up before AUTH, not that the server turned it down.
TEST_F(SendMailTlsTest, ServerWithoutStartTlsGetsNothingInTheClear) {
  // The server would take the login and the mail in the clear.
  SmtpServerOptions options;
  options.AuthUser = kUser;
  options.AuthPassword = kPassword;
  options.AuthInClear = true;
  SmtpServer server(193, options);
  EXPECT_FALSE(Send(Settings(server.Address(), SmtpSecurity::kStartTls)));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ("", server.Logins());
  EXPECT_EQ((std::vector<std::string>{"ERROR: The SMTP server 127.0.0.193 does not offer "
                                      "STARTTLS, message not sent"}),
            Lines("ERROR:"));
}

TEST_F(SendMailTlsTest, RefusedCertificatesNameTheCause) {
  struct Case {
    int Octet;
    const CertFiles* Files;
    std::string Cause;
  };
  // The pointers stay valid because Ca() returns a static object. The expired certificate is the
  // one whose cause must be named specifically; the other two share a general text.
  const std::vector<Case> cases = {
      {194, &Ca().WrongHost, "certificate refused"},
      {195, &Ca().Expired, "expired"},
      {196, &Ca().SelfSigned, "certificate refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Octet);
    SmtpServer server(c.Octet, Serving(*c.Files));
    EXPECT_FALSE(Send(Settings(server.Address(), SmtpSecurity::kStartTls)));
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_EQ("", server.Logins());
    const std::vector<std::string> errors = Lines("ERROR:");
    ASSERT_EQ(1u, errors.size()) << Log();
    EXPECT_EQ(0u, errors[0].find("ERROR: No TLS with the SMTP server " + server.Address() + ": "))
        << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find(c.Cause)) << errors[0];

    // Taken without a check, but with a warning on every connection.
    SmtpSettings unchecked = Settings(server.Address(), SmtpSecurity::kStartTls);
    unchecked.Verify = false;
    EXPECT_TRUE(Send(unchecked)) << Log();
    EXPECT_TRUE(Send(unchecked)) << Log();
    EXPECT_EQ(2u, server.Messages().size());
    EXPECT_EQ(2u, Lines("WARNING:").size()) << Log();
    EXPECT_EQ("WARNING: TLS Verify is No, the certificate of the SMTP server " + server.Address() +
                  " is not checked",
              Lines("WARNING:").front());
    // The next case expects exactly one error and two warnings, so the lines of this one must go
    // first.
    dir_.WriteFile("KESTRO.LOG", "");
  }
}

TEST_F(SendMailTlsTest, WrongPasswordIsOneErrorWithoutThePassword) {
  SmtpServerOptions options = Serving(Ca().Server);
  // The client still sends kPassword, so the server refuses it. The single "PLAIN refused" entry
  // also proves that no second attempt follows.
  options.AuthPassword = "another";
  SmtpServer server(197, options);
  EXPECT_FALSE(Send(Settings(server.Address(), SmtpSecurity::kStartTls)));
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ("PLAIN refused tls\n", server.Logins());
  const std::vector<std::string> errors = Lines("ERROR:");
  ASSERT_EQ(1u, errors.size()) << Log();
  EXPECT_EQ(0u,
            errors[0].find("ERROR: Login to the SMTP server as " + kUser + " failed, Answer - 535"))
      << errors[0];
}

TEST_F(SendMailTlsTest, BytesPipelinedBehindTheStartTlsReplyEndTheConnection) {
  // Port 0 lets the system pick a free port, read back through Port(). The two lines read are the
  // client's greeting and STARTTLS. The last step sends "250 injected" together with the 220
  // reply, so it is clear text that must not be taken for an answer received under TLS.
  ScriptedPeer peer("127.0.0.198", 0,
                    {Say("220 peer ESMTP\r\n"), ReadLine(), Say("250-peer\r\n250 STARTTLS\r\n"),
                     ReadLine(), Say("220 Ready to start TLS\r\n250 injected\r\n")});
  EXPECT_FALSE(Send(Settings("127.0.0.198", SmtpSecurity::kStartTls, peer.Port())));
  const std::string sent = peer.Finish();
  // Nothing after STARTTLS: no handshake, no login.
  EXPECT_EQ(sent.size(), sent.find("STARTTLS\r\n") + 10) << sent;
  EXPECT_EQ((std::vector<std::string>{"ERROR: The SMTP server 127.0.0.198 sent data behind its "
                                      "STARTTLS reply before TLS began, connection dropped"}),
            Lines("ERROR:"));
}

TEST_F(SendMailTlsTest, StartTlsOverIpv6) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Host = "::1";
  options.Port = 10190;
  SmtpServer server(0, options);
  SmtpSettings settings;
  std::string host;
  int port = 0;
  // The brackets only separate address from port: the result is host "::1" and port 10190. That
  // bare form is also the one in the CA's list, so Verify can stay on.
  ASSERT_TRUE(ParseSmtpServer("[::1]:10190", host, port));
  settings = Settings(host, SmtpSecurity::kStartTls, port);
  ASSERT_TRUE(Send(settings)) << Log();
  EXPECT_EQ(1u, server.Messages().size());
}

TEST_F(SendMailTlsTest, LoginInTheClearOnlyToThisMachine) {
  SmtpServerOptions options;
  options.AuthUser = kUser;
  options.AuthPassword = kPassword;
  options.AuthInClear = true;
  SmtpServer server(199, options);
  ASSERT_TRUE(Send(Settings(server.Address(), SmtpSecurity::kNone))) << Log();
  EXPECT_EQ("PLAIN ok clear\n", server.Logins());
}

// The expected error is the Problem text with ", message not sent" appended.
TEST_F(SendMailTlsTest, SettingsWithAProblemSendNothing) {
  // Nobody listens there: a connection attempt would add its own error.
  SmtpSettings settings = Settings("127.0.0.198", SmtpSecurity::kNone, 9);
  settings.Problem = "`SMTP Security' has the unknown value SSL3 (None, STARTTLS or TLS)";
  EXPECT_FALSE(Send(settings));
  EXPECT_EQ((std::vector<std::string>{"ERROR: `SMTP Security' has the unknown value SSL3 (None, "
                                      "STARTTLS or TLS), message not sent"}),
            Lines("ERROR:"));
}

// A server of TLS from the first byte says nothing until the client's
// handshake: a client without TLS gives up after a short wait, well within the
// socket time-out, and says which setting the port expects.
TEST_F(SendMailTlsTest, NoTlsOnThePortOfTlsFromTheFirstByte) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Host = "127.0.36.1";
  options.Port = 465;
  options.ImplicitTls = true;
  SmtpServer server(0, options);
  // Both modes wait for a greeting in the clear before anything else, so they meet the same
  // silence and must log the same error.
  for (SmtpSecurity security : {SmtpSecurity::kStartTls, SmtpSecurity::kNone}) {
    dir_.WriteFile("KESTRO.LOG", "");
    EXPECT_FALSE(Send(Settings(server.Address(), security, 465)));
    EXPECT_EQ((std::vector<std::string>{"ERROR: No greeting from the SMTP server 127.0.36.1: port "
                                        "465 expects SMTP Security=TLS, message not sent"}),
              Lines("ERROR:"));
  }
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_EQ("", server.Logins());
}

// TLS from the first byte to a server that greets in the clear fails on the
// greeting; the port tells what was meant.
TEST_F(SendMailTlsTest, TlsOnThePortOfStartTls) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Host = "127.0.36.2";
  options.Port = 587;
  SmtpServer server(0, options);
  EXPECT_FALSE(Send(Settings(server.Address(), SmtpSecurity::kTls, 587)));
  const std::vector<std::string> errors = Lines("ERROR:");
  ASSERT_EQ(1u, errors.size()) << Log();
  // With position 0, rfind matches only at the very start. The cause in the middle of the message
  // is left open, and the next check looks for the hint about the port.
  EXPECT_EQ(0u, errors[0].rfind("ERROR: No TLS with the SMTP server 127.0.36.2: ", 0)) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].find("; port 587 expects SMTP Security=STARTTLS"))
      << errors[0];
  EXPECT_TRUE(server.Messages().empty());
}

// A server that takes logins only under TLS lists AUTH only after STARTTLS:
// without SMTP Security the log says that it is needed.
TEST_F(SendMailTlsTest, AuthOnlyAfterStartTlsNamesTheSetting) {
  SmtpServerOptions options = Serving(Ca().Server);
  options.Host = "127.0.36.3";
  SmtpServer server(0, options);
  EXPECT_FALSE(Send(Settings(server.Address(), SmtpSecurity::kNone)));
  EXPECT_EQ((std::vector<std::string>{"ERROR: The SMTP server 127.0.36.3 offers AUTH only after "
                                      "STARTTLS, the login needs SMTP Security=STARTTLS, message "
                                      "not sent"}),
            Lines("ERROR:"));
  EXPECT_EQ("", server.Logins());
  EXPECT_TRUE(server.Messages().empty());
  // With it, the same server takes the login and the message.
  dir_.WriteFile("KESTRO.LOG", "");
  SmtpSettings settings = Settings(server.Address(), SmtpSecurity::kStartTls);
  settings.Verify = false;  // the test CA names no address of this block
  ASSERT_TRUE(Send(settings)) << Log();
  EXPECT_EQ("PLAIN ok tls\n", server.Logins());
}

TEST(SmtpServerValue, SplitsHostAndPort) {
  struct Case {
    std::string Text;
    bool Valid;
    std::string Host;
    int Port;
  };
  // Blanks around the text are dropped, and port 0 means none was given. Without brackets, several
  // colons make the whole text an IPv6 address, so "2001:db8::1" has no port. After "]" only the
  // end or ":port" may follow. A port must be a whole number from 1 to 65535, hence the refusal of
  // 0, 65536 and 25x.
  const std::vector<Case> cases = {
      {"mail.example.org", true, "mail.example.org", 0},
      {" mail.example.org:587 ", true, "mail.example.org", 587},
      {"[::1]", true, "::1", 0},
      {"[2001:db8::1]:465", true, "2001:db8::1", 465},
      {"2001:db8::1", true, "2001:db8::1", 0},
      {"[::1", false, "", 0},
      {"[::1]587", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:25x", false, "", 0},
      {":25", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // Starting from -1 shows that a valid text without a port really sets it to 0.
    int port = -1;
    EXPECT_EQ(c.Valid, ParseSmtpServer(c.Text, host, port)) << c.Text;
    // For refused texts only the return value is checked, so callers should not rely on host and
    // port then.
    if (c.Valid) {
      EXPECT_EQ(c.Host, host) << c.Text;
      EXPECT_EQ(c.Port, port) << c.Text;
    }
  }
}

}  // namespace
