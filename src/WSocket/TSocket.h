#pragma once
// A blocking IPv4 TCP connection as a stream. Failures show in Status (a
// Winsock-style error code), never as exceptions.

#include <cstdint>
#include <string>

#include "platform/TStream.h"

class TSocket : public platform::TStream {
 public:
  /// Makes a fresh TCP socket; Status is non-zero when none could be made (the
  /// caller then only destroys the object).
  TSocket();
  ~TSocket() override;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  /// Host is a dotted IPv4 address or a name (first address only). False with a
  /// non-zero Status on failure, a time-out included; an unknown host gives 10049.
  bool Connect(const std::string& host, int port);
  /// At least 1 byte; 0 when the peer closed (Status 0) or on an error or
  /// time-out (Status non-zero).
  int32_t Read(void* buffer, int32_t count) override;
  /// Writes all `count` bytes, repeating partial sends; the count, or -1 on an
  /// error (Status non-zero). Position is not moved.
  int32_t Write(const void* buffer, int32_t count) override;
  /// Only Position moves; the size of a socket stream is 2147483647.
  int32_t Seek(int32_t offset, int origin) override;

  int32_t Position = 0;
  bool Connected = false;
  int Handle = -1;
  int32_t Status = 0;
};

/// How long Connect and Read wait before they count as failed. About a minute by
/// default, so that a silent server cannot hang a cron run; tests shorten it.
void SetSocketTimeout(int milliseconds);
int SocketTimeout();
/// The live sockets (kept under a lock, as the socket layer always has).
size_t LiveSocketCount();
