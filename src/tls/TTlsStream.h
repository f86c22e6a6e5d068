#pragma once
// TLS over a connected TSocket, as a stream: a client reads and writes through
// it (directly or with a TTextReader) as it would through the socket. This
// header knows nothing of the TLS library; one implementation file per platform
// defines the class (TlsOpenSsl-posix.cpp, TlsSchannel-win32.cpp).
//
// How a client uses it:
//   TSocket socket;  socket.Connect(host, port);
//   implicit TLS:  TTlsStream tls(socket);  right after the connect
//   STARTTLS/STLS: send the command, read the positive reply, throw away every
//                  byte still held from before (the reader with its Unread
//                  bytes, or the client's own reply buffer), then
//                  TTlsStream tls(socket);
//   if (!tls.Handshake(host, port, options)) log tls.Error and give up;
// From then on read and write only through `tls` (a TTextReader over it, too);
// destroy it before the socket. The socket's Status, SetDeadline and
// PastDeadline keep their meaning under TLS, so a client may go on watching the
// socket and only route its reads and writes through the stream. A reader reads
// once when it is made: after STLS, when the server waits for a command, make
// the new reader after sending that command.

#include <cstdint>
#include <memory>
#include <string>

#include "net/TSocket.h"
#include "platform/TStream.h"

/// How the server's certificate is judged.
struct TlsOptions {
  /// True: the certificate chain must lead to a trust anchor of the system's
  /// trust store (or of CaFile), and the certificate must name the host, or
  /// carry the IP address when the host is one. False: neither is checked, so
  /// the connection is private but the server unproven; the caller warns.
  bool Verify = true;
  /// A PEM file of extra trust anchors (a private CA); empty for none. Used
  /// only when Verify is set.
  std::string CaFile;
};

class TTlsStream : public platform::TStream {
 public:
  /// Sends nothing yet. `socket` is not owned and must outlive the stream.
  explicit TTlsStream(TSocket& socket);
  /// Sends the closing alert when the session is still sound; the socket
  /// stays open.
  ~TTlsStream() override;
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  /// The client's handshake, once per stream, on a socket that is connected.
  ///
  /// The caller must not hold any byte received on the socket before this call:
  /// after STARTTLS or STLS, whatever arrived behind the server's positive reply
  /// came in the clear, maybe from someone on the path, and would otherwise be
  /// read as if the server had said it under TLS. Throw it away (destroy the
  /// reader) and make a new reader over this stream. Bytes still in the
  /// system's buffer are read by the handshake and make it fail.
  ///
  /// `host` is what the client connected to: a name, or an IPv4 or IPv6
  /// address (without brackets). A name is sent to the server (SNI) and checked
  /// against the certificate's names; an address is checked against its IP
  /// address entries. `port` together with `host` and the options picks the
  /// session offered for resumption: a session made earlier in this process with
  /// the same three is offered again, so a run's later connections skip most of
  /// the handshake (Resumed).
  ///
  /// TLS 1.2 at least, the library's default ciphers. Each wait is bounded by the
  /// socket time-out and the whole handshake by one more (the socket's deadline,
  /// lifted again afterwards). False on failure, with Error naming the cause
  /// ("certificate refused: certificate has expired", "TLS handshake failed:
  /// time-out"...) and Status non-zero; the stream is then only destroyed.
  bool Handshake(const std::string& host, int port, const TlsOptions& options);

  /// As TSocket::Read, decrypted: at least 1 byte; 0 when the peer ended the
  /// session or closed the connection (Status 0), or on an error or time-out
  /// (Status non-zero: the socket's code, or 10053 for a failure of TLS itself,
  /// which is then also put into the socket's Status and named in Error). The
  /// socket's time-out, deadline and PastDeadline work as without TLS.
  /// 0 and nothing touched before a successful handshake.
  int32_t Read(void* buffer, int32_t count) override;
  /// As TSocket::Write: all `count` bytes or -1 with Status non-zero. 0 and
  /// nothing touched before a successful handshake.
  int32_t Write(const void* buffer, int32_t count) override;
  /// As TSocket::Seek: only Position moves; the size is 2147483647.
  int32_t Seek(int32_t offset, int origin) override;

  /// Whether the handshake resumed an earlier session.
  bool Resumed() const;
  /// The protocol version agreed on ("TLSv1.3"); empty before the handshake.
  std::string Protocol() const;

  int32_t Position = 0;  // decrypted bytes delivered by Read; moved by Seek
  int32_t Status = 0;    // as TSocket::Status
  std::string Error;     // the cause of the last failure; never holds sent data

 private:
  struct Engine;  // the library's state, defined by the implementation

  // Shared by both implementations (TTlsStream.cpp).
  /// Whether a handshake may begin: not after a first call (`tried`, the
  /// engine's own flag, is set here), not on a socket that is not connected,
  /// not without a host to check the certificate against. False with Fail.
  bool MayStart(bool& tried, const std::string& host);
  /// Records a failed handshake: Error, and Status 10053 unless a code is
  /// already there. Always false.
  bool Fail(const std::string& cause);

  TSocket& socket_;
  std::unique_ptr<Engine> engine_;
};
