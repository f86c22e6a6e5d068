// SMTP Session=Shared: the messages of a run over one connection per server,
// against aiosmtpd (with PIPELINING, with STARTTLS and a login) and against
// scripted servers that refuse one message, close or answer 421 in the middle.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/TSocket.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "smtp/SendMail.h"
#include "support/NodeDir.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpServer.h"
#include "support/TestCa.h"

namespace {

// The loopback addresses of these tests: 127.0.42.N. Scripted peers listen on
// 127.0.42.20 at a free port, reached through SetSmtpPort.
const std::string kPeerAddress = "127.0.42.20";

const std::string kUser = "gate@example.org";
const std::string kPassword = "Sh4red-never-logged";

// Made on first use and kept for the process, so the keys are generated once. The listed addresses
// have to include the one a TLS server here listens on, or its certificate would not match the
// host.
const TestCa& Ca() {
  static const TestCa ca("mail.kestro.test", {"127.0.42.31", "127.0.42.32"});
  return ca;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Gives each test its own directory, a fixed clock and a captured console. Peer ports and the
// socket time-out are set outside the fixture's members, so the destructor has to put them back by
// hand.
class SendMailSharedTest : public testing::Test {
 protected:
  SendMailSharedTest()
      : clock_(platform::LocalTime{2026, 3, 1, 12, 0, 0, 0}),
        useClock_(clock_),
        useConsole_(console_) {
    SetSocketTimeout(10000);
  }
  ~SendMailSharedTest() override {
    // A scripted test leaves the port of its peer behind; a later test with a real server needs 25
    // again.
    SetSmtpPort(25);
    SetSocketTimeout(60000);
    // Checked after every test of the fixture, including those that never log in, where it holds
    // trivially.
    EXPECT_EQ(std::string::npos, Log().find(kPassword)) << Log();
  }

  // Message `n` to `recipients` (one address a line).
  DeliveryResult Deliver(const SmtpSettings& settings, int n,
                         const std::string& recipients = "a@example.org\r\n") {
    // The number goes into subject and body, so a test can tell which message arrived and in what
    // order.
    dir_.WriteFile("KESTRO.ADR", recipients);
    dir_.WriteFile("KESTRO.MSG", "From: x@y\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody " +
                                     std::to_string(n) + "\r\n");
    return DeliverMail(settings, "sender@fido.example", "KESTRO.ADR", "KESTRO.MSG",
                       MessageTransfer{});
  }
  // A test may end before anything was logged; the destructor still calls this, so a missing file
  // reads as an empty log.
  std::string Log() const { return dir_.Exists("KESTRO.LOG") ? dir_.ReadFile("KESTRO.LOG") : ""; }

  NodeDir dir_;
  // The clock and the console precede the scoped objects built on them; destruction in reverse
  // order then ends each scope first.
  platform::FixedClock clock_;
  platform::ScopedClock useClock_;
  platform::CapturingConsole console_;
  platform::ScopedConsole useConsole_;
};

// The flag takes effect while a SharedSmtpSessions object is alive; without one a delivery opens
// and closes its own connection.
SmtpSettings Shared(const std::string& host) {
  SmtpSettings settings;
  settings.Host = host;
  settings.SharedSession = true;
  return settings;
}

// What a message came to, for tables: "Delivered", or outcome and stage.
std::string Fate(const DeliveryResult& result) {
  // A permanent refusal of the sender reads "Permanent MAIL FROM". The stage is left out for a
  // delivered message, since it would say nothing more.
  switch (result.Message) {
    case Outcome::Delivered:
      return "Delivered";
    case Outcome::Temporary:
      return "Temporary " + result.Stage;
    case Outcome::Permanent:
      return "Permanent " + result.Stage;
    case Outcome::Setup:
      return "Setup " + result.Stage;
  }
  // Reached by a value that none of the cases above names; the odd text then fails the comparison
  // visibly.
  return "?";
}

TEST_F(SendMailSharedTest, EveryMessageOfARunGoesOverOneConnection) {
  struct Case {
    std::string name;
    bool pipelining;
  };
  const std::vector<Case> cases = {{"with PIPELINING", true}, {"without PIPELINING", false}};
  int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the count of sent messages below covers this case alone.
    dir_.WriteFile("KESTRO.LOG", "");
    SmtpServerOptions options;
    options.Host = "127.0.42." + std::to_string(n++);
    options.Pipelining = c.pipelining;
    // One recipient of three is refused in every message: this must neither fail the message nor
    // end the session.
    options.RcptReplies = {{"nobody@example.org", "550 5.1.1 No such user"}};
    SmtpServer server(0, options);
    {
      // The inner block matters: QUIT goes out when the sessions object is destroyed, so the
      // server's record is complete only after the closing brace.
      SharedSmtpSessions sessions;
      for (int i = 1; i <= 5; ++i) {
        const DeliveryResult result =
            Deliver(Shared(server.Address()), i,
                    "a@example.org\r\nnobody@example.org\r\nb@example.org\r\n");
        EXPECT_EQ("Delivered", Fate(result)) << Log();
        // Fatal on purpose, because the next line indexes the list.
        ASSERT_EQ(1u, result.Refused.size());
        EXPECT_EQ("550 5.1.1 No such user", result.Refused[0].Reply);
      }
      // Asked inside the block, while the object still exists.
      EXPECT_EQ(1, sessions.Connections());
    }
    // Five messages take one CONNECT, a RSET before each of the four later ones, and one QUIT.
    EXPECT_EQ("CONNECT\nRSET\nRSET\nRSET\nRSET\nQUIT\n", server.Sessions());
    const std::vector<ReceivedMail> mails = server.Messages();
    ASSERT_EQ(5u, mails.size());
    // Message i + 1 is expected at index i, so this checks the order of arrival as well as the
    // content.
    for (size_t i = 0; i < mails.size(); ++i) {
      EXPECT_EQ((std::vector<std::string>{"a@example.org", "b@example.org"}), mails[i].RcptTo);
      EXPECT_NE(std::string::npos, mails[i].Data.find("body " + std::to_string(i + 1)));
    }
    EXPECT_EQ(5u, Count(Log(), "Message from <sender@fido.example> sent"));
  }
}

// Without the setting, or outside a run's sessions, every message has its own.
TEST_F(SendMailSharedTest, PerMessageKeepsAConnectionEach) {
  SmtpServerOptions options;
  options.Host = "127.0.42.33";
  options.Pipelining = true;
  SmtpServer server(0, options);
  {
    SharedSmtpSessions sessions;
    SmtpSettings perMessage = Shared(server.Address());
    // A sessions object is alive here, so the setting alone keeps the two messages apart.
    perMessage.SharedSession = false;
    EXPECT_EQ("Delivered", Fate(Deliver(perMessage, 1)));
    EXPECT_EQ("Delivered", Fate(Deliver(perMessage, 2)));
  }
  // The reverse case: the setting asks for sharing, but the sessions object is already gone.
  EXPECT_EQ("Delivered", Fate(Deliver(Shared(server.Address()), 3)));
  // Three CONNECT and QUIT pairs and no RSET: no connection carried a second message.
  EXPECT_EQ("CONNECT\nQUIT\nCONNECT\nQUIT\nCONNECT\nQUIT\n", server.Sessions());
  EXPECT_EQ(3u, server.Messages().size());
}

TEST_F(SendMailSharedTest, OneHandshakeAndOneLoginUnderStartTls) {
  SmtpServerOptions options;
  options.Host = "127.0.42.31";
  options.Pipelining = true;
  options.TlsCert = Ca().Server.Cert;
  options.TlsKey = Ca().Server.Key;
  options.AuthUser = kUser;
  options.AuthPassword = kPassword;
  SmtpServer server(0, options);
  SmtpSettings settings = Shared(server.Address());
  settings.Security = SmtpSecurity::kStartTls;
  settings.User = kUser;
  settings.Password = kPassword;
  settings.CaFile = Ca().CaFile();
  {
    SharedSmtpSessions sessions;
    for (int i = 1; i <= 4; ++i) EXPECT_EQ("Delivered", Fate(Deliver(settings, i))) << Log();
  }
  // Four messages and a single login line: the RSET between messages keeps the login.
  EXPECT_EQ("PLAIN ok tls\n", server.Logins());
  EXPECT_EQ("CONNECT\nRSET\nRSET\nRSET\nQUIT\n", server.Sessions());
  const std::vector<ReceivedMail> mails = server.Messages();
  ASSERT_EQ(4u, mails.size());
  // Each message on a connection of its own would show a resumed session
  // from the second on: here all ride on the first handshake.
  for (const ReceivedMail& mail : mails) EXPECT_EQ("new", mail.Tls);
}

// The greeting and the EHLO reply of a scripted server offering PIPELINING.
std::vector<PeerStep> Greeting(bool pipelining = true) {
  // The client speaks first only after the greeting, so one read, its EHLO, separates the two
  // replies.
  return {Say("220 hi\r\n"), ReadLine(),
          Say(pipelining ? "250-hello\r\n250 PIPELINING\r\n" : "250 hello\r\n")};
}
// Appends `more` to `steps`.
std::vector<PeerStep> Then(std::vector<PeerStep> steps, const std::vector<PeerStep>& more) {
  // `steps` is a copy, so a script can be extended without changing the one it came from.
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}
// A message the server takes: the replies to its group of commands in one
// write, then to its text.
std::vector<PeerStep> Taken(int recipients = 1, bool reset = true) {
  // `reset` must be false for the first message of a connection, which has no RSET before it.
  // Taken(2, false) answers with the sender, two recipients and 354, four lines in all.
  std::string replies = reset ? "250 reset\r\n" : "";
  replies += "250 sender ok\r\n";
  for (int i = 0; i < recipients; ++i) replies += "250 rcpt ok\r\n";
  replies += "354 go\r\n";
  // The replies wait until DATA has arrived: a client that held back commands for an answer would
  // hang here until its time-out.
  return {ReadUntil("DATA\r\n"), Say(replies), ReadUntil("\r\n.\r\n"), Say("250 queued\r\n")};
}
// Comes last in a script, since QUIT is sent when the test's sessions object goes away.
std::vector<PeerStep> Quit() {
  return {ReadLine(), Say("221 bye\r\n")};
}

TEST_F(SendMailSharedTest, PipelinedCommandsGoInOneWrite) {
  // Only the second message expects a RSET reply.
  std::vector<PeerStep> script = Then(Greeting(), Taken(2, false));
  script = Then(script, Taken(1));
  script = Then(script, Quit());
  ScriptedPeer peer(kPeerAddress, 0, script);
  SetSmtpPort(peer.Port());
  {
    SharedSmtpSessions sessions;
    EXPECT_EQ("Delivered",
              Fate(Deliver(Shared(kPeerAddress), 1, "a@example.org\r\nb@example.org\r\n")))
        << Log();
    EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 2))) << Log();
  }
  // Each element is what one read returned, so an element equal to the whole group shows that the
  // commands arrived together.
  const std::vector<std::string> reads = peer.Reads();
  const std::vector<std::string> groups = {
      "MAIL FROM:<sender@fido.example>\r\nRCPT TO:<a@example.org>\r\nRCPT "
      "TO:<b@example.org>\r\nDATA\r\n",
      "RSET\r\nMAIL FROM:<sender@fido.example>\r\nRCPT TO:<a@example.org>\r\nDATA\r\n"};
  for (const std::string& group : groups) {
    EXPECT_NE(reads.end(), std::find(reads.begin(), reads.end(), group))
        << "one read holds the whole group: " << group;
  }
  EXPECT_EQ(1, peer.Connections());
  EXPECT_EQ("QUIT\r\n", reads.back());
}

TEST_F(SendMailSharedTest, WithoutPipeliningOneCommandAtATime) {
  // One read and one reply each for MAIL FROM, RCPT TO and DATA, then the text. The RSET pair
  // comes first from the second message on.
  auto oneByOne = [](bool reset) {
    std::vector<PeerStep> steps;
    if (reset) steps = {ReadLine(), Say("250 reset\r\n")};
    return Then(steps, {ReadLine(), Say("250 ok\r\n"), ReadLine(), Say("250 ok\r\n"), ReadLine(),
                        Say("354 go\r\n"), ReadUntil("\r\n.\r\n"), Say("250 queued\r\n")});
  };
  std::vector<PeerStep> script = Then(Greeting(false), oneByOne(false));
  script = Then(Then(script, oneByOne(true)), Quit());
  ScriptedPeer peer(kPeerAddress, 0, script);
  SetSmtpPort(peer.Port());
  {
    SharedSmtpSessions sessions;
    EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 1))) << Log();
    EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 2))) << Log();
  }
  const std::vector<std::string> reads = peer.Reads();
  // Compared with whole reads: a command that travelled with another would not be found as an
  // element.
  for (const char* command : {"RSET\r\n", "MAIL FROM:<sender@fido.example>\r\n",
                              "RCPT TO:<a@example.org>\r\n", "DATA\r\n"}) {
    EXPECT_NE(reads.end(), std::find(reads.begin(), reads.end(), std::string(command)))
        << "a read of its own: " << command;
  }
}

// A refusal of one message (its sender, every recipient, or its text) costs
// that message only: the next one goes on the same connection after RSET.
TEST_F(SendMailSharedTest, ARefusedMessageCostsOnlyItself) {
  struct Case {
    std::string name;
    std::vector<PeerStep> second;  // what the server does with the second message
    std::string fate;
    std::string logLine;
  };
  // The group has left before the first reply comes, so a refused message still gets four replies,
  // to RSET, MAIL FROM, RCPT TO and DATA. The client has to read all of them, or the next message
  // would take a leftover reply for its own.
  const std::vector<Case> cases = {
      {"sender refused",
       {ReadUntil("DATA\r\n"),
        Say("250 reset\r\n550 5.7.1 sender refused\r\n503 no sender\r\n503 no sender\r\n")},
       "Permanent MAIL FROM",
       "ERROR: Server refused the message, Answer - 550 5.7.1 sender refused"},
      {"sender refused for now",
       {ReadUntil("DATA\r\n"),
        Say("250 reset\r\n451 4.3.0 later\r\n503 no sender\r\n503 no sender\r\n")},
       "Temporary MAIL FROM",
       "ERROR: Server refused the message, Answer - 451 4.3.0 later"},
      {"recipient refused",
       {ReadUntil("DATA\r\n"),
        Say("250 reset\r\n250 ok\r\n550 5.1.1 no such user\r\n554 no valid recipients\r\n")},
       "Permanent RCPT TO",
       "ERROR: No recepients recognised by the server"},
      {"text refused",
       {ReadUntil("DATA\r\n"), Say("250 reset\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
        ReadUntil("\r\n.\r\n"), Say("554 5.6.0 content refused\r\n")},
       "Permanent end of text",
       "ERROR: Server refused the message, Answer - 554 5.6.0 content refused"},
      {"DATA answered 354 for no recipient",
       {ReadUntil("DATA\r\n"), Say("250 reset\r\n250 ok\r\n550 5.1.1 no such user\r\n354 go\r\n"),
        NextConnection(), Say("220 hi\r\n"), ReadLine(), Say("250-hello\r\n250 PIPELINING\r\n")},
       "Permanent RCPT TO",
       "ERROR: No recepients recognised by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("KESTRO.LOG", "");
    // After a 354 the server waits for text, and with no recipient there is none to send. A RSET
    // would be read as text, so this connection has to be given up.
    const bool reconnects = c.name == "DATA answered 354 for no recipient";
    std::vector<PeerStep> script = Then(Greeting(), Taken(1, false));
    script = Then(script, c.second);
    // On a fresh connection the third message goes out without a RSET in front.
    script = Then(script, Taken(1, !reconnects));
    script = Then(script, Quit());
    ScriptedPeer peer(kPeerAddress, 0, script);
    SetSmtpPort(peer.Port());
    {
      SharedSmtpSessions sessions;
      EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 1))) << Log();
      EXPECT_EQ(c.fate, Fate(Deliver(Shared(kPeerAddress), 2))) << Log();
      EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 3))) << Log();
    }
    const std::string received = peer.Finish();
    // Two connections only for the stray 354; the other refusals leave the first one in use.
    EXPECT_EQ(reconnects ? 2 : 1, peer.Connections());
    // Only a text the server took to its end was ended with the dot.
    EXPECT_EQ(c.name == "text refused" ? 3u : 2u, Count(received, "\r\n.\r\n"));
    EXPECT_NE(std::string::npos, Log().find("  " + c.logLine + "\r\n")) << Log();
    EXPECT_EQ(2u, Count(Log(), "Message from <sender@fido.example> sent"));
  }
}

// A 421 or a close ends the session: a message of which the server had
// nothing yet goes again on a new connection, one it had the text of is not
// counted delivered, and the rest go on the new connection.
TEST_F(SendMailSharedTest, AnEndedSessionGoesOnOnANewOne) {
  // A new connection starts with its own greeting and EHLO, as nothing carries over from the ended
  // one.
  const std::vector<PeerStep> reconnect = {NextConnection(), Say("220 again\r\n"), ReadLine(),
                                           Say("250-hello\r\n250 PIPELINING\r\n")};
  struct Case {
    std::string name;
    std::vector<PeerStep> second;  // ends with the server gone
    std::string fate;
  };
  // The first three cases fail before the text is sent, so a repeat cannot make a duplicate. In
  // the last two the server had the whole text and may have kept it; sending it again at once
  // could deliver it twice.
  const std::vector<Case> cases = {
      {"421 to RSET", {ReadUntil("DATA\r\n"), Say("421 4.4.2 idle too long\r\n")}, "Delivered"},
      {"421 to the sender",
       {ReadUntil("DATA\r\n"), Say("250 reset\r\n421 4.7.0 too many messages\r\n")},
       "Delivered"},
      {"close instead of the replies", {ReadUntil("DATA\r\n"), HangUp()}, "Delivered"},
      {"421 to the text",
       Then({ReadUntil("DATA\r\n"), Say("250 reset\r\n250 ok\r\n250 ok\r\n354 go\r\n")},
            {ReadUntil("\r\n.\r\n"), Say("421 4.3.0 shutting down\r\n")}),
       "Temporary end of text"},
      {"close after the final dot",
       Then({ReadUntil("DATA\r\n"), Say("250 reset\r\n250 ok\r\n250 ok\r\n354 go\r\n")},
            {ReadUntil("\r\n.\r\n"), HangUp()}),
       "Temporary end of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("KESTRO.LOG", "");
    std::vector<PeerStep> script = Then(Greeting(), Taken(1, false));
    script = Then(Then(script, c.second), reconnect);
    // The new connection carries the second message again when it may, and the third.
    if (c.fate == "Delivered") script = Then(script, Taken(1, false));
    // The third message follows a RSET only if the second was repeated on this connection.
    // Otherwise it is the first one there.
    script = Then(script, Taken(1, c.fate == "Delivered"));
    script = Then(script, Quit());
    ScriptedPeer peer(kPeerAddress, 0, script);
    SetSmtpPort(peer.Port());
    {
      SharedSmtpSessions sessions;
      EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 1))) << Log();
      EXPECT_EQ(c.fate, Fate(Deliver(Shared(kPeerAddress), 2))) << Log();
      EXPECT_EQ("Delivered", Fate(Deliver(Shared(kPeerAddress), 3))) << Log();
      // The original connection and one replacement, whether or not the second message was
      // repeated.
      EXPECT_EQ(2, sessions.Connections());
    }
    peer.Finish();
    EXPECT_EQ(2, peer.Connections());
    EXPECT_EQ(c.fate == "Delivered" ? 3u : 2u,
              Count(Log(), "Message from <sender@fido.example> sent"));
  }
}

// A server that ends every session gets at most kSmtpSharedReconnects new
// ones in a run; the messages after that wait for the next run.
TEST_F(SendMailSharedTest, NewConnectionsAreBounded) {
  std::vector<PeerStep> script = Greeting();
  // Runs from 0 to kSmtpSharedReconnects inclusive: the first connection and each permitted
  // replacement.
  for (int i = 0; i <= kSmtpSharedReconnects; ++i) {
    if (i > 0) {
      script = Then(script, {NextConnection(), Say("220 again\r\n"), ReadLine(),
                             Say("250-hello\r\n250 PIPELINING\r\n")});
    }
    // The 421 answers the first command of the group, so the message counts as untouched and is
    // tried on the next connection.
    script = Then(script, {ReadUntil("DATA\r\n"), Say("421 4.7.0 try later\r\n"), HangUp()});
  }
  ScriptedPeer peer(kPeerAddress, 0, script);
  SetSmtpPort(peer.Port());
  std::vector<std::string> fates;
  std::vector<std::string> replies;
  {
    SharedSmtpSessions sessions;
    for (int i = 1; i <= 3; ++i) {
      const DeliveryResult result = Deliver(Shared(kPeerAddress), i);
      fates.push_back(Fate(result));
      replies.push_back(result.Reply);
    }
    EXPECT_EQ(1 + kSmtpSharedReconnects, sessions.Connections());
  }
  peer.Finish();
  EXPECT_EQ(1 + kSmtpSharedReconnects, peer.Connections());
  // The first message uses up every connection by itself and fails on its last 421. The other two
  // find none left and fail at the connect stage, with no contact to the server.
  EXPECT_EQ(
      (std::vector<std::string>{"Temporary MAIL FROM", "Temporary connect", "Temporary connect"}),
      fates);
  EXPECT_EQ("421 4.7.0 try later", replies[0]);
  // One line for each of the two later messages; the first did connect.
  EXPECT_EQ(2u, Count(Log(), "ERROR: Could not connect to SMTP server\r\n")) << Log();
}

}  // namespace
