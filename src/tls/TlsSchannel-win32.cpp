// TLS on Windows: not available in this build yet. Every handshake fails with
// a clear cause, so a run configured for TLS logs why and sends nothing in the
// clear; plain SMTP and POP3 work as usual.
#include "net/WinSock.h"
#include "tls/TTlsStream.h"

struct TTlsStream::Engine {};

TTlsStream::TTlsStream(TSocket& socket) : socket_(socket), engine_(std::make_unique<Engine>()) {}

TTlsStream::~TTlsStream() = default;

bool TTlsStream::Handshake(const std::string& /*host*/, int /*port*/,
                           const TlsOptions& /*options*/) {
  Error = "TLS handshake failed: TLS is not supported by this build";
  Status = winsock::kWsaEConnAborted;
  return false;
}

int32_t TTlsStream::Read(void* /*buffer*/, int32_t /*count*/) {
  return 0;
}

int32_t TTlsStream::Write(const void* /*buffer*/, int32_t /*count*/) {
  return 0;
}

int32_t TTlsStream::Seek(int32_t offset, int origin) {
  Position = platform::EndlessStreamSeek(Position, offset, origin);
  return Position;
}

bool TTlsStream::Resumed() const {
  return false;
}

std::string TTlsStream::Protocol() const {
  return "";
}
