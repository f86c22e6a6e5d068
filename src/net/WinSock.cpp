#include "net/WinSock.h"

#include <map>

#include "net/SocketLibrary.h"
#include "util/TextFunctions.h"

namespace winsock {
namespace {

// The library handle (0: none yet) and the entry points bound so far. The
// library is never unloaded; a lookup that found nothing is not remembered.
intptr_t library = 0;
std::map<std::string, EntryPoint> bound;

// Test hooks.
bool libraryMissing = false;
std::string missingFunction;
std::map<std::string, EntryPoint> replaced;
int loadAttempts = 0;

void ForgetBindings() {
  library = 0;
  bound.clear();
}

template <typename F>
F Bind(const char* name) {
  return reinterpret_cast<F>(BindSocketFunction(name));
}

}  // namespace

intptr_t LoadSocketLibrary(const std::string& name) {
  ++loadAttempts;
  if (libraryMissing) return 0;
  if (!SameText(name, "ws2_32.dll") && !SameText(name, "wsock32.dll")) return 0;
  return OpenSystemSocketLibrary(name);
}

EntryPoint FindExport(intptr_t handle, const std::string& name) {
  if (handle <= 0 || name == missingFunction) return nullptr;
  auto r = replaced.find(name);
  if (r != replaced.end()) return r->second;
  return SystemSocketExport(name);
}

EntryPoint BindSocketFunction(const std::string& name) {
  auto known = bound.find(name);
  if (known != bound.end() && known->second) return known->second;
  if (library <= 0) library = LoadSocketLibrary("ws2_32.dll");
  if (library <= 0) library = LoadSocketLibrary("wsock32.dll");
  if (library <= 0) {
    library = 0;
    return nullptr;
  }
  EntryPoint entry = FindExport(library, name);
  if (entry) bound[name] = entry;
  return entry;
}

int32_t WSAStartup(uint16_t version) {
  auto f = Bind<WSAStartupFunction>("WSAStartup");
  return f ? f(version) : kWsaSysNotReady;
}

int OpenSocket(int family, int type, int protocol) {
  auto f = Bind<SocketFunction>("socket");
  return f ? f(family, type, protocol) : -1;
}

int connect(int handle, const SocketAddress& address, int timeoutMilliseconds) {
  auto f = Bind<ConnectFunction>("connect");
  return f ? f(handle, address, timeoutMilliseconds) : -1;
}

int32_t recv(int handle, void* buffer, int32_t count, int timeoutMilliseconds) {
  auto f = Bind<RecvFunction>("recv");
  return f ? f(handle, buffer, count, timeoutMilliseconds) : -1;
}

int32_t send(int handle, const void* buffer, int32_t count, int timeoutMilliseconds) {
  auto f = Bind<SendFunction>("send");
  return f ? f(handle, buffer, count, timeoutMilliseconds) : -1;
}

int setsockopt(int handle, int level, int option, int value) {
  auto f = Bind<SetSockOptFunction>("setsockopt");
  return f ? f(handle, level, option, value) : -1;
}

int closesocket(int handle) {
  auto f = Bind<CloseSocketFunction>("closesocket");
  return f ? f(handle) : -1;
}

int32_t WSAGetLastError() {
  auto f = Bind<WSAGetLastErrorFunction>("WSAGetLastError");
  return f ? f() : kWsaSysNotReady;
}

uint16_t HostToNetwork16(uint16_t value) {
  auto f = Bind<HtonsFunction>("htons");
  return f ? f(value) : 0;
}

uint32_t inet_addr(const std::string& text) {
  auto f = Bind<InetAddrFunction>("inet_addr");
  return f ? f(text) : kInaddrNone;
}

const HostEntry* gethostbyname(const std::string& name) {
  auto f = Bind<GetHostByNameFunction>("gethostbyname");
  return f ? f(name) : nullptr;
}

int32_t getaddrinfo(const std::string& name, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  auto f = Bind<GetAddrInfoFunction>("getaddrinfo");
  return f ? f(name, addresses) : kWsaSysNotReady;
}

int getpeername(int handle, SocketAddress& address) {
  address = SocketAddress();
  auto f = Bind<GetPeerNameFunction>("getpeername");
  return f ? f(handle, address) : -1;
}

int ioctlsocket(int handle, uint32_t& bytesWaiting) {
  bytesWaiting = 0;
  auto f = Bind<IoctlSocketFunction>("ioctlsocket");
  return f ? f(handle, bytesWaiting) : -1;
}

void SimulateMissingLibrary(bool missing) {
  libraryMissing = missing;
  ForgetBindings();
}

void SimulateMissingFunction(const std::string& function) {
  missingFunction = function;
  ForgetBindings();
}

void ReplaceExport(const std::string& name, EntryPoint entry) {
  if (entry) {
    replaced[name] = entry;
  } else {
    replaced.erase(name);
  }
  ForgetBindings();
}

int LibraryLoadAttempts() {
  return loadAttempts;
}

}  // namespace winsock
