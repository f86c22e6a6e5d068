#pragma once
// SocketAddress to and from the system's socket addresses. The fields of
// sockaddr_in and sockaddr_in6 have the same names on every system, while the
// types and the family numbers are each system's own, so each socket library
// instantiates these with its types and numbers.

#include <cstring>

#include "net/WinSock.h"

namespace winsock {

/// Fills `storage` (zeroed by the caller) from `address`: the length of the
/// system address, or 0 for a family that is neither.
template <class In4, class In6, class Storage>
int ToSystemAddress(const SocketAddress& address, Storage& storage, int af4, int af6) {
  if (address.Family == kAfInet) {
    auto* v4 = reinterpret_cast<In4*>(&storage);
    v4->sin_family = static_cast<decltype(v4->sin_family)>(af4);
    v4->sin_port = address.NetworkPort;
    std::memcpy(&v4->sin_addr, address.Bytes, 4);
    return sizeof *v4;
  }
  if (address.Family == kAfInet6) {
    auto* v6 = reinterpret_cast<In6*>(&storage);
    v6->sin6_family = static_cast<decltype(v6->sin6_family)>(af6);
    v6->sin6_port = address.NetworkPort;
    std::memcpy(&v6->sin6_addr, address.Bytes, 16);
    v6->sin6_scope_id = address.ScopeId;
    return sizeof *v6;
  }
  return 0;
}

/// Reads `storage` into `address`; false for a family that is neither.
template <class In4, class In6, class Storage>
bool FromSystemAddress(const Storage& storage, SocketAddress& address, int af4, int af6) {
  if (storage.ss_family == af4) {
    const auto* v4 = reinterpret_cast<const In4*>(&storage);
    address.Family = kAfInet;
    address.NetworkPort = v4->sin_port;
    std::memcpy(address.Bytes, &v4->sin_addr, 4);
    return true;
  }
  if (storage.ss_family == af6) {
    const auto* v6 = reinterpret_cast<const In6*>(&storage);
    address.Family = kAfInet6;
    address.NetworkPort = v6->sin6_port;
    std::memcpy(address.Bytes, &v6->sin6_addr, 16);
    address.ScopeId = v6->sin6_scope_id;
    return true;
  }
  return false;
}

}  // namespace winsock
