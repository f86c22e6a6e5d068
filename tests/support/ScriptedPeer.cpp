/*
 * Plays a fixed list of steps against a TCP client, so that a test can produce exact network
 * faults. The small functions such as Say and ReadLine only build PeerStep values; ScriptedPeer
 * opens its listener in the constructor and hands the list to a thread, where Run carries it out.
 * That thread and the test share the received bytes and the list of reads under one mutex, and the
 * counters as atomics. Finish joins the thread, so results read after it are final.
 * UnansweredListener uses the same listening code but never accepts.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

// Bounds each single wait, not a whole step: a client that sends a byte now and then starts the
// time anew with each one.
constexpr int kWaitMilliseconds = 10000;

// The socket address of `address` (IPv4, or IPv6 when it holds a colon) and
// `port`; its length.
socklen_t MakeAddress(const std::string& address, int port, sockaddr_storage& sa) {
  sa = {};
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  v4->sin_addr.s_addr = ::inet_addr(address.c_str());
  return sizeof *v4;
}

int Listen(const std::string& address, int port, int backlog, int& boundPort) {
  sockaddr_storage sa;
  socklen_t length = MakeAddress(address, port, sa);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  // With port 0 the system picks the port, so the real number is read back from the socket.
  length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  boundPort = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return fd;
}

// A time-out (0) and a poll error (-1) both give false, and callers treat them alike.
bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kWaitMilliseconds) > 0;
}

}  // namespace

PeerStep Say(std::string bytes) {
  return {PeerStep::kSay, std::move(bytes)};
}
PeerStep ReadLine() {
  return {PeerStep::kReadLine, "\n"};
}
PeerStep ReadUntil(std::string marker) {
  return {PeerStep::kReadUntil, std::move(marker)};
}
PeerStep Pause(int milliseconds) {
  return {PeerStep::kPause, "", milliseconds};
}
// `pattern` must not be empty, since the step builds its block by appending it until 65536 bytes
// are reached.
PeerStep Flood(std::string pattern, int64_t total) {
  PeerStep step{PeerStep::kFlood, std::move(pattern)};
  step.Total = total;
  return step;
}
PeerStep HangUp() {
  return {PeerStep::kHangUp, ""};
}
PeerStep Reset() {
  return {PeerStep::kReset, ""};
}
PeerStep NextConnection() {
  return {PeerStep::kNextConnection, ""};
}

ScriptedPeer::ScriptedPeer(const std::string& address, int port, std::vector<PeerStep> script) {
  // Listening happens here and not in the thread, so Port() is valid and a client can connect as
  // soon as the constructor returns; a failure to bind throws before any thread exists.
  listener_ = Listen(address, port, 4, port_);
  thread_ = std::thread([this, script = std::move(script)]() mutable { Run(std::move(script)); });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread still uses the listener, so it has to end before the socket is closed.
  Finish();
  if (listener_ >= 0) ::close(listener_);
}

std::string ScriptedPeer::Finish() {
  // The joinable test lets Finish be called repeatedly, as Reads and the destructor do.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

std::vector<std::string> ScriptedPeer::Reads() {
  Finish();
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

void ScriptedPeer::Run(std::vector<PeerStep> script) {
  if (!WaitReadable(listener_)) return;
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  accepted_ = true;
  connections_ = 1;
  // One read may bring several lines. After "AB\r\nCD\r\n" the first ReadLine finds the LF at 3
  // and sets this to 4; the second finds the LF at 7 without touching the socket.
  size_t lineStart = 0;  // where the next ReadLine looks for its LF
  // Reads once; false when the client closed or went silent too long.
  auto readSome = [&]() {
    if (!WaitReadable(fd)) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // Locked only after the blocking calls, so the mutex is not held while waiting for the client.
    std::lock_guard<std::mutex> guard(lock_);
    received_.append(buffer, static_cast<size_t>(n));
    reads_.emplace_back(buffer, static_cast<size_t>(n));
    return true;
  };
  auto receivedSize = [&]() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.size();
  };
  auto endsWith = [&](const std::string& marker) {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.size() >= marker.size() &&
           received_.compare(received_.size() - marker.size(), marker.size(), marker) == 0;
  };
  auto findLf = [&](size_t from) {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.find('\n', from);
  };
  bool open = true;
  for (const PeerStep& step : script) {
    // Once the connection has closed or a step has failed, the rest is skipped until a
    // kNextConnection step opens a new one.
    if (!open && step.What != PeerStep::kNextConnection) continue;
    switch (step.What) {
      case PeerStep::kNextConnection:
        if (fd >= 0) ::close(fd);
        fd = -1;
        // On a time-out accept is not tried and fd stays -1, so the steps after this one are
        // skipped too.
        open = WaitReadable(listener_) &&
               (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
        if (open) ++connections_;
        // The received bytes run on across connections; starting at their end keeps an unread line
        // of the old connection from satisfying a ReadLine on the new one.
        lineStart = receivedSize();
        break;
      case PeerStep::kSay:
        if (::send(fd, step.Bytes.data(), step.Bytes.size(), MSG_NOSIGNAL) < 0) open = false;
        break;
      case PeerStep::kReadLine: {
        size_t lf;
        while ((lf = findLf(lineStart)) == std::string::npos) {
          if (!readSome()) {
            open = false;
            break;
          }
        }
        if (open) lineStart = lf + 1;
        break;
      }
      case PeerStep::kReadUntil:
        // Looks only at the end of everything received: bytes that arrive behind the marker in the
        // same read keep the step waiting, while a marker already at the end passes at once.
        while (!endsWith(step.Bytes)) {
          if (!readSome()) {
            open = false;
            break;
          }
        }
        lineStart = receivedSize();
        break;
      case PeerStep::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.Milliseconds));
        break;
      case PeerStep::kFlood: {
        // A block of whole patterns, sent until the total is reached.
        std::string block;
        while (block.size() < 65536) block += step.Bytes;
        int64_t left = step.Total;
        while (open && left > 0) {
          pollfd entry{fd, POLLOUT, 0};
          if (::poll(&entry, 1, kWaitMilliseconds) <= 0) {
            open = false;
            break;
          }
          // The last send is cut to what is left. With a one-byte pattern and a total of 100000,
          // full sends are 65536 and then 34464 bytes.
          size_t size = static_cast<size_t>(std::min<int64_t>(left, block.size()));
          ssize_t n = ::send(fd, block.data(), size, MSG_NOSIGNAL);
          if (n <= 0) {
            open = false;
            break;
          }
          // A send may take only part of the block, which is then rotated: if 4 bytes of "abcabc"
          // went out, it becomes "bcabca", starting with the byte now due.
          left -= n;
          flooded_ += n;
          // Keep the pattern aligned for the next send.
          if (static_cast<size_t>(n) < size) block = block.substr(n) + block.substr(0, n);
        }
        break;
      }
      case PeerStep::kHangUp:
        ::close(fd);
        fd = -1;
        open = false;
        break;
      case PeerStep::kReset: {
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of an orderly end.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
        open = false;
        break;
      }
    }
  }
  // Reached with an open socket when the script did not close it. Reading on keeps the connection
  // up and still records what the client sends, until it closes or stays silent for the whole
  // wait.
  if (fd >= 0) {
    while (readSome()) {
    }
    ::close(fd);
  }
}

UnansweredListener::UnansweredListener(const std::string& address) {
  listener_ = Listen(address, 0, 0, port_);
  // Fill the accept queue; further connection requests are then dropped and a
  // client's connect waits.
  for (int i = 0; i < 4; ++i) {
    sockaddr_storage sa;
    const socklen_t length = MakeAddress(address, port_, sa);
    // Non-blocking, because a connect that finds the queue full would otherwise hold up this
    // constructor. The sockets stay open until the destructor so that they keep their places.
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length);
    fillers_.push_back(fd);
  }
  // Gives the pending connects time to settle before a test makes its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// The header string is built with an explicit length because its fourth byte is zero, where a
// plain literal would end. An empty script makes the peer accept and just read, which is the
// silent case. The trickling one sends 30 of the 64 announced bytes, so its record never
// completes.
std::vector<StallingServer> StallingTlsServers() {
  // A record header announcing 64 bytes of handshake.
  const std::string header("\x16\x03\x03\x00\x40", 5);
  std::vector<PeerStep> trickle = {Say(header)};
  for (int i = 0; i < 30; ++i) {
    trickle.push_back(Pause(100));
    trickle.push_back(Say("\x01"));
  }
  trickle.push_back(HangUp());
  return {
      {"silent after the client's hello", {}},
      {"half a record", {Say(header + "\x02\x00")}},
      {"trickling", trickle},
  };
}
