#include <gtest/gtest.h>

#include <cerrno>

#include "net/SocketLibrary.h"

namespace {

// The BSD calls report errno values; the gateway sees them as the Winsock codes
// the same failures have on Windows.
TEST(SocketLibraryPosix, ErrorCodesAreWinsocks) {
  struct Case {
    int error;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {ECONNRESET, 10054},    {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},  {EPIPE, 10058},     {EADDRNOTAVAIL, 10049}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.error));
    EXPECT_EQ(c.want, winsock::WinsockErrorCode(c.error));
  }
}

}  // namespace
