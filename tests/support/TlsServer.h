#pragma once
// A real TLS server (tests/support/tls_server.py, Python's ssl module) on a
// loopback address at a free port: it greets, echoes lines, and on command
// tells the server name the client sent, forges a record or closes. See the
// script for its commands.

#include <string>

struct TlsServerOptions {
  std::string Cert;  // PEM files of the server's certificate and key
  std::string Key;
  std::string MinVersion;  // "TLSv1_1", "TLSv1_2", "TLSv1_3"; empty: the library's
  std::string MaxVersion;
  std::string Ciphers;  // an OpenSSL cipher list; empty: the library's
  bool Stls = false;    // start in the clear and wait for STLS
  std::string Inject;   // with Stls: bytes sent right behind the STLS reply
};

class TlsServer {
 public:
  /// Starts the server on `address` (127.0.0.N or ::1) and waits until it
  /// listens; throws std::runtime_error when it does not come up.
  TlsServer(const std::string& address, const TlsServerOptions& options);
  ~TlsServer();  // stops it by its pid
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

 private:
  std::string address_;
  int port_ = 0;
  int pid_ = -1;
};
