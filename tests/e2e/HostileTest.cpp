// Hostile mail servers: endless lines, gigantic replies, binary junk, silence.
// Every run must end with an "ERROR: " line, in bounded memory, and the message
// must stay where it was: the netmail in the netmail directory, the POP3
// message on the server.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "config/Config.h"
#include "net/SocketLibrary.h"
#include "net/TSocket.h"
#include "net/WinSock.h"
#include "platform/Console.h"
#include "pop3/PopClient.h"
#include "smtp/SendMail.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/OutboundFixture.h"
#include "support/ScriptedPeer.h"

namespace {

// Addresses 127.0.0.N of this file: POP3 peers 131 and 137-139, SMTP peers 140-149
// (135-136 belong to the disk-full tests).

using Script = std::vector<PeerStep>;

Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr int64_t kMegabyte = 1024 * 1024;

// Sanitizers keep freed memory in quarantine and make each byte slow to
// handle: resident sizes say nothing there, and the big floods shrink.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

/// Bytes that are no text: NULs, control characters, high bytes, no line end.
std::string Junk() {
  std::string junk;
  for (int i = 0; i < 3000; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
  for (char& c : junk)
    if (c == '\r' || c == '\n') c = '\0';
  return junk;
}

/// The largest resident size this process has had, in bytes.
int64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

/// `text` a byte at a time, each after `pauseMs`: always just in time for the
/// socket time-out, never done.
Script Trickle(const std::string& text, int pauseMs) {
  Script steps;
  for (char c : text) {
    steps.push_back(Pause(pauseMs));
    steps.push_back(Say(std::string(1, c)));
  }
  return steps;
}

bool HasErrorLine(const std::string& log) {
  return log.find("ERROR: ") != std::string::npos;
}

// ---- POP3 ----

class HostilePopTest : public testing::Test {
 protected:
  HostilePopTest() : useConsole(console) {
    SetUpGateway(dir);
    user = JohnSmith();
    user.PopPassword = "secret";
    // The peers here answer LIST and RETR; the unique ids have tests of their own.
    user.PopUidl = false;
    SetSocketTimeout(1000);
  }
  ~HostilePopTest() override {
    SetSocketTimeout(savedTimeout);
    SetPopMessageLimit(savedLimit);
  }

  /// Polls the peer on 127.0.0.`lastOctet`; the commands the client sent.
  std::string Poll(int lastOctet, Script script) {
    ScriptedPeer peer("127.0.0." + std::to_string(lastOctet), 110, std::move(script));
    user.Pop = "alice@127.0.0." + std::to_string(lastOctet);
    PollUser(user);
    std::string commands = peer.Finish();
    flooded = peer.Flooded();
    return commands;
  }

  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  /// Greeting, USER, PASS, STAT ("1 message"), up to the client's LIST.
  static Script UpToList() {
    return {Say("+OK ready\r\n"),     ReadLine(), Say("+OK\r\n"),        ReadLine(),
            Say("+OK logged in\r\n"), ReadLine(), Say("+OK 1 5000\r\n"), ReadLine()};
  }
  /// The same, LIST answered with a size that is small whatever follows, up to
  /// the client's RETR.
  static Script UpToRetr() {
    return UpToList() + Script{Say("+OK\r\n1 5000\r\n.\r\n"), ReadLine()};
  }

  const int savedTimeout = SocketTimeout();
  const int64_t savedLimit = PopMessageLimit();
  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
  int64_t flooded = 0;
};

TEST_F(HostilePopTest, HostileRepliesEndThePollWithAnError) {
  struct Case {
    const char* Name;
    Script Steps;
    const char* Logged;
  };
  const std::vector<Case> cases = {
      {"endless greeting line",
       {Flood("+OK ", 200 * kMegabyte)},
       "ERROR: The reply of the server is longer than 4096 characters, connection dropped"},
      {"binary junk greeting", {Say(Junk())}, "ERROR: POP server is not ready"},
      {"endless binary junk greeting",
       {Flood(Junk(), 200 * kMegabyte)},
       "ERROR: The reply of the server is longer than 4096 characters"},
      {"junk line as greeting",
       {Say(Junk().substr(0, 300) + "\r\n")},
       "ERROR: POP server is not ready"},
      {"silence", {Pause(3000)}, "ERROR: POP server is not ready"},
      {"endless reply to USER",
       {Say("+OK ready\r\n"), ReadLine(), Flood("-ERR no ", 200 * kMegabyte)},
       "ERROR: The reply of the server is longer than 4096 characters"},
      {"endless continuation-like lines to USER",
       {Say("+OK ready\r\n"), ReadLine(), Flood("junk\r\n", 200 * kMegabyte)},
       "ERROR: User is not accepted"},
      {"endless listing", UpToList() + Script{Say("+OK\r\n"), Flood("1 5000\r\n", 200 * kMegabyte)},
       "ERROR: The server lists more than 1 messages, connection dropped"},
      {"gigantic LIST reply", UpToList() + Script{Flood("+OK ", 200 * kMegabyte)},
       "ERROR: The reply of the server is longer than 4096 characters"},
      {"gigantic RETR reply", UpToRetr() + Script{Flood("+OK ", 200 * kMegabyte)},
       "ERROR: Could not retrieve message"},
      {"silence after RETR", UpToRetr() + Script{Pause(3000)}, "ERROR: Could not retrieve message"},
      {"silence in the message",
       UpToRetr() + Script{Say("+OK\r\nFrom: a@b.example\r\n\r\nhalf a mess"), Pause(3000)},
       "ERROR: Connection to server lost"},
      // Each byte beats the one-second time-out; the whole never comes.
      {"trickled greeting", Trickle("+OK hello", 400),
       "ERROR: The reply of the server did not arrive whole in time, connection dropped"},
      {"trickled reply to RETR", UpToRetr() + Trickle("+OK here", 400),
       "ERROR: The reply of the server did not arrive whole in time, connection dropped"},
      {"trickled message",
       UpToRetr() + Script{Say("+OK\r\nFrom: a@b.example\r\n\r\n")} +
           Trickle("text\r\nmore\r\n", 400),
       "ERROR: Message 1 arrives slower than 1024 bytes a second, it stays on the server"},
  };
  // One address for every case, one after the other: the peer's address is
  // free again as soon as it stops listening.
  const int lastOctet = 131;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    dir.WriteFile("KESTRO.LOG", "");
    for (int32_t lastread : {0, -1}) {
      user.PopLastread = lastread;
      user.Changed = false;
      const std::string commands = Poll(lastOctet, c.Steps);
      const std::string log = Log();
      EXPECT_NE(std::string::npos, log.find(c.Logged)) << log;
      // Nothing deleted on the server, nothing counted as read.
      EXPECT_EQ(std::string::npos, commands.find("DELE")) << commands;
      EXPECT_EQ(lastread, user.PopLastread);
      EXPECT_TRUE(NetmailNames("netmail").empty());
      EXPECT_FALSE(dir.Exists("KESTRO.POP"));
      EXPECT_LT(flooded, 150 * kMegabyte) << "the client read on past the bound";
    }
  }
}

TEST_F(HostilePopTest, EndlessMessageStaysOnTheServer) {
  // A message that never ends, as lines and as one line without an end, though
  // the server listed it small: the retrieval stops at the message limit, the
  // work file is gone, the message is neither deleted nor counted as read, and
  // with the rest of it unread the session ends without QUIT.
  SetPopMessageLimit(4 * kMegabyte);
  struct Case {
    const char* Name;
    std::string Pattern;
    int LastOctet;
  };
  for (const Case& c :
       {Case{"endless lines", "..a line of text\r\n", 138}, Case{"one endless line", "x", 139}}) {
    SCOPED_TRACE(c.Name);
    for (int32_t lastread : {0, -1}) {
      dir.WriteFile("KESTRO.LOG", "");
      user.PopLastread = lastread;
      const std::string commands = Poll(
          c.LastOctet, UpToRetr() + Script{Say("+OK\r\n"), Flood(c.Pattern, 2048 * kMegabyte)});
      EXPECT_NE(std::string::npos,
                Log().find("ERROR: Message 1 is larger than 4194304 bytes, it stays on the server"))
          << Log();
      EXPECT_EQ(std::string::npos, commands.find("DELE"));
      EXPECT_EQ(std::string::npos, commands.find("QUIT"));
      EXPECT_EQ(lastread, user.PopLastread);
      EXPECT_TRUE(NetmailNames("netmail").empty());
      EXPECT_FALSE(dir.Exists("KESTRO.POP"));
      EXPECT_LT(flooded, 64 * kMegabyte);
    }
  }
}

TEST_F(HostilePopTest, LineWithoutEndIsNeverHeldWhole) {
  // 110 MB in one line, under a message limit above it: the line is copied to
  // the work file piece by piece, so the process never grows to its size. The
  // server ends the line and the message only then; the client must have read
  // everything to get there.
  SetPopMessageLimit(512 * kMegabyte);
  SetSocketTimeout(20000);
  const int64_t lineSize = (kSanitized ? 8 : 110) * kMegabyte;
  user.PopLastread = 0;
  Poll(137, UpToRetr() + Script{Say("+OK\r\nSubject: big\r\n\r\n"), Flood("y", lineSize),
                                Say("\r\n.\r\n"), ReadLine(), Say("+OK bye\r\n")});
  EXPECT_EQ(lineSize, flooded);
  EXPECT_EQ(1u, NetmailNames("netmail").size()) << Log();
  EXPECT_EQ(1, user.PopLastread);
  EXPECT_FALSE(dir.Exists("KESTRO.POP"));
  // Far below the line's size; a reader holding the line whole needs more.
  if (!kSanitized) {
    EXPECT_LT(PeakResidentBytes(), 80 * kMegabyte) << Log();
  }
}

// ---- SMTP ----

// The bytes the gateway's sockets took from the system: what the client read,
// whatever the kernel buffered on either side.
int64_t clientReadBytes = 0;
winsock::RecvFunction systemRecv = nullptr;

int32_t CountingRecv(int handle, void* buffer, int32_t count, int timeout) {
  const int32_t n = systemRecv(handle, buffer, count, timeout);
  if (n > 0) clientReadBytes += n;
  return n;
}

class HostileSmtpTest : public OutboundTest {
 protected:
  HostileSmtpTest() {
    SetSocketTimeout(1000);
    systemRecv = reinterpret_cast<winsock::RecvFunction>(winsock::SystemSocketExport("recv"));
    winsock::ReplaceExport("recv", reinterpret_cast<winsock::EntryPoint>(&CountingRecv));
  }
  ~HostileSmtpTest() override {
    winsock::ReplaceExport("recv", nullptr);
    SetSocketTimeout(savedTimeout);
  }

  const int savedTimeout = SocketTimeout();
  // The real client instead of the fixture's recorder.
  ScopedDelivery realDelivery{[](const std::string& server, const std::string& from,
                                 const std::string& recipientFile, const std::string& messageFile) {
    return SendMail(server, from, recipientFile, messageFile);
  }};
};

/// The bytes `script` says.
int64_t SaidBytes(const Script& script) {
  int64_t bytes = 0;
  for (const PeerStep& step : script) {
    if (step.What == PeerStep::kSay) bytes += static_cast<int64_t>(step.Bytes.size());
  }
  return bytes;
}

TEST_F(HostileSmtpTest, HostileServerLeavesTheNetmailUntouched) {
  struct Case {
    const char* Name;
    Script Before;   // ordinary replies
    Script Hostile;  // then this
  };
  const Script greeted = {Say("220 ready\r\n"), ReadLine()};
  const Script toTheEnd =
      greeted + Script{Say("250 hello\r\n"), ReadLine(), Say("250 ok\r\n"), ReadLine(),
                       Say("250 ok\r\n"),    ReadLine(), Say("354 go\r\n"), ReadUntil("\r\n.\r\n")};
  const std::vector<Case> cases = {
      {"gigantic greeting", {}, {Flood("220", 200 * kMegabyte)}},
      {"endless continuation lines", {}, {Flood("220-welcome\r\n", 200 * kMegabyte)}},
      {"endless continuation lines after HELO", greeted, {Flood("250-fine\r\n", 200 * kMegabyte)}},
      {"gigantic reply after HELO", greeted, {Flood("250", 200 * kMegabyte)}},
      {"binary junk", {}, {Say(Junk()), Pause(3000)}},
      {"binary junk lines", {}, {Say(Junk() + "\r\n" + Junk() + "\r\n"), Pause(3000)}},
      {"silence", {}, {Pause(3000)}},
      {"silence after HELO", greeted, {Pause(3000)}},
      {"endless line ends after HELO", greeted, {Flood("\r\n", 200 * kMegabyte)}},
      {"endless continuation lines after the end of the text",
       toTheEnd,
       {Flood("250-queued\r\n", 200 * kMegabyte)}},
  };
  AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org");
  const std::string netmail = NetmailBytes(OutboundHeader("John Doe", "a@b.example"), "text\r");
  int lastOctet = 140;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string address = "127.0.0." + std::to_string(lastOctet++);
    SmtpServer = address;
    dir.WriteFile("KESTRO.LOG", "");
    dir.WriteFile("netmail/2.msg", netmail);
    clientReadBytes = 0;
    ScriptedPeer peer(address, 25, c.Before + c.Hostile);
    ScanNetmail();
    peer.Finish();
    EXPECT_TRUE(HasErrorLine(Log())) << Log();
    EXPECT_EQ(netmail, dir.ReadFile("netmail/2.msg"));
    // The ordinary replies, then at most one hostile reply's worth and the
    // read that went past it.
    EXPECT_LE(clientReadBytes, SaidBytes(c.Before) + static_cast<int64_t>(kSmtpMaxReply) +
                                   static_cast<int64_t>(kSmtpReplyRead))
        << "the client read on past the bound";
  }
  if (!kSanitized) {
    EXPECT_LT(PeakResidentBytes(), 120 * kMegabyte);
  }
}

}  // namespace
