#pragma once
// The socket functions, bound at run time. The program starts and runs every
// pass that needs no network without a socket library; only socket creation then
// fails, with WSASYSNOTREADY (10091) as its status. Each wrapper returns the
// Winsock-style value of the table below while its function cannot be resolved:
//   WSAStartup 10091, socket -1, connect -1, recv -1, send -1, closesocket -1,
//   WSAGetLastError 10091, htons 0, inet_addr -1 (INADDR_NONE), gethostbyname null.

#include <cstdint>
#include <string>

namespace winsock {

constexpr int32_t WSASYSNOTREADY = 10091;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int INVALID_SOCKET = -1;

/// Entry point of `name` in the socket library, or null (loads the library on
/// first use; nothing is remembered of a failure).
void* BindSocketFunction(const std::string& name);

int32_t WSAStartup(uint16_t version);
int socket(int family, int type, int protocol);
/// 0 on success, -1 on failure (WSAGetLastError tells why).
int connect(int handle, uint32_t address, uint16_t networkPort, int timeoutMilliseconds);
int32_t recv(int handle, void* buffer, int32_t count, int timeoutMilliseconds);
int32_t send(int handle, const void* buffer, int32_t count);
int closesocket(int handle);
int32_t WSAGetLastError();
uint16_t htons(uint16_t value);
/// Network-order IPv4 address of a dotted text; 0xFFFFFFFF (INADDR_NONE) when it is none.
uint32_t inet_addr(const std::string& text);
/// First IPv4 address of a host name in network order; false when it has none.
bool gethostbyname(const std::string& name, uint32_t& address);

/// Tests: pretend the socket library is missing (every function unresolved), or
/// that only `function` is missing from it. Empty `function` restores all.
void SimulateMissingLibrary(bool missing);
void SimulateMissingFunction(const std::string& function);

}  // namespace winsock
