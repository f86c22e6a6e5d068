#pragma once
// A private Dovecot POP3 server (Debian's dovecot-pop3d) on 127.0.0.N:110, one
// per test: its own configuration, passwd-file, Maildir storage, base and state
// directories in a temporary directory. Plain-text log-in, or TLS required
// (STLS, and implicit TLS on a port of its own) with a given certificate. Blocks of N:
// _Pop 70-89, end-to-end 90-129, benchmarks 200-219.

#include <filesystem>
#include <string>
#include <vector>

struct DovecotUser {
  std::string Name;
  std::string Password;
};

/// Where a server listens and whether it speaks TLS.
struct DovecotOptions {
  std::string Address;  // "127.0.0.N" or "::1"
  int Port = 110;       // plain POP3, with STLS when Cert is set
  int TlsPort = 0;      // implicit TLS, 0 for none; needs Cert
  /// The server's certificate and key (PEM files). When set the server asks
  /// for TLS before any log-in (ssl = required): STLS on Port, TLS on TlsPort.
  std::string Cert;
  std::string Key;
  /// With a token-introspection URL (IntrospectionServer::Url) the server
  /// also takes SASL XOAUTH2 and OAUTHBEARER, asking that endpoint about each
  /// bearer token (the oauth2 passdb); passwords still log in as before.
  std::string OAuth2Url;
  /// IMAP beside POP3: on ImapPort (STARTTLS when Cert is set), and with TLS
  /// from the first byte on ImapTlsPort; 0 for none.
  int ImapPort = 0;
  int ImapTlsPort = 0;
  /// The capabilities the IMAP server announces after the log-in, when set
  /// (Dovecot's imap_capability): a server without MOVE or UIDPLUS.
  std::string ImapCapability;
};

class DovecotServer {
 public:
  /// As below, on the address and ports of `options`.
  DovecotServer(const DovecotOptions& options, std::vector<DovecotUser> users);
  /// Starts Dovecot in the foreground as a child of this process and waits until
  /// it greets on 127.0.0.<lastOctet>:110. Throws std::runtime_error (with the
  /// server's log) when it does not come up.
  explicit DovecotServer(int lastOctet, std::vector<DovecotUser> users = {{"alice", "secret"}});
  /// Stops the server by its pid, waits until the port is free, removes its
  /// directory.
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  const std::string& Address() const { return address_; }
  /// Drops one message into the user's Maildir. Messages are numbered by the
  /// server in the order they were delivered. Line ends are kept as given; the
  /// server sends them as CR LF.
  void Deliver(const std::string& user, const std::string& text);
  /// Messages in the user's mailbox (new and seen), once every session that
  /// logged in has ended.
  int MessageCount(const std::string& user) const;
  /// The texts of the user's messages, in delivery order (also once every
  /// session has ended).
  std::vector<std::string> Messages(const std::string& user) const;
  /// Removes the user's message number `number` (1 for the first delivered of
  /// those still there) from the Maildir, as another mail client would delete it.
  void Remove(const std::string& user, int number);
  /// Creates a folder (Maildir++ ".name") of the user's, empty.
  void CreateFolder(const std::string& user, const std::string& folder);
  /// Removes a folder with its messages and the server's index of it.
  void RemoveFolder(const std::string& user, const std::string& folder);
  /// The texts of the messages in one of the user's folders ("INBOX" or a
  /// folder made by CreateFolder or by a client), in delivery order.
  std::vector<std::string> MessagesIn(const std::string& user, const std::string& folder) const;
  /// Makes the server forget the UIDs of the user's INBOX, as a rebuilt
  /// folder: it numbers the messages anew, under a new UIDVALIDITY.
  void RebuildInbox(const std::string& user);
  /// The server's own log.
  std::string Log() const;

 private:
  std::string MaildirOf(const std::string& user) const;
  /// The user's message files in the order the server numbers them.
  std::vector<std::filesystem::path> MessageFiles(const std::string& user,
                                                  const std::string& folder = "INBOX") const;
  void Settle() const;
  void Stop();

  std::string address_;
  int port_ = 110;
  std::string directory_;
  int pid_ = -1;
  int delivered_ = 0;
};
