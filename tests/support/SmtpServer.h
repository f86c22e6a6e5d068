#pragma once
// A real SMTP server (Debian's python3-aiosmtpd) on 127.0.0.N:25, one per test.
// Every test that talks to a server uses its own N, so that tests may run in
// parallel. Blocks of N: smtp 10-29, outbound 30-49, inbound 50-69, pop3 70-89,
// end-to-end 90-159 (MIME mail 130 and 132-134 among them), tls 160-179, smtp again 180-189,
// smtp with TLS 190-199, benchmarks 200-219, pop3 again 220-229, CHECK 240-249 (and [::1]
// ports 10240-10242), UTF-8 mail of users with a Charset 100-109, the Windows build under
// Wine 2-9 and 152-159.

#include <string>
#include <utility>
#include <vector>

struct ReceivedMail {
  std::string MailFrom;
  std::vector<std::string> RcptTo;
  std::string Data;         // the DATA bytes after dot-unstuffing
  std::string Helo;         // the argument of the client's HELO
  std::string Tls;          // "clear", or under TLS "new" or "resumed" (the session)
  std::string MailOptions;  // the parameters of MAIL FROM, blank-separated
};

struct SmtpServerOptions {
  std::vector<std::string> RefuseRcpt;
  bool RefuseFrom = false;
  bool RefuseData = false;
  /// Replies chosen per command ("550 5.7.1 Refused", "451 4.3.0 Later"):
  /// to MAIL FROM, to the RCPT TO of one address, to the end of the text.
  std::string FromReply;
  std::vector<std::pair<std::string, std::string>> RcptReplies;
  std::string DataReply;
  /// Offers SIZE with this limit and refuses larger messages; 0: no SIZE.
  int SizeLimit = 0;
  /// The EHLO reply leaves out 8BITMIME; or EHLO is refused as unknown.
  bool NoEightBitMime = false;
  bool RefuseEhlo = false;
  /// Listens here instead of 127.0.0.N:25 when set ("::1" for IPv6).
  std::string Host;
  int Port = 0;
  /// PEM files of the certificate: STARTTLS is offered, or with ImplicitTls
  /// TLS from the first byte.
  std::string TlsCert;
  std::string TlsKey;
  bool ImplicitTls = false;
  /// Offers AUTH for this login (only under TLS unless AuthInClear);
  /// AuthMechanisms ("LOGIN") limits the mechanisms, empty offers PLAIN and LOGIN.
  std::string AuthUser;
  std::string AuthPassword;
  bool AuthInClear = false;
  std::string AuthMechanisms;
  /// Offers XOAUTH2 and OAUTHBEARER for this login and takes exactly these
  /// bearer tokens (under TLS unless AuthInClear); a refused token gets the
  /// 334 JSON error challenge, then 535. OAuthUnlisted leaves the two out of
  /// the EHLO reply, though they are still taken.
  std::string OAuthUser;
  std::vector<std::string> OAuthTokens;
  bool OAuthUnlisted = false;
  /// Offers PIPELINING (the server reads pipelined commands either way).
  bool Pipelining = false;
  /// Answers 421 to a connection beyond this many in the last minute; 0: no limit.
  int ConnectionsAMinute = 0;
};

class SmtpServer {
 public:
  /// Starts the server on 127.0.0.<lastOctet>:25 and waits until it listens.
  explicit SmtpServer(int lastOctet, SmtpServerOptions options = {});
  ~SmtpServer();  // stops it (SIGTERM to its pid) and removes its directory
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  const std::string& Address() const { return address_; }
  /// The messages received so far, in order.
  std::vector<ReceivedMail> Messages() const;
  /// One line per login attempt: "PLAIN ok tls", "LOGIN refused clear"...
  std::string Logins() const;
  /// One line per OAuth2 attempt: the bearer token the client sent.
  std::string Tokens() const;
  /// One line per MAIL FROM ("MAIL a@b SIZE=123") and per DATA command.
  std::string Commands() const;
  /// "CONNECT" per connection, "RSET" and "QUIT" per command, in order.
  std::string Sessions() const;

 private:
  std::string address_;
  std::string directory_;
  int pid_ = -1;
};

/// Parses a received message with Python's email package and runs `script`
/// on it (the message is in the variable `msg`); what the script prints.
std::string PythonOnMail(const std::string& data, const std::string& script);
