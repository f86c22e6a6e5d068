// What both socket libraries share: the list of addresses a lookup gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/SocketLibrary.h"

namespace {

using winsock::SocketAddress;

TEST(SocketLibrary, AddsEachLookedUpAddressOnceInTheOrderFound) {
  const uint8_t v4[4] = {127, 0, 0, 1};
  const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The IPv4 address's bytes at the start of an IPv6 one: still another address.
  const uint8_t v4Bytes6[16] = {127, 0, 0, 1};
  std::vector<SocketAddress> addresses;
  winsock::AddAddressOnce(addresses, winsock::kAfInet6, v6);
  winsock::AddAddressOnce(addresses, winsock::kAfInet, v4);
  winsock::AddAddressOnce(addresses, winsock::kAfInet6, v6);
  winsock::AddAddressOnce(addresses, winsock::kAfInet, v4);
  winsock::AddAddressOnce(addresses, winsock::kAfInet6, v6, 3);  // another zone
  winsock::AddAddressOnce(addresses, winsock::kAfInet6, v4Bytes6);
  winsock::AddAddressOnce(addresses, winsock::kAfInet6, v6, 3);
  struct Want {
    int Family;
    std::vector<uint8_t> Bytes;
    uint32_t ScopeId;
  };
  const std::vector<Want> wants = {
      {winsock::kAfInet6, std::vector<uint8_t>(v6, v6 + 16), 0},
      {winsock::kAfInet, {127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {winsock::kAfInet6, std::vector<uint8_t>(v6, v6 + 16), 3},
      {winsock::kAfInet6, std::vector<uint8_t>(v4Bytes6, v4Bytes6 + 16), 0},
  };
  ASSERT_EQ(wants.size(), addresses.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wants[i].Family, addresses[i].Family);
    EXPECT_EQ(wants[i].Bytes, std::vector<uint8_t>(addresses[i].Bytes, addresses[i].Bytes + 16));
    EXPECT_EQ(wants[i].ScopeId, addresses[i].ScopeId);
    EXPECT_EQ(0, addresses[i].NetworkPort);
  }
}

}  // namespace
