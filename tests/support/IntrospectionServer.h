#pragma once
// The token-introspection endpoint an OAuth2 mail server asks whether a bearer
// token is good (RFC 7662): a few lines of Python's http.server on a loopback
// address, one per test. Dovecot's oauth2 passdb is pointed at it
// (DovecotOptions::OAuth2Url), so POP3 and IMAP logins with XOAUTH2 and
// OAUTHBEARER go through the real server.

#include <string>
#include <utility>
#include <vector>

class IntrospectionServer {
 public:
  /// Listens on address:port and takes exactly `tokens` (login, token): any
  /// other token is inactive.
  IntrospectionServer(const std::string& address, int port,
                      std::vector<std::pair<std::string, std::string>> tokens);
  ~IntrospectionServer();  // stops it by its pid and removes its directory
  IntrospectionServer(const IntrospectionServer&) = delete;
  IntrospectionServer& operator=(const IntrospectionServer&) = delete;

  /// "http://address:port/introspect", for DovecotOptions::OAuth2Url.
  const std::string& Url() const { return url_; }
  /// One line per token asked about, in order.
  std::string Asked() const;

 private:
  std::string url_;
  std::string directory_;
  int pid_ = -1;
};
