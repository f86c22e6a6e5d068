// SMTP Session=Shared through runs of the built gateway against aiosmtpd: the
// netmail of a run over one connection, the fate of each netmail as with a
// connection each, and a server that takes only so many connections a minute.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

// The loopback addresses of these tests: 127.0.42.N.
SmtpServerOptions On(int n) {
  SmtpServerOptions options;
  options.Host = "127.0.42." + std::to_string(n);
  options.Pipelining = true;
  return options;
}

const OutboundUser kJohn{"John Doe", "2:5020/100", "john@example.org", ""};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class SharedSessionRunTest : public testing::Test {
 protected:
  // Netmails 1..count to friend N, and the one numbered `refused` to an
  // address the server refuses.
  void WriteNetmails(int count, int refused = 0) {
    for (int n = 1; n <= count; ++n) {
      const std::string to =
          n == refused ? "nobody@example.net" : "friend" + std::to_string(n) + "@example.net";
      dir.WriteFile("netmail/" + std::to_string(n) + ".msg",
                    NetmailBytes(OutboundHeader("John Doe", to, "Note " + std::to_string(n)),
                                 "Hello " + std::to_string(n) + "\r"));
    }
  }
  RunResult Run() {
    RunResult result = RunKestro(dir.Path());
    EXPECT_EQ(0, result.ExitCode) << result.Output;
    return result;
  }
  std::vector<std::string> Netmails() const { return NetmailNames(dir.Path() + "/netmail"); }
  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  NodeDir dir;
};

TEST_F(SharedSessionRunTest, ARunSharesOneConnectionAndSettlesEachNetmailAsBefore) {
  SmtpServerOptions options = On(40);
  options.RcptReplies = {{"nobody@example.net", "550 5.1.1 No such user"}};
  SmtpServer server(0, options);
  dir.WriteFile("KESTRO.INI",
                OutboundIni(server.Address(), {kJohn}, "SMTP Session=Shared\r\nBounce=Yes\r\n"));
  WriteNetmails(6, 3);
  Run();
  EXPECT_EQ("CONNECT\nRSET\nRSET\nRSET\nRSET\nRSET\nQUIT\n", server.Sessions());
  ASSERT_EQ(5u, server.Messages().size());
  // The refused netmail stays, marked sent, with a notice to its author
  // beside it; every delivered one is gone and counted.
  const std::vector<std::string> left = Netmails();
  ASSERT_EQ(2u, left.size()) << Log();
  EXPECT_EQ("3.msg", left[0]);
  const StoredNetmail refused = ReadNetmail(dir.Path() + "/netmail/3.msg");
  ASSERT_TRUE(refused.Ok);
  EXPECT_EQ(kAttrSent, refused.Header.Attribute & kAttrSent);
  EXPECT_NE(std::string::npos, Log().find("Netmail netmail/3.msg is undeliverable")) << Log();
  EXPECT_EQ(5u, Count(Log(), "Message from <john@example.org> sent"));
  EXPECT_NE(std::string::npos, dir.ReadFile("KESTRO.INI").find("Msgs Out=5\r\n"));
}

// A provider that takes 10 connections a minute: with a connection each, the
// netmail after the tenth waits for the next run; sharing one, all go.
TEST_F(SharedSessionRunTest, FifteenNetmailsPassALimitOfTenConnectionsAMinute) {
  struct Case {
    std::string session;
    int n;
    size_t delivered;
  };
  const std::vector<Case> cases = {{"PerMessage", 41, 10}, {"Shared", 42, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    SmtpServerOptions options = On(c.n);
    options.ConnectionsAMinute = 10;
    SmtpServer server(0, options);
    dir.WriteFile("KESTRO.INI",
                  OutboundIni(server.Address(), {kJohn}, "SMTP Session=" + c.session + "\r\n"));
    WriteNetmails(15);
    Run();
    EXPECT_EQ(c.delivered, server.Messages().size());
    EXPECT_EQ(15 - c.delivered, Netmails().size());
  }
}

}  // namespace
