// The SMTP keys as a sysop writes them: one user's mail through the general
// server in the clear, another's through a server of its own with STARTTLS and
// a login, in one run of the built gateway.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"
#include "support/TestCa.h"

namespace {

// Servers at 127.0.0.199:2525 and 127.0.0.190:2587 (other ports of addresses the
// unit tests of SMTP with TLS use), and at 127.0.0.234:25 and 127.0.0.211:25.
const std::string kPassword = "ann-Secret-77";

TEST(SmtpTlsRun, EachUserGoesThroughItsOwnServer) {
  const TestCa ca("mail.kestro.test", {"127.0.0.190"});
  SmtpServerOptions plain;
  plain.Port = 2525;
  SmtpServer general(199, plain);
  SmtpServerOptions secure;
  secure.Port = 2587;
  secure.TlsCert = ca.Server.Cert;
  secure.TlsKey = ca.Server.Key;
  secure.AuthUser = "ann";
  secure.AuthPassword = kPassword;
  SmtpServer own(190, secure);

  NodeDir dir;
  const OutboundUser john{"John Doe", "2:5020/100", "john@example.org", ""};
  const OutboundUser ann{"Ann Smith", "2:5020/101", "ann@example.org",
                         "smtp=127.0.0.190:2587\r\nSMTP SECURITY=StartTLS\r\nsmtp user=ann\r\n"
                         "Smtp Password=" +
                             kPassword + "\r\n"};
  dir.WriteFile("KESTRO.INI", OutboundIni("127.0.0.199:2525", {john, ann},
                                          "tls ca file=" + ca.CaFile() + "\r\n"));
  dir.WriteFile("netmail/1.msg",
                NetmailBytes(OutboundHeader("John Doe", "bob@example.net"), "From John.\r"));
  MsgHeader fromAnn = OutboundHeader("Ann Smith", "bob@example.net");
  fromAnn.origNode = 101;
  dir.WriteFile("netmail/2.msg", NetmailBytes(fromAnn, "From Ann.\r"));
  const RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  const std::string log = dir.ReadFile("KESTRO.LOG");

  const auto viaGeneral = general.Messages();
  ASSERT_EQ(1u, viaGeneral.size()) << log;
  EXPECT_EQ("john@example.org", viaGeneral[0].MailFrom);
  const auto viaOwn = own.Messages();
  ASSERT_EQ(1u, viaOwn.size()) << log;
  EXPECT_EQ("ann@example.org", viaOwn[0].MailFrom);
  EXPECT_EQ("PLAIN ok tls\n", own.Logins());
  EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
  EXPECT_EQ(std::string::npos, log.find(kPassword)) << log;
  EXPECT_EQ(std::string::npos, run.Output.find(kPassword)) << run.Output;
}

TEST(SmtpTlsRun, OneFullHandshakePerRun) {
  // One connection per netmail, as always; TLS 1.3 hands its session tickets
  // over only after the handshake, and each connection must have read them for
  // the next one to resume. A run of several netmails pays one full handshake.
  const TestCa ca("mail.kestro.test", {"127.0.0.234"});
  SmtpServerOptions secure;
  secure.TlsCert = ca.Server.Cert;
  secure.TlsKey = ca.Server.Key;
  secure.AuthUser = "john";
  secure.AuthPassword = kPassword;
  SmtpServer server(234, secure);

  NodeDir dir;
  const OutboundUser john{"John Doe", "2:5020/100", "john@example.org", ""};
  dir.WriteFile("KESTRO.INI",
                OutboundIni("127.0.0.234", {john},
                            "SMTP Security=STARTTLS\r\nSMTP User=john\r\nSMTP Password=" +
                                kPassword + "\r\nTLS CA File=" + ca.CaFile() + "\r\n"));
  constexpr int kNetmails = 5;
  for (int n = 2; n < 2 + kNetmails; ++n)
    dir.WriteFile("netmail/" + std::to_string(n) + ".msg",
                  NetmailBytes(OutboundHeader("John Doe", "bob@example.net"), "Hello.\r"));
  const RunResult run = RunKestro(dir.Path());
  EXPECT_EQ(0, run.ExitCode) << run.Output;
  const std::string log = dir.ReadFile("KESTRO.LOG");

  const auto mails = server.Messages();
  ASSERT_EQ(static_cast<size_t>(kNetmails), mails.size()) << log;
  int fresh = 0;
  int resumed = 0;
  for (const ReceivedMail& mail : mails) {
    fresh += mail.Tls == "new" ? 1 : 0;
    resumed += mail.Tls == "resumed" ? 1 : 0;
  }
  EXPECT_EQ(1, fresh);
  EXPECT_EQ(kNetmails - 1, resumed);
  std::string logins;
  for (int n = 0; n < kNetmails; ++n) logins += "PLAIN ok tls\n";
  EXPECT_EQ(logins, server.Logins());
  EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
}

// Without a CA file of the node's, the server is checked against the system's
// trust store, read where the TLS library reads it: the certificate directory
// by the hashed names alone when it has them (one anchor read when a chain
// needs it, not the whole bundle in memory), or a bundle named in
// SSL_CERT_FILE. A directory without the hashed names is no store of its own.
TEST(SmtpTlsRun, TheSystemTrustStoreIsReadWhereTheLibraryLooks) {
  const TestCa ca("mail.kestro.test", {"127.0.0.211"});
  SmtpServerOptions secure;
  secure.TlsCert = ca.Server.Cert;
  secure.TlsKey = ca.Server.Key;
  SmtpServer server(211, secure);

  NodeDir dir;
  const OutboundUser john{"John Doe", "2:5020/100", "john@example.org", ""};
  dir.WriteFile("KESTRO.INI", OutboundIni("127.0.0.211", {john}, "SMTP Security=STARTTLS\r\n"));
  for (const char* store : {"hashed", "plain", "empty"}) dir.MakeDir(store);
  const std::string anchor = "'" + ca.CaFile() + "'";
  ASSERT_EQ(0, RunShell(dir.Path(), "cp " + anchor + " hashed/$(openssl x509 -hash -noout -in " +
                                        anchor + ").0 && cp " + anchor + " plain/ca.pem")
                   .ExitCode);
  struct Case {
    const char* name;
    std::string environment;
    bool trusted;
  };
  const std::string here = dir.Path() + "/";
  const std::vector<Case> cases = {
      {"hashed directory", "env -u SSL_CERT_FILE SSL_CERT_DIR=" + here + "hashed", true},
      {"bundle named", "env SSL_CERT_FILE=" + anchor + " SSL_CERT_DIR=" + here + "empty", true},
      {"directory without hashed names", "env -u SSL_CERT_FILE SSL_CERT_DIR=" + here + "plain",
       false},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("netmail/1.msg",
                  NetmailBytes(OutboundHeader("John Doe", "bob@example.net"), "Hi.\r"));
    const RunResult run =
        RunShell(dir.Path(), c.environment + " " + std::string(KESTRO_BINARY) + " 2>&1");
    if (c.trusted) ++delivered;
    EXPECT_EQ(delivered, server.Messages().size()) << run.Output;
    EXPECT_EQ(!c.trusted, dir.Exists("netmail/1.msg")) << run.Output;
  }
}

}  // namespace
