#include "net/SocketLibrary.h"
#include "net/SystemAddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace winsock {
namespace {

thread_local int32_t lastError = 0;
int startupCalls = 0;

int32_t Fail(int error) {
  lastError = WinsockErrorCode(error);
  return -1;
}

// Waits until `handle` is ready for `events`, restarting after signals with
// what is left of the time. 1 when ready, 0 when the time ran out, -1 on error.
int WaitFor(int handle, short events, int timeoutMilliseconds) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    int wait = -1;
    if (timeoutMilliseconds > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd entry{handle, events, 0};
    int ready = ::poll(&entry, 1, wait);
    if (ready >= 0) return ready;
    if (errno != EINTR) return -1;
  }
}

int32_t Startup(uint16_t /*version*/) {
  ++startupCalls;
  lastError = 0;
  return 0;
}

int Socket(int family, int type, int protocol) {
  if ((family != kAfInet && family != kAfInet6) || type != kSockStream) return Fail(EAFNOSUPPORT);
  // Close-on-exec: programs the gateway's process starts must not hold its
  // connections open.
  int handle =
      ::socket(family == kAfInet6 ? PF_INET6 : PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (handle < 0) return Fail(errno);
  return handle;
}

int Connect(int handle, const SocketAddress& address, int timeoutMilliseconds) {
  sockaddr_storage peer{};
  const int peerLength =
      ToSystemAddress<sockaddr_in, sockaddr_in6>(address, peer, AF_INET, AF_INET6);
  if (peerLength == 0) return Fail(EAFNOSUPPORT);
  int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return Fail(errno);
  // A blocking connect may wait for minutes on a host that drops packets; a
  // non-blocking one with a poll is bounded by our own time-out.
  if (::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(errno);
  int error = 0;
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&peer), peerLength) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      int ready = WaitFor(handle, POLLOUT, timeoutMilliseconds);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::fcntl(handle, F_SETFL, flags);
  if (error != 0) return Fail(error);
  lastError = 0;
  return 0;
}

int32_t Recv(int handle, void* buffer, int32_t count, int timeoutMilliseconds) {
  int ready = WaitFor(handle, POLLIN, timeoutMilliseconds);
  if (ready == 0) return Fail(ETIMEDOUT);
  if (ready < 0) return Fail(errno);
  for (;;) {
    ssize_t n = ::recv(handle, buffer, count < 0 ? 0 : static_cast<size_t>(count), 0);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

int32_t Send(int handle, const void* buffer, int32_t count, int timeoutMilliseconds) {
  for (;;) {
    // Sent at once when the socket has room, which it nearly always has; the
    // wait is only for a full send buffer. MSG_NOSIGNAL: a peer that has gone
    // away is an error code, not SIGPIPE.
    ssize_t n = ::send(handle, buffer, count < 0 ? 0 : static_cast<size_t>(count),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = WaitFor(handle, POLLOUT, timeoutMilliseconds);
      if (ready == 0) return Fail(ETIMEDOUT);
      if (ready < 0) return Fail(errno);
      continue;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

int SetSockOpt(int handle, int level, int option, int value) {
  if (level != kIpProtoTcp || option != kTcpNoDelay) return Fail(EINVAL);
  if (::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return Fail(errno);
  }
  return 0;
}

int CloseSocket(int handle) {
  if (::close(handle) != 0) return Fail(errno);
  return 0;
}

int32_t GetLastError() {
  return lastError;
}

uint16_t Htons(uint16_t value) {
  return ::htons(value);
}

uint32_t InetAddr(const std::string& text) {
  if (text.find('\0') != std::string::npos) return kInaddrNone;
  return ::inet_addr(text.c_str());
}

const HostEntry* GetHostByName(const std::string& name) {
  thread_local HostEntry entry;
  entry.Addresses.clear();
  addrinfo hints{};
  hints.ai_family = PF_INET;
  hints.ai_socktype = ::SOCK_STREAM;
  addrinfo* found = nullptr;
  if (name.empty() || name.find('\0') != std::string::npos ||
      ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    lastError = kWsaHostNotFound;
    return nullptr;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != PF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t known : entry.Addresses) seen = seen || known == address;
    if (!seen) entry.Addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (entry.Addresses.empty()) {
    lastError = kWsaHostNotFound;
    return nullptr;
  }
  return &entry;
}

int32_t GetAddrInfo(const std::string& name, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  if (name.empty() || name.find('\0') != std::string::npos) {
    lastError = kWsaHostNotFound;
    return lastError;
  }
  // Both families, in the order the system prefers (RFC 6724, gai.conf). No
  // AI_ADDRCONFIG: it would hide ::1 on a host whose only IPv6 is loopback, and
  // an address that cannot be reached only costs one failed attempt.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = ::SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (result != 0) {
    lastError = result == EAI_AGAIN ? kWsaTryAgain : kWsaHostNotFound;
    return lastError;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      AddAddressOnce(addresses, kAfInet,
                     &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      AddAddressOnce(addresses, kAfInet6, &v6->sin6_addr, v6->sin6_scope_id);
    }
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    lastError = kWsaHostNotFound;
    return lastError;
  }
  lastError = 0;
  return 0;
}

int GetPeerName(int handle, SocketAddress& address) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return Fail(errno);
  if (!FromSystemAddress<sockaddr_in, sockaddr_in6>(peer, address, AF_INET, AF_INET6)) {
    return Fail(EAFNOSUPPORT);
  }
  return 0;
}

int IoctlSocket(int handle, uint32_t& bytesWaiting) {
  int waiting = 0;
  if (::ioctl(handle, FIONREAD, &waiting) != 0) return Fail(errno);
  bytesWaiting = waiting < 0 ? 0 : static_cast<uint32_t>(waiting);
  return 0;
}

template <typename F>
EntryPoint Entry(F function) {
  return reinterpret_cast<EntryPoint>(function);
}

}  // namespace

int32_t WinsockErrorCode(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEIntr;
    case EBADF:
      return kWsaEBadF;
    case EACCES:
      return kWsaEAcces;
    case EINVAL:
      return kWsaEInval;
    case EMFILE:
      return kWsaEMFile;
    case EWOULDBLOCK:
      return kWsaEWouldBlock;
    case EINPROGRESS:
      return kWsaEInProgress;
    case ENOTSOCK:
      return kWsaENotSock;
    case EMSGSIZE:
      return kWsaEMsgSize;
    case EAFNOSUPPORT:
      return kWsaEAfNoSupport;
    case EADDRINUSE:
      return kWsaEAddrInUse;
    case EADDRNOTAVAIL:
      return kWsaEAddrNotAvail;
    case ENETDOWN:
      return kWsaENetDown;
    case ENETUNREACH:
      return kWsaENetUnreach;
    case ENETRESET:
      return kWsaENetReset;
    case ECONNABORTED:
      return kWsaEConnAborted;
    case ECONNRESET:
      return kWsaEConnReset;
    case ENOBUFS:
      return kWsaENoBufs;
    case EISCONN:
      return kWsaEIsConn;
    case ENOTCONN:
      return kWsaENotConn;
    case EPIPE:
      return kWsaEShutdown;
    case ETIMEDOUT:
      return kWsaETimedOut;
    case ECONNREFUSED:
      return kWsaEConnRefused;
    case EHOSTDOWN:
      return kWsaEHostDown;
    case EHOSTUNREACH:
      return kWsaEHostUnreach;
    default:
      return error;
  }
}

int StartupCalls() {
  return startupCalls;
}

intptr_t OpenSystemSocketLibrary(const std::string& /*name*/) {
  // Both names lead to the one library below, which is always there.
  return 1;
}

EntryPoint SystemSocketExport(const std::string& name) {
  static const struct {
    const char* Name;
    EntryPoint Entry;
  } kExports[] = {
      {"WSAStartup", Entry<WSAStartupFunction>(Startup)},
      {"socket", Entry<SocketFunction>(Socket)},
      {"connect", Entry<ConnectFunction>(Connect)},
      {"recv", Entry<RecvFunction>(Recv)},
      {"send", Entry<SendFunction>(Send)},
      {"setsockopt", Entry<SetSockOptFunction>(SetSockOpt)},
      {"closesocket", Entry<CloseSocketFunction>(CloseSocket)},
      {"WSAGetLastError", Entry<WSAGetLastErrorFunction>(GetLastError)},
      {"htons", Entry<HtonsFunction>(Htons)},
      {"inet_addr", Entry<InetAddrFunction>(InetAddr)},
      {"gethostbyname", Entry<GetHostByNameFunction>(GetHostByName)},
      {"getaddrinfo", Entry<GetAddrInfoFunction>(GetAddrInfo)},
      {"getpeername", Entry<GetPeerNameFunction>(GetPeerName)},
      {"ioctlsocket", Entry<IoctlSocketFunction>(IoctlSocket)},
  };
  for (const auto& e : kExports) {
    if (name == e.Name) return e.Entry;
  }
  return nullptr;
}

}  // namespace winsock
