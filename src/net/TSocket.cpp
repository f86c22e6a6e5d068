#include "net/TSocket.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/WinSock.h"

namespace {

// The library is started once per process, by the first socket made, and never
// shut down.
bool StartupPending = true;
int socketTimeout = 60000;

// Every live socket, so that the process knows what it holds open.
std::mutex socketListLock;
std::vector<TSocket*> SocketList;

}  // namespace

TSocket::TSocket() {
  if (StartupPending) {
    // Its result tells nothing the next call does not: a library that did not
    // start fails to make the socket.
    winsock::WSAStartup(0x0101);
    StartupPending = false;
  }
  Handle = winsock::OpenSocket(winsock::kAfInet, winsock::kSockStream, 0);
  Status = Handle == winsock::kInvalidSocket ? winsock::WSAGetLastError() : 0;
  family_ = winsock::kAfInet;
  std::lock_guard<std::mutex> lock(socketListLock);
  SocketList.push_back(this);
}

TSocket::~TSocket() {
  std::lock_guard<std::mutex> lock(socketListLock);
  if (Handle != winsock::kInvalidSocket) {
    winsock::closesocket(Handle);
    Handle = winsock::kInvalidSocket;
  }
  SocketList.erase(std::remove(SocketList.begin(), SocketList.end(), this), SocketList.end());
}

bool TSocket::Connect(const std::string& host, int port) {
  if (Handle == winsock::kInvalidSocket) return false;
  std::vector<winsock::SocketAddress> addresses;
  const uint32_t dotted = winsock::inet_addr(host);
  if (dotted != winsock::kInaddrNone) {
    winsock::SocketAddress address;
    address.Family = winsock::kAfInet;
    std::memcpy(address.Bytes, &dotted, 4);
    addresses.push_back(address);
  } else if (winsock::getaddrinfo(host, addresses) != 0 || addresses.empty()) {
    Status = winsock::kWsaEAddrNotAvail;
    return false;
  }
  const uint16_t networkPort = winsock::HostToNetwork16(static_cast<uint16_t>(port & 0xFFFF));
  bool unused = true;  // Handle has not been through a connect yet
  for (winsock::SocketAddress& address : addresses) {
    address.NetworkPort = networkPort;
    // A socket whose connect failed is not to be used again, and a socket of
    // one family cannot reach an address of the other.
    if (!unused || address.Family != family_) {
      const int fresh = winsock::OpenSocket(address.Family, winsock::kSockStream, 0);
      if (fresh == winsock::kInvalidSocket) {
        // No socket of this family here (an IPv4-only host): on to the next.
        Status = winsock::WSAGetLastError();
        if (Status == 0) Status = winsock::kWsaEAfNoSupport;
        continue;
      }
      winsock::closesocket(Handle);
      Handle = fresh;
      family_ = address.Family;
    }
    unused = false;
    if (winsock::connect(Handle, address, socketTimeout) == 0) {
      Connected = true;
      // The clients coalesce what they send into whole commands and large
      // blocks, so Nagle's delay would only hold back the last block of a message.
      winsock::setsockopt(Handle, winsock::kIpProtoTcp, winsock::kTcpNoDelay, 1);
      return true;
    }
    Status = winsock::WSAGetLastError();
    // A failure must show, even from a library that forgot to say why.
    if (Status == 0) Status = winsock::kWsaENotConn;
  }
  return false;
}

void TSocket::SetDeadline(int milliseconds) {
  PastDeadline = false;
  hasDeadline_ = milliseconds > 0;
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

int32_t TSocket::Read(void* buffer, int32_t count) {
  if (Handle == winsock::kInvalidSocket) return 0;
  PastDeadline = false;
  int wait = socketTimeout;
  bool waitIsDeadline = false;
  if (hasDeadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      Status = winsock::kWsaETimedOut;
      PastDeadline = true;
      return 0;
    }
    if (wait == 0 || left < wait) {
      wait = static_cast<int>(left);
      waitIsDeadline = true;
    }
  }
  int32_t n = winsock::recv(Handle, buffer, count, wait);
  if (n < 0) {
    Status = winsock::WSAGetLastError();
    if (Status == 0) Status = winsock::kWsaENotConn;
    PastDeadline = waitIsDeadline && Status == winsock::kWsaETimedOut;
    n = 0;
  } else {
    Status = 0;
  }
  Position = platform::WrapAdd(Position, n);
  return n;
}

int32_t TSocket::Write(const void* buffer, int32_t count) {
  if (Handle == winsock::kInvalidSocket) return 0;
  // The system may take part of a block; the rest is sent until all is gone,
  // so that a message is never cut short without an error.
  const char* bytes = static_cast<const char*>(buffer);
  int32_t written = 0;
  while (written < count) {
    int32_t n = winsock::send(Handle, bytes + written, count - written, socketTimeout);
    if (n <= 0) {
      Status = winsock::WSAGetLastError();
      if (Status == 0) Status = winsock::kWsaENotConn;
      return -1;
    }
    written += n;
  }
  Status = 0;
  return written;
}

int32_t TSocket::Seek(int32_t offset, int origin) {
  Position = platform::EndlessStreamSeek(Position, offset, origin);
  return Position;
}

void SetSocketTimeout(int milliseconds) {
  socketTimeout = milliseconds < 0 ? 0 : milliseconds;
}

int SocketTimeout() {
  return socketTimeout;
}

size_t LiveSocketCount() {
  std::lock_guard<std::mutex> lock(socketListLock);
  return SocketList.size();
}
