#include <winsock2.h>
#include <ws2tcpip.h>
// After the system's headers: ours spells its names apart from their macros.
#include <cstring>

#include "net/SocketLibrary.h"
#include "net/SystemAddress.h"
#include "platform/Utf16.h"

namespace winsock {
namespace {

// The system's own functions, found in the loaded library with GetProcAddress.
// The program is not linked against ws2_32.dll: without the library it starts
// and runs every pass that needs no network.
struct SystemFunctions {
  int(WSAAPI* Startup)(WORD, LPWSADATA) = nullptr;
  SOCKET(WSAAPI* Socket)(int, int, int) = nullptr;
  int(WSAAPI* Connect)(SOCKET, const sockaddr*, int) = nullptr;
  int(WSAAPI* Recv)(SOCKET, char*, int, int) = nullptr;
  int(WSAAPI* Send)(SOCKET, const char*, int, int) = nullptr;
  int(WSAAPI* SetSockOpt)(SOCKET, int, int, const char*, int) = nullptr;
  int(WSAAPI* GetSockOpt)(SOCKET, int, int, char*, int*) = nullptr;
  int(WSAAPI* CloseSocket)(SOCKET) = nullptr;
  int(WSAAPI* GetLastError)() = nullptr;
  u_short(WSAAPI* Htons)(u_short) = nullptr;
  unsigned long(WSAAPI* InetAddr)(const char*) = nullptr;
  hostent*(WSAAPI* GetHostByName)(const char*) = nullptr;
  int(WSAAPI* GetAddrInfo)(const char*, const char*, const addrinfo*, addrinfo**) = nullptr;
  void(WSAAPI* FreeAddrInfo)(addrinfo*) = nullptr;
  int(WSAAPI* Select)(int, fd_set*, fd_set*, fd_set*, const timeval*) = nullptr;
  int(WSAAPI* IoctlSocket)(SOCKET, long, u_long*) = nullptr;
  int(WSAAPI* GetPeerName)(SOCKET, sockaddr*, int*) = nullptr;
};

HMODULE module = nullptr;
SystemFunctions api;
thread_local int32_t lastError = 0;
int startupCalls = 0;

template <typename F>
void Resolve(F& function, const char* name) {
  function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

void ResolveAll() {
  Resolve(api.Startup, "WSAStartup");
  Resolve(api.Socket, "socket");
  Resolve(api.Connect, "connect");
  Resolve(api.Recv, "recv");
  Resolve(api.Send, "send");
  Resolve(api.SetSockOpt, "setsockopt");
  Resolve(api.GetSockOpt, "getsockopt");
  Resolve(api.CloseSocket, "closesocket");
  Resolve(api.GetLastError, "WSAGetLastError");
  Resolve(api.Htons, "htons");
  Resolve(api.InetAddr, "inet_addr");
  Resolve(api.GetHostByName, "gethostbyname");
  Resolve(api.GetAddrInfo, "getaddrinfo");
  Resolve(api.FreeAddrInfo, "freeaddrinfo");
  Resolve(api.Select, "select");
  Resolve(api.IoctlSocket, "ioctlsocket");
  Resolve(api.GetPeerName, "getpeername");
}

int32_t Fail() {
  lastError = api.GetLastError ? api.GetLastError() : kWsaSysNotReady;
  return -1;
}

int32_t Fail(int32_t code) {
  lastError = code;
  return -1;
}

// Waits until `handle` is ready: for reading, or for writing (a connect is
// finished, well or not, when the socket is writable or has an exception).
// 1 when ready, 0 when the time ran out, -1 on error.
int WaitFor(SOCKET handle, bool write, int timeoutMilliseconds) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(handle, &ready);
  FD_SET(handle, &failed);
  timeval wait{};
  wait.tv_sec = timeoutMilliseconds / 1000;
  wait.tv_usec = (timeoutMilliseconds % 1000) * 1000;
  return api.Select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed,
                    timeoutMilliseconds > 0 ? &wait : nullptr);
}

int32_t Startup(uint16_t version) {
  ++startupCalls;
  WSADATA data{};
  return api.Startup(version, &data);
}

int Socket(int family, int type, int protocol) {
  if ((family != kAfInet && family != kAfInet6) || type != kSockStream) {
    return Fail(kWsaEAfNoSupport);
  }
  SOCKET handle = api.Socket(family == kAfInet6 ? AF_INET6 : AF_INET, SOCK_STREAM, protocol);
  if (handle == INVALID_SOCKET) return Fail();
  // Socket handles are small kernel handles; they fit the gateway's int.
  return static_cast<int>(handle);
}

int Connect(int handle, const SocketAddress& address, int timeoutMilliseconds) {
  sockaddr_storage peer{};
  const int peerLength =
      ToSystemAddress<sockaddr_in, sockaddr_in6>(address, peer, AF_INET, AF_INET6);
  if (peerLength == 0) return Fail(kWsaEAfNoSupport);
  const SOCKET s = static_cast<SOCKET>(handle);
  // A blocking connect may wait for a long time on a host that drops packets;
  // a non-blocking one with a select is bounded by our own time-out.
  u_long on = 1;
  if (api.IoctlSocket(s, FIONBIO, &on) != 0) return Fail();
  int32_t error = 0;
  if (api.Connect(s, reinterpret_cast<const sockaddr*>(&peer), peerLength) != 0) {
    error = api.GetLastError();
    if (error == kWsaEWouldBlock) {
      const int ready = WaitFor(s, true, timeoutMilliseconds);
      if (ready == 0) {
        error = kWsaETimedOut;
      } else if (ready < 0) {
        error = api.GetLastError();
      } else {
        int length = sizeof error;
        if (api.GetSockOpt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
            0) {
          error = api.GetLastError();
        }
      }
    }
  }
  u_long off = 0;
  api.IoctlSocket(s, FIONBIO, &off);
  if (error != 0) return Fail(error);
  lastError = 0;
  return 0;
}

int32_t Recv(int handle, void* buffer, int32_t count, int timeoutMilliseconds) {
  const SOCKET s = static_cast<SOCKET>(handle);
  const int ready = WaitFor(s, false, timeoutMilliseconds);
  if (ready == 0) return Fail(kWsaETimedOut);
  if (ready < 0) return Fail();
  const int n = api.Recv(s, static_cast<char*>(buffer), count < 0 ? 0 : count, 0);
  if (n == SOCKET_ERROR) return Fail();
  return n;
}

int32_t Send(int handle, const void* buffer, int32_t count, int timeoutMilliseconds) {
  const SOCKET s = static_cast<SOCKET>(handle);
  // The wait matters only for a full send buffer; otherwise the socket is
  // writable at once.
  const int ready = WaitFor(s, true, timeoutMilliseconds);
  if (ready == 0) return Fail(kWsaETimedOut);
  if (ready < 0) return Fail();
  const int n = api.Send(s, static_cast<const char*>(buffer), count < 0 ? 0 : count, 0);
  if (n == SOCKET_ERROR) return Fail();
  return n;
}

int SetSockOpt(int handle, int level, int option, int value) {
  if (level != kIpProtoTcp || option != kTcpNoDelay) return Fail(kWsaEInval);
  const BOOL on = value != 0;
  if (api.SetSockOpt(static_cast<SOCKET>(handle), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Fail();
  }
  return 0;
}

int CloseSocket(int handle) {
  if (api.CloseSocket(static_cast<SOCKET>(handle)) != 0) return Fail();
  return 0;
}

int32_t LastError() {
  return lastError;
}

uint16_t Htons(uint16_t value) {
  return api.Htons(value);
}

uint32_t InetAddr(const std::string& text) {
  if (text.find('\0') != std::string::npos) return kInaddrNone;
  return api.InetAddr(text.c_str());
}

// The resolver works only in a started library. The gateway starts it with its
// first socket; a name may be looked up before that (CHECK), so the lookups
// start it themselves, once, without counting as the gateway's start-up.
void StartForLookUp() {
  static bool started = false;
  if (started) return;
  WSADATA data{};
  started = api.Startup(MAKEWORD(2, 2), &data) == 0;
}

const HostEntry* GetHostByName(const std::string& name) {
  thread_local HostEntry entry;
  StartForLookUp();
  entry.Addresses.clear();
  const hostent* found = nullptr;
  if (!name.empty() && name.find('\0') == std::string::npos) {
    found = api.GetHostByName(name.c_str());
  }
  if (!found || found->h_addrtype != AF_INET || found->h_length != 4) {
    lastError = kWsaHostNotFound;
    return nullptr;
  }
  for (char** a = found->h_addr_list; *a; ++a) {
    uint32_t address = 0;
    std::memcpy(&address, *a, 4);
    bool seen = false;
    for (uint32_t known : entry.Addresses) seen = seen || known == address;
    if (!seen) entry.Addresses.push_back(address);
  }
  if (entry.Addresses.empty()) {
    lastError = kWsaHostNotFound;
    return nullptr;
  }
  return &entry;
}

int32_t GetAddrInfo(const std::string& name, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  if (name.empty() || name.find('\0') != std::string::npos || !api.FreeAddrInfo) {
    lastError = kWsaHostNotFound;
    return lastError;
  }
  StartForLookUp();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = api.GetAddrInfo(name.c_str(), nullptr, &hints, &found);
  if (result != 0) {
    lastError = result == kWsaTryAgain ? kWsaTryAgain : kWsaHostNotFound;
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
  api.FreeAddrInfo(found);
  if (addresses.empty()) {
    lastError = kWsaHostNotFound;
    return lastError;
  }
  lastError = 0;
  return 0;
}

int GetPeerName(int handle, SocketAddress& address) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  if (api.GetPeerName(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&peer), &length) !=
      0) {
    return Fail();
  }
  if (!FromSystemAddress<sockaddr_in, sockaddr_in6>(peer, address, AF_INET, AF_INET6)) {
    return Fail(kWsaEAfNoSupport);
  }
  return 0;
}

int IoctlSocket(int handle, uint32_t& bytesWaiting) {
  u_long waiting = 0;
  if (api.IoctlSocket(static_cast<SOCKET>(handle), FIONREAD, &waiting) != 0) return Fail();
  bytesWaiting = waiting;
  return 0;
}

template <typename F>
EntryPoint Entry(F function) {
  return reinterpret_cast<EntryPoint>(function);
}

}  // namespace

intptr_t OpenSystemSocketLibrary(const std::string& name) {
  if (!module) {
    module = LoadLibraryW(platform::ToUtf16(name).c_str());
    if (!module) return 0;
    ResolveAll();
  }
  return reinterpret_cast<intptr_t>(module);
}

EntryPoint SystemSocketExport(const std::string& name) {
  if (!module && !OpenSystemSocketLibrary("ws2_32.dll")) return nullptr;
  // Each entry is served only when the system functions it calls are there; an
  // older library without one of them misses just that entry.
  const struct {
    const char* Name;
    EntryPoint Entry;
    bool Present;
  } kExports[] = {
      {"WSAStartup", Entry<WSAStartupFunction>(Startup), api.Startup != nullptr},
      {"socket", Entry<SocketFunction>(Socket), api.Socket != nullptr},
      {"connect", Entry<ConnectFunction>(Connect),
       api.Connect && api.IoctlSocket && api.Select && api.GetSockOpt && api.GetLastError},
      {"recv", Entry<RecvFunction>(Recv), api.Recv && api.Select},
      {"send", Entry<SendFunction>(Send), api.Send && api.Select},
      {"setsockopt", Entry<SetSockOptFunction>(SetSockOpt), api.SetSockOpt != nullptr},
      {"closesocket", Entry<CloseSocketFunction>(CloseSocket), api.CloseSocket != nullptr},
      {"WSAGetLastError", Entry<WSAGetLastErrorFunction>(LastError), api.GetLastError != nullptr},
      {"htons", Entry<HtonsFunction>(Htons), api.Htons != nullptr},
      {"inet_addr", Entry<InetAddrFunction>(InetAddr), api.InetAddr != nullptr},
      {"gethostbyname", Entry<GetHostByNameFunction>(GetHostByName), api.GetHostByName != nullptr},
      {"getaddrinfo", Entry<GetAddrInfoFunction>(GetAddrInfo), api.GetAddrInfo != nullptr},
      {"getpeername", Entry<GetPeerNameFunction>(GetPeerName), api.GetPeerName != nullptr},
      {"ioctlsocket", Entry<IoctlSocketFunction>(IoctlSocket), api.IoctlSocket != nullptr},
  };
  for (const auto& e : kExports) {
    if (name == e.Name) return e.Present ? e.Entry : nullptr;
  }
  return nullptr;
}

int32_t WinsockErrorCode(int error) {
  // The system's socket calls report Winsock codes themselves.
  return error;
}

int StartupCalls() {
  return startupCalls;
}

}  // namespace winsock
