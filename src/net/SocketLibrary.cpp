#include "net/SocketLibrary.h"

#include <cstring>

namespace winsock {

void AddAddressOnce(std::vector<SocketAddress>& addresses, int family, const void* bytes,
                    uint32_t scopeId) {
  SocketAddress address;
  address.Family = family;
  address.ScopeId = scopeId;
  std::memcpy(address.Bytes, bytes, family == kAfInet6 ? 16 : 4);
  for (const SocketAddress& known : addresses) {
    if (known.Family == address.Family && known.ScopeId == address.ScopeId &&
        std::memcmp(known.Bytes, address.Bytes, sizeof address.Bytes) == 0) {
      return;
    }
  }
  addresses.push_back(address);
}

}  // namespace winsock
