// The parts of TTlsStream that do not depend on the TLS library.
#include "tls/TTlsStream.h"
#include "net/WinSock.h"

// Lets a stream begin one handshake at most, records why a handshake failed, and lets Seek move
// Position alone.
bool TTlsStream::MayStart(bool& tried, const std::string& host) {
  if (tried) {
    Error = "TLS handshake already made";
    Status = winsock::kWsaEIsConn;
    return false;
  }
  // Set before the checks below, so a refused attempt also uses up the stream.
  tried = true;
  if (!socket_.Connected || socket_.Handle == winsock::kInvalidSocket) {
    Status = winsock::kWsaENotConn;
    return Fail("TLS handshake failed: not connected");
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Fail("TLS handshake failed: no host name to check the certificate against");
  }
  return true;
}

bool TTlsStream::Fail(const std::string& cause) {
  Error = cause;
  // A code set beforehand, such as the socket's time-out, is more exact and stays.
  if (Status == 0) Status = winsock::kWsaEConnAborted;
  return false;
}

int32_t TTlsStream::Seek(int32_t offset, int origin) {
  Position = platform::EndlessStreamSeek(Position, offset, origin);
  return Position;
}
