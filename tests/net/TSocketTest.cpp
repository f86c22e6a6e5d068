#include "net/TSocket.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/SocketLibrary.h"
#include "net/WinSock.h"
#include "support/ScriptedPeer.h"

namespace {

// Scripted peers of these tests listen on 127.0.0.24 (and ::1) at free ports;
// nobody listens on 127.0.0.25; 127.0.0.26 and .27 stand for the addresses of a
// name.
const std::string kPeer = "127.0.0.24";

class TSocketTest : public testing::Test {
 protected:
  ~TSocketTest() override {
    winsock::SimulateMissingLibrary(false);
    winsock::SimulateMissingFunction("");
    winsock::ReplaceExport("getaddrinfo", nullptr);
    winsock::ReplaceExport("send", nullptr);
    SetSocketTimeout(60000);
  }
};

TEST_F(TSocketTest, TalksToAPeer) {
  ScriptedPeer peer(kPeer, 0, {Say("hello\r\n"), ReadLine(), Say("bye"), HangUp()});
  TSocket socket;
  ASSERT_EQ(0, socket.Status);
  ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
  EXPECT_TRUE(socket.Connected);

  char buffer[100];
  std::string got;
  while (got.size() < 7) {
    int32_t n = socket.Read(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, n);
  }
  EXPECT_EQ("hello\r\n", got);
  EXPECT_EQ(7, socket.Position);
  EXPECT_EQ(6, socket.Write("QUIT\r\n", 6));
  EXPECT_EQ(7, socket.Position) << "Write never moves Position";
  while (got.size() < 10) {
    int32_t n = socket.Read(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, n);
  }
  EXPECT_EQ(10, socket.Position);
  // An orderly close: 0 bytes and Status 0.
  EXPECT_EQ(0, socket.Read(buffer, sizeof buffer));
  EXPECT_EQ(0, socket.Status);
  EXPECT_EQ("QUIT\r\n", peer.Finish());
}

TEST_F(TSocketTest, ResetIsAnError) {
  ScriptedPeer peer(kPeer, 0, {ReadLine(), Reset()});
  TSocket socket;
  ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
  socket.Write("x\n", 2);
  peer.Finish();
  char buffer[10];
  EXPECT_EQ(0, socket.Read(buffer, sizeof buffer));
  EXPECT_EQ(winsock::kWsaEConnReset, socket.Status);
  EXPECT_EQ(0, socket.Position);
}

TEST_F(TSocketTest, ConnectFailures) {
  TSocket refused;
  EXPECT_FALSE(refused.Connect("127.0.0.25", 25));
  EXPECT_EQ(winsock::kWsaEConnRefused, refused.Status);
  EXPECT_FALSE(refused.Connected);

  // An unknown name, without asking any name server.
  winsock::ReplaceExport("getaddrinfo",
                         reinterpret_cast<winsock::EntryPoint>(
                             +[](const std::string&, std::vector<winsock::SocketAddress>&) {
                               return winsock::kWsaHostNotFound;
                             }));
  TSocket unknown;
  EXPECT_FALSE(unknown.Connect("no.such.host", 25));
  EXPECT_EQ(winsock::kWsaEAddrNotAvail, unknown.Status);
}

TEST_F(TSocketTest, ConnectTimesOut) {
  SetSocketTimeout(300);
  UnansweredListener listener("127.0.0.24");
  TSocket socket;
  EXPECT_FALSE(socket.Connect("127.0.0.24", listener.Port()));
  EXPECT_EQ(winsock::kWsaETimedOut, socket.Status);
}

TEST_F(TSocketTest, ReadTimesOut) {
  SetSocketTimeout(200);
  ScriptedPeer peer(kPeer, 0, {Pause(500)});
  TSocket socket;
  ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
  char buffer[10];
  EXPECT_EQ(0, socket.Read(buffer, sizeof buffer));
  EXPECT_EQ(winsock::kWsaETimedOut, socket.Status);
}

TEST_F(TSocketTest, NoSocketLibrary) {
  winsock::SimulateMissingLibrary(true);
  TSocket socket;
  EXPECT_EQ(winsock::kWsaSysNotReady, socket.Status);
  EXPECT_EQ(-1, socket.Handle);
  socket.Status = 12345;
  EXPECT_FALSE(socket.Connect("127.0.0.1", 25));
  char buffer[4];
  EXPECT_EQ(0, socket.Read(buffer, 4));
  EXPECT_EQ(0, socket.Write("abc", 3));
  EXPECT_EQ(12345, socket.Status) << "nothing is tried without a socket";
}

TEST_F(TSocketTest, MissingRecvFailsTheRead) {
  ScriptedPeer peer(kPeer, 0, {Say("data")});
  TSocket socket;
  ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
  winsock::SimulateMissingFunction("recv");
  char buffer[10];
  EXPECT_EQ(0, socket.Read(buffer, sizeof buffer));
  EXPECT_NE(0, socket.Status);
}

TEST_F(TSocketTest, TalksToAnIpv6Peer) {
  ScriptedPeer peer("::1", 0, {Say("hello\r\n"), ReadLine(), HangUp()});
  TSocket socket;
  ASSERT_TRUE(socket.Connect("::1", peer.Port())) << socket.Status;
  char buffer[100];
  std::string got;
  while (got.size() < 7) {
    int32_t n = socket.Read(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, n);
  }
  EXPECT_EQ("hello\r\n", got);
  EXPECT_EQ(6, socket.Write("QUIT\r\n", 6));
  EXPECT_EQ("QUIT\r\n", peer.Finish());
}

// The addresses the fake resolver gives, and how often it was asked.
std::vector<winsock::SocketAddress> fakeAddresses;
int resolverCalls = 0;

int32_t FakeResolver(const std::string&, std::vector<winsock::SocketAddress>& addresses) {
  ++resolverCalls;
  addresses = fakeAddresses;
  return addresses.empty() ? winsock::kWsaHostNotFound : 0;
}

winsock::SocketAddress V4(const std::string& dotted) {
  winsock::SocketAddress address;
  address.Family = winsock::kAfInet;
  const uint32_t bytes = winsock::inet_addr(dotted);
  std::memcpy(address.Bytes, &bytes, 4);
  return address;
}

winsock::SocketAddress V6Loopback() {
  winsock::SocketAddress address;
  address.Family = winsock::kAfInet6;
  address.Bytes[15] = 1;
  return address;
}

TEST_F(TSocketTest, NamesTryEveryAddressInTurn) {
  winsock::ReplaceExport("getaddrinfo", reinterpret_cast<winsock::EntryPoint>(FakeResolver));
  resolverCalls = 0;
  // Refused on IPv4, then IPv6 answers: the socket changes family on the way.
  {
    ScriptedPeer six("::1", 0, {Say("six")});
    fakeAddresses = {V4("127.0.0.25"), V6Loopback()};
    TSocket socket;
    ASSERT_TRUE(socket.Connect("two.addresses", six.Port())) << socket.Status;
    EXPECT_EQ(1, resolverCalls);
    char buffer[8];
    EXPECT_EQ(3, socket.Read(buffer, sizeof buffer));
    EXPECT_EQ("six", std::string(buffer, 3));
  }
  // Refused on IPv6, then IPv4 answers.
  {
    ScriptedPeer four("127.0.0.26", 0, {Say("four")});
    fakeAddresses = {V6Loopback(), V4("127.0.0.26")};
    TSocket socket;
    ASSERT_TRUE(socket.Connect("two.addresses", four.Port())) << socket.Status;
    char buffer[8];
    EXPECT_EQ(4, socket.Read(buffer, sizeof buffer));
  }
  // Each attempt has a time-out of its own: a first address that never answers
  // does not keep the second from its turn.
  {
    SetSocketTimeout(300);
    UnansweredListener silent("127.0.0.26");
    ScriptedPeer second("127.0.0.27", silent.Port(), {Say("2nd")});
    fakeAddresses = {V4("127.0.0.26"), V4("127.0.0.27")};
    TSocket socket;
    ASSERT_TRUE(socket.Connect("two.addresses", silent.Port())) << socket.Status;
    char buffer[8];
    EXPECT_EQ(3, socket.Read(buffer, sizeof buffer));
    second.Finish();
    EXPECT_TRUE(second.Accepted());
    SetSocketTimeout(60000);
  }
  // Every address refuses: the status of the last attempt.
  {
    fakeAddresses = {V4("127.0.0.25"), V4("127.0.0.25")};
    TSocket socket;
    EXPECT_FALSE(socket.Connect("two.addresses", 25));
    EXPECT_EQ(winsock::kWsaEConnRefused, socket.Status);
    EXPECT_FALSE(socket.Connected);
  }

  // A dotted address needs no name lookup; 255.255.255.255 is taken for a name.
  const int lookups = resolverCalls;
  {
    ScriptedPeer peer("127.0.0.27", 0, {});
    TSocket socket;
    EXPECT_TRUE(socket.Connect("127.0.0.27", peer.Port()));
    EXPECT_EQ(lookups, resolverCalls);
  }
  {
    fakeAddresses = {V4("127.0.0.25")};
    TSocket socket;
    EXPECT_FALSE(socket.Connect("255.255.255.255", 25));
    EXPECT_EQ(lookups + 1, resolverCalls);
    EXPECT_EQ(winsock::kWsaEConnRefused, socket.Status);
  }
}

TEST_F(TSocketTest, PortIsCutTo16Bits) {
  ScriptedPeer peer(kPeer, 0, {});
  TSocket socket;
  EXPECT_TRUE(socket.Connect(kPeer, 65536 + peer.Port()));
}

TEST_F(TSocketTest, SeekMovesOnlyThePosition) {
  TSocket socket;
  EXPECT_EQ(2147483647, socket.Seek(0, 2));
  EXPECT_EQ(2147483647, socket.Size());
  EXPECT_EQ(10, socket.Seek(10, 0));
  EXPECT_EQ(5, socket.Seek(-5, 1));
  EXPECT_EQ(2147483647 - 5, socket.Seek(-5, 2));
  // 32-bit wrap-around
  EXPECT_EQ(-2147483647 - 1, socket.Seek(1, 2));
  EXPECT_EQ(2147483647, socket.Seek(-1, 1));
}

TEST_F(TSocketTest, PartialSendsAreRepeated) {
  static winsock::SendFunction realSend;
  static int sendCalls;
  realSend = reinterpret_cast<winsock::SendFunction>(winsock::SystemSocketExport("send"));
  sendCalls = 0;
  winsock::ReplaceExport(
      "send", reinterpret_cast<winsock::EntryPoint>(
                  +[](int handle, const void* buffer, int32_t count, int timeout) {
                    ++sendCalls;
                    return realSend(handle, buffer, count < 1000 ? count : 1000, timeout);
                  }));
  std::string block;
  for (int i = 0; i < 100000; ++i) block += static_cast<char>('a' + i % 26);
  ScriptedPeer peer(kPeer, 0, {});
  std::string received;
  {
    TSocket socket;
    ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
    EXPECT_EQ(100000, socket.Write(block.data(), 100000));
    EXPECT_EQ(0, socket.Status);
  }
  EXPECT_EQ(100, sendCalls);
  EXPECT_EQ(block, peer.Finish());
}

TEST_F(TSocketTest, FailedSendIsReported) {
  // The reset comes once the connection is established on both sides.
  ScriptedPeer peer(kPeer, 0, {ReadLine(), Reset()});
  TSocket socket;
  ASSERT_TRUE(socket.Connect(kPeer, peer.Port()));
  EXPECT_EQ(2, socket.Write("x\n", 2));
  peer.Finish();
  std::string block(1 << 20, 'x');
  int32_t result = 0;
  // The reset may take a moment to arrive; a megabyte cannot all fit.
  for (int i = 0; i < 10 && result >= 0; ++i) result = socket.Write(block.data(), 1 << 20);
  EXPECT_EQ(-1, result);
  EXPECT_NE(0, socket.Status);
}

TEST_F(TSocketTest, SocketsAreListedAndTheLibraryStartsOnce) {
  size_t before = LiveSocketCount();
  {
    TSocket first;
    int startups = winsock::StartupCalls();
    EXPECT_LE(startups, 1);
    TSocket second;
    EXPECT_EQ(startups, winsock::StartupCalls());
    EXPECT_EQ(before + 2, LiveSocketCount());
  }
  EXPECT_EQ(before, LiveSocketCount());
  EXPECT_LE(winsock::StartupCalls(), 1);
}

}  // namespace
