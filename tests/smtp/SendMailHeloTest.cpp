// The name the gateway greets an SMTP server with, as a real server records it.
#include <gtest/gtest.h>

#include "config/Config.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "smtp/SendMail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"
#include "support/SmtpServer.h"

namespace {

// The real server of this file listens on 127.0.0.180.

// This machine's name as the resolver gives it, looked up apart from the gateway.
std::string ThisMachine(const NodeDir& dir) {
  std::string name =
      RunShell(dir.Path(),
               "/usr/bin/python3 -c 'import socket; n = socket.gethostname(); "
               "print(socket.getaddrinfo(n, None, flags=socket.AI_CANONNAME)[0][3] or n)'")
          .Output;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

TEST(SendMailHelo, GreetsWithThisMachinesNameOrTheConfiguredOne) {
  NodeDir dir;
  platform::FixedClock clock{platform::LocalTime{2026, 3, 1, 12, 0, 0, 0}};
  platform::ScopedClock useClock{clock};
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole{console};
  class SmtpServer server(180);
  const std::string machine = ThisMachine(dir);
  ASSERT_FALSE(machine.empty());
  ASSERT_NE(server.Address(), machine);
  struct Case {
    std::string configured;
    std::string greeted;
  };
  // A configured name that would split or end the command line is never sent.
  for (const Case& c : {Case{"", machine}, Case{"gate.fido.example", "gate.fido.example"},
                        Case{"gate.fido.example\rQUIT", machine}, Case{"two words", machine}}) {
    SCOPED_TRACE(c.configured);
    HeloName = c.configured;
    dir.WriteFile("KESTRO.ADR", "a@example.org\r\n");
    dir.WriteFile("KESTRO.MSG", "From: x@y\r\n\r\nbody\r\n");
    const size_t before = server.Messages().size();
    ASSERT_TRUE(SendMail(server.Address(), "x@y", "KESTRO.ADR", "KESTRO.MSG"))
        << dir.ReadFile("KESTRO.LOG");
    std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(before + 1, mails.size());
    EXPECT_EQ(c.greeted, mails.back().Helo);
  }
}

}  // namespace
