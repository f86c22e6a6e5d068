#include "net/WinSock.h"

#include <gtest/gtest.h>

#include "net/SocketLibrary.h"

namespace {

// Restores the real library whatever a test simulated.
class WinSockTest : public testing::Test {
 protected:
  ~WinSockTest() override {
    winsock::SimulateMissingLibrary(false);
    winsock::SimulateMissingFunction("");
  }
};

TEST_F(WinSockTest, UnresolvedFunctionsAnswerWithTheirFallbacks) {
  winsock::SimulateMissingLibrary(true);
  char buffer[4];
  EXPECT_EQ(winsock::kWsaSysNotReady, winsock::WSAStartup(0x0101));
  EXPECT_EQ(-1, winsock::OpenSocket(winsock::kAfInet, winsock::kSockStream, 0));
  EXPECT_EQ(-1, winsock::connect(3, winsock::SocketAddress{}, 0));
  EXPECT_EQ(-1, winsock::recv(3, buffer, 4, 0));
  EXPECT_EQ(-1, winsock::send(3, buffer, 4, 0));
  EXPECT_EQ(-1, winsock::setsockopt(3, winsock::kIpProtoTcp, winsock::kTcpNoDelay, 1));
  EXPECT_EQ(-1, winsock::closesocket(3));
  EXPECT_EQ(winsock::kWsaSysNotReady, winsock::WSAGetLastError());
  EXPECT_EQ(0, winsock::HostToNetwork16(25));
  EXPECT_EQ(winsock::kInaddrNone, winsock::inet_addr("127.0.0.1"));
  EXPECT_EQ(nullptr, winsock::gethostbyname("localhost"));
  std::vector<winsock::SocketAddress> addresses(1);
  EXPECT_EQ(winsock::kWsaSysNotReady, winsock::getaddrinfo("localhost", addresses));
  EXPECT_TRUE(addresses.empty());
}

TEST_F(WinSockTest, MissingLibraryIsTriedAgainUnderBothNames) {
  winsock::SimulateMissingLibrary(true);
  int before = winsock::LibraryLoadAttempts();
  EXPECT_EQ(nullptr, winsock::BindSocketFunction("socket"));
  EXPECT_EQ(before + 2, winsock::LibraryLoadAttempts());
  EXPECT_EQ(nullptr, winsock::BindSocketFunction("socket"));
  EXPECT_EQ(before + 4, winsock::LibraryLoadAttempts()) << "a failure is not remembered";

  // Once the library is there it is loaded once and kept.
  winsock::SimulateMissingLibrary(false);
  EXPECT_NE(nullptr, winsock::BindSocketFunction("socket"));
  EXPECT_NE(nullptr, winsock::BindSocketFunction("recv"));
  EXPECT_EQ(before + 5, winsock::LibraryLoadAttempts());
}

TEST_F(WinSockTest, OneMissingFunction) {
  winsock::SimulateMissingFunction("recv");
  EXPECT_EQ(nullptr, winsock::BindSocketFunction("recv"));
  EXPECT_NE(nullptr, winsock::BindSocketFunction("send"));
  EXPECT_EQ(nullptr, winsock::BindSocketFunction("no_such_export"));
  char buffer[4];
  EXPECT_EQ(-1, winsock::recv(3, buffer, 4, 0));
  winsock::SimulateMissingFunction("");
  EXPECT_NE(nullptr, winsock::BindSocketFunction("recv"));
}

TEST_F(WinSockTest, DottedAddresses) {
  EXPECT_EQ(0x0100007Fu, winsock::inet_addr("127.0.0.1"));  // network order
  // The all-ones address cannot be told from the failure value, so callers
  // treat it as a name.
  EXPECT_EQ(winsock::kInaddrNone, winsock::inet_addr("255.255.255.255"));
  EXPECT_EQ(winsock::kInaddrNone, winsock::inet_addr("mail.example.org"));
  EXPECT_EQ(winsock::kInaddrNone, winsock::inet_addr(std::string("127.0.0.1\0junk", 14)));
  EXPECT_EQ(0x1900, winsock::HostToNetwork16(25));
}

TEST_F(WinSockTest, ResolvesLocalhost) {
  const winsock::HostEntry* entry = winsock::gethostbyname("localhost");
  ASSERT_NE(nullptr, entry);
  ASSERT_FALSE(entry->Addresses.empty());
  EXPECT_EQ(0x0100007Fu, entry->Addresses.front());
  EXPECT_EQ(nullptr, winsock::gethostbyname(""));
  EXPECT_EQ(winsock::kWsaHostNotFound, winsock::WSAGetLastError());
}

// The bytes of an address as the resolver gave them.
std::vector<uint8_t> BytesOf(const winsock::SocketAddress& address) {
  const size_t size = address.Family == winsock::kAfInet6 ? 16 : 4;
  return std::vector<uint8_t>(address.Bytes, address.Bytes + size);
}

TEST_F(WinSockTest, ResolvesBothFamiliesAndLiterals) {
  const std::vector<uint8_t> loopback4 = {127, 0, 0, 1};
  const std::vector<uint8_t> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<winsock::SocketAddress> found;
  ASSERT_EQ(0, winsock::getaddrinfo("localhost", found));
  bool sawLoopback = false;
  for (const winsock::SocketAddress& a : found) {
    sawLoopback = sawLoopback || (a.Family == winsock::kAfInet && BytesOf(a) == loopback4) ||
                  (a.Family == winsock::kAfInet6 && BytesOf(a) == loopback6);
  }
  EXPECT_TRUE(sawLoopback);

  // Literals of both families need no name server.
  struct Case {
    std::string Text;
    int Family;
    std::vector<uint8_t> Bytes;
  };
  const std::vector<Case> cases = {
      {"::1", winsock::kAfInet6, loopback6},
      {"127.0.0.160", winsock::kAfInet, {127, 0, 0, 160}},
      {"2001:db8::25",
       winsock::kAfInet6,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x25}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_EQ(0, winsock::getaddrinfo(c.Text, found));
    ASSERT_EQ(1u, found.size()) << "each address once";
    EXPECT_EQ(c.Family, found[0].Family);
    EXPECT_EQ(c.Bytes, BytesOf(found[0]));
  }
  for (const std::string& bad : {std::string(), std::string("::1\0x", 5)}) {
    EXPECT_EQ(winsock::kWsaHostNotFound, winsock::getaddrinfo(bad, found));
    EXPECT_TRUE(found.empty());
  }
}

}  // namespace
