#pragma once
// A blocking TCP connection (IPv4 or IPv6) as a stream. Failures show in
// Status (a Winsock-style error code), never as exceptions.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/TStream.h"

class TSocket : public platform::TStream {
 public:
  /// Makes a fresh TCP socket, an IPv4 one (starting the socket library on the
  /// first call in the process); Status is non-zero when none could be made
  /// (10091 without a socket library), and the caller then only destroys the
  /// object. Connect replaces it with one of the family each address needs.
  TSocket();
  /// Closes the connection.
  ~TSocket() override;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  /// Host is a dotted IPv4 address (used without a name lookup), an IPv6
  /// address without brackets, or a name: every address of the name is tried
  /// in the resolver's order until one connects, each attempt bounded by the
  /// socket time-out. The low 16 bits of `port` are used. False with a non-zero
  /// Status on failure (that of the last address tried), a time-out included;
  /// an unknown host gives 10049. Without a socket, false and Status untouched.
  bool Connect(const std::string& host, int port);
  /// At least 1 byte; 0 when the peer closed (Status 0) or on an error or
  /// time-out (Status non-zero). Position moves by the bytes returned.
  int32_t Read(void* buffer, int32_t count) override;
  /// Writes all `count` bytes, repeating partial sends; the count, or -1 on an
  /// error or time-out (Status non-zero: the connection is then unusable, as
  /// part of the bytes may have gone). 0 without a socket. Position is not moved.
  int32_t Write(const void* buffer, int32_t count) override;
  /// Only Position moves (32-bit wrap-around); the size of a socket stream is
  /// 2147483647, so Size minus Position is what a reader may still take.
  int32_t Seek(int32_t offset, int origin) override;

  /// From now on Read fails as a time-out (Status 10060) once `milliseconds`
  /// have passed, however slowly the bytes keep trickling in: a bound on a
  /// whole reply or message, where the socket time-out bounds each wait only.
  /// 0 lifts the bound. Either clears PastDeadline.
  void SetDeadline(int milliseconds);

  int32_t Position = 0;
  bool Connected = false;
  int Handle = -1;
  int32_t Status = 0;
  /// Set when the last Read failed because the deadline had passed.
  bool PastDeadline = false;

 private:
  int family_ = 0;  // the family of Handle's socket
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
};

/// How long Connect, Read and each send of Write wait before they count as
/// failed (Status 10060). A minute by default, so that a silent server cannot
/// hang a scheduled run; tests shorten it. 0 waits without a bound.
void SetSocketTimeout(int milliseconds);
int SocketTimeout();
/// The number of live sockets (kept in a list under a lock).
size_t LiveSocketCount();
