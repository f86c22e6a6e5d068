#pragma once
// The socket functions, bound at run time. The program starts and runs every
// pass that needs no network without a socket library; only socket creation then
// fails, with WSASYSNOTREADY (10091) as its status.
//
// The socket library is looked up by name ("ws2_32.dll", else "wsock32.dll");
// SocketLibrary.h opens it, one implementation per platform: on Windows the
// system's own library, loaded with LoadLibrary, on Linux one backed by the
// BSD socket calls under the same names. Both report failures with the real
// Winsock error numbers. Each wrapper below resolves its function by its export
// name on every call until that succeeds, and returns the value of this table
// while the function cannot be resolved:
//   WSAStartup 10091, socket -1, connect -1, recv -1, send -1, setsockopt -1,
//   closesocket -1, WSAGetLastError 10091, htons 0, inet_addr -1 (INADDR_NONE),
//   gethostbyname null, getaddrinfo 10091 (and no address), getpeername -1,
//   ioctlsocket -1.
// Nothing is remembered of a failed resolution: while no library can be
// loaded, every call tries both names again.
//
// Names that Windows' headers define as macros or functions of their own
// (socket, htons, INVALID_SOCKET, the WSAE* codes) are spelt differently here:
// OpenSocket, HostToNetwork16, kInvalidSocket, kWsaE*.
//
// Not thread-safe: the gateway binds and calls these from one thread.

#include <cstdint>
#include <string>
#include <vector>

namespace winsock {

constexpr int32_t kWsaEIntr = 10004;
constexpr int32_t kWsaEBadF = 10009;
constexpr int32_t kWsaEAcces = 10013;
constexpr int32_t kWsaEInval = 10022;
constexpr int32_t kWsaEMFile = 10024;
constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEInProgress = 10036;
constexpr int32_t kWsaENotSock = 10038;
constexpr int32_t kWsaEMsgSize = 10040;
constexpr int32_t kWsaEAfNoSupport = 10047;
constexpr int32_t kWsaEAddrInUse = 10048;
constexpr int32_t kWsaEAddrNotAvail = 10049;
constexpr int32_t kWsaENetDown = 10050;
constexpr int32_t kWsaENetUnreach = 10051;
constexpr int32_t kWsaENetReset = 10052;
constexpr int32_t kWsaEConnAborted = 10053;
constexpr int32_t kWsaEConnReset = 10054;
constexpr int32_t kWsaENoBufs = 10055;
constexpr int32_t kWsaEIsConn = 10056;
constexpr int32_t kWsaENotConn = 10057;
constexpr int32_t kWsaEShutdown = 10058;
constexpr int32_t kWsaETimedOut = 10060;
constexpr int32_t kWsaEConnRefused = 10061;
constexpr int32_t kWsaEHostDown = 10064;
constexpr int32_t kWsaEHostUnreach = 10065;
constexpr int32_t kWsaSysNotReady = 10091;
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;

// Winsock's values; named apart from the system's macros of the same meaning.
constexpr int kInvalidSocket = -1;
constexpr int kAfInet = 2;
constexpr int kAfInet6 = 23;
constexpr int kSockStream = 1;
constexpr int kIpProtoTcp = 6;
constexpr int kTcpNoDelay = 1;
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;

/// What a host name resolves to: its IPv4 addresses in network byte order, in
/// the resolver's order.
struct HostEntry {
  std::vector<uint32_t> Addresses;
};

/// One address to connect to: IPv4 (4 bytes) or IPv6 (16 bytes), in network
/// byte order, with the port (network order) and, for a link-local IPv6
/// address, the interface it belongs to.
struct SocketAddress {
  int Family = 0;  // kAfInet or kAfInet6
  uint8_t Bytes[16] = {};
  uint16_t NetworkPort = 0;
  uint32_t ScopeId = 0;
};

/// The generic type of an entry point; cast back to its own type before a call.
using EntryPoint = void (*)();

// The types of the entry points, by export name.
using WSAStartupFunction = int32_t (*)(uint16_t version);
using SocketFunction = int (*)(int family, int type, int protocol);
using ConnectFunction = int (*)(int handle, const SocketAddress& address, int timeoutMilliseconds);
using RecvFunction = int32_t (*)(int handle, void* buffer, int32_t count, int timeoutMilliseconds);
using SendFunction = int32_t (*)(int handle, const void* buffer, int32_t count,
                                 int timeoutMilliseconds);
using SetSockOptFunction = int (*)(int handle, int level, int option, int value);
using CloseSocketFunction = int (*)(int handle);
using WSAGetLastErrorFunction = int32_t (*)();
using HtonsFunction = uint16_t (*)(uint16_t value);
using InetAddrFunction = uint32_t (*)(const std::string& text);
using GetHostByNameFunction = const HostEntry* (*)(const std::string& name);
using GetAddrInfoFunction = int32_t (*)(const std::string& name,
                                        std::vector<SocketAddress>& addresses);
using GetPeerNameFunction = int (*)(int handle, SocketAddress& address);
using IoctlSocketFunction = int (*)(int handle, uint32_t& bytesWaiting);

/// A handle of the loaded socket library (positive), or 0 when `name` is none.
intptr_t LoadSocketLibrary(const std::string& name);
/// The entry point `name` of a loaded library, or null.
EntryPoint FindExport(intptr_t library, const std::string& name);

/// Entry point of `name` in the socket library, or null. Loads the library on
/// first use and keeps it for the life of the process.
EntryPoint BindSocketFunction(const std::string& name);

int32_t WSAStartup(uint16_t version);
/// A socket handle, or -1 (WSAGetLastError tells why). Export "socket".
int OpenSocket(int family, int type, int protocol);
/// 0 on success, -1 on failure or when `timeoutMilliseconds` (0: none) ran out.
/// The socket must be of the address's family.
int connect(int handle, const SocketAddress& address, int timeoutMilliseconds);
/// Bytes received (0: the peer closed), or -1 on an error or a time-out.
int32_t recv(int handle, void* buffer, int32_t count, int timeoutMilliseconds);
/// Bytes the system accepted (possibly fewer than `count`), or -1.
int32_t send(int handle, const void* buffer, int32_t count, int timeoutMilliseconds);
int setsockopt(int handle, int level, int option, int value);
int closesocket(int handle);
/// The error code of the last failed call of this thread.
int32_t WSAGetLastError();
/// `value` in network byte order. Export "htons".
uint16_t HostToNetwork16(uint16_t value);
/// Network-order IPv4 address of a dotted text; kInaddrNone when it is none
/// (which includes the text "255.255.255.255").
uint32_t inet_addr(const std::string& text);
/// The addresses of a host name, or null when it has none. The entry stays
/// valid until the next call.
const HostEntry* gethostbyname(const std::string& name);
/// Every IPv4 and IPv6 address of a host name, or of a literal address (dotted
/// IPv4, or IPv6 without brackets, which needs no name server), in the order
/// the resolver prefers, each once; their ports are 0. 0 on success, otherwise
/// the error code (kWsaHostNotFound, kWsaTryAgain...) and no address.
int32_t getaddrinfo(const std::string& name, std::vector<SocketAddress>& addresses);
/// The address of the connected peer: 0, or -1 (WSAGetLastError tells why).
int getpeername(int handle, SocketAddress& address);
/// How many received bytes wait unread on the socket (FIONREAD, the one
/// request the gateway makes): 0, or -1.
int ioctlsocket(int handle, uint32_t& bytesWaiting);

// Test hooks. Each of them forgets every bound entry point, as if the process
// had just started, so that the next call of each wrapper resolves it again.

/// Pretends that no socket library can be loaded (true) or restores it.
void SimulateMissingLibrary(bool missing);
/// Pretends that `function` is missing from the library; empty restores all.
void SimulateMissingFunction(const std::string& function);
/// Serves the export `name` from `entry` instead of the library (a resolver with
/// several addresses, a send that takes a few bytes at a time...); null restores it.
void ReplaceExport(const std::string& name, EntryPoint entry);
/// How many times a library name has been tried since the process started.
int LibraryLoadAttempts();

}  // namespace winsock
