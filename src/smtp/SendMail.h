#pragma once
// SMTP delivery of one prepared message: HELO, MAIL FROM, RCPT TO for every line
// of the recipient file, DATA, the message with a "To:" line of the accepted
// recipients inserted after its "From:" line, QUIT.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/SmtpSettings.h"

/// True only when the server accepted the end of the message text. Every
/// failure has been logged ("ERROR: ..."). The two files are read, never
/// changed; the caller deletes them.
///
/// Security None without a login keeps the plain dialogue above. Otherwise the
/// greeting is EHLO; STARTTLS runs it again under TLS (a server that does not
/// offer STARTTLS fails the message, and bytes it sends behind its go-ahead end
/// the connection); TLS starts the handshake right after the connect. A login
/// is AUTH PLAIN, or AUTH LOGIN when that is all the server offers, and is never
/// sent without TLS unless the server is this machine. The password shows in no
/// log or console line.
bool SendMail(const SmtpSettings& settings, const std::string& from,
              const std::string& recipientFile, const std::string& messageFile);
/// What CheckSmtpServer learnt on a connection that worked.
struct SmtpCheckResult {
  int Port = 0;             // the port connected to (the default filled in)
  std::string TlsProtocol;  // "TLSv1.3"; empty without TLS
  bool LoggedIn = false;    // a login was asked for and accepted
};
/// The server check: connects, greets, starts TLS and logs in exactly as
/// SendMail would with these settings, then ends with QUIT; no message is
/// offered. True when all of it succeeded. Every failure is logged as SendMail
/// logs it (the message it speaks of is never sent); the password is not.
bool CheckSmtpServer(const SmtpSettings& settings, SmtpCheckResult& result);
/// How the text of a message may travel. The default is the message file as
/// it is, with none of what follows.
struct MessageTransfer {
  /// The message holds 8-bit text. The greeting is then EHLO even without TLS
  /// or a login (HELO again when the server refuses EHLO), and MAIL FROM says
  /// BODY=8BITMIME when the server offers it.
  bool EightBit = false;
  /// For an 8-bit message and a server that does not offer 8BITMIME: writes
  /// the message in 7-bit form and returns that file's name, which is sent
  /// instead; an empty name (the cause logged) sends nothing.
  std::function<std::string()> SevenBit;
};
bool SendMail(const SmtpSettings& settings, const std::string& from,
              const std::string& recipientFile, const std::string& messageFile,
              const MessageTransfer& transfer);

/// What became of one delivery, as the server's replies say.
enum class Outcome {
  Delivered,  // the server took the message (perhaps not for every recipient)
  Temporary,  // a 4xx reply or none at all: the same message may pass later
  Permanent,  // a 5xx reply to MAIL FROM, to every RCPT TO or to the text, or
              // a message larger than the server's SIZE limit
  Setup,      // the connection, TLS, the greeting, STARTTLS, the login (or a
              // 530, 535 or 550 5.7.30 asking for one), the settings or the
              // gateway's own files: nothing the message itself could change
};
/// A recipient the server refused while the dialogue went on.
struct RefusedRecipient {
  std::string Address;
  std::string Reply;  // the server's last reply line, or the gateway's reason
  bool Permanent = false;
};
struct DeliveryResult {
  Outcome Message = Outcome::Setup;
  std::vector<RefusedRecipient> Refused;
  /// The reply line that decided the outcome (empty when the server gave none);
  /// for a refusal of the gateway's own, its reason in words.
  std::string Reply;
  /// The step that failed: "connect", "TLS", "greeting", "STARTTLS", "AUTH",
  /// "MAIL FROM", "RCPT TO", "DATA", "SIZE", "settings", "message file"; empty
  /// when the message was delivered.
  std::string Stage;
  /// The server as host:port, for the notices.
  std::string Server;
};
/// SendMail with the whole result: every failure logged as SendMail logs it.
/// When the server offers SIZE, MAIL FROM names the message's size, and a
/// message larger than the server's limit is not offered at all (Permanent).
DeliveryResult DeliverMail(const SmtpSettings& settings, const std::string& from,
                           const std::string& recipientFile, const std::string& messageFile,
                           const MessageTransfer& transfer);

/// While one lives (a pass over the netmail), deliveries whose settings have
/// SharedSession go over one connection per server and login: one greeting,
/// one TLS handshake, one login; RSET between messages, and MAIL FROM, RCPT TO
/// and DATA in one write when the server offers PIPELINING. A refusal costs
/// only its message. A server that ends the connection (421, a close, no
/// reply in time) gets a new one for the messages that follow, at most
/// kSmtpSharedReconnects times; a message of which the server had nothing yet
/// goes on the new one. The end sends QUIT on every connection still open.
class SharedSmtpSessions {
 public:
  SharedSmtpSessions();
  ~SharedSmtpSessions();
  SharedSmtpSessions(const SharedSmtpSessions&) = delete;
  SharedSmtpSessions& operator=(const SharedSmtpSessions&) = delete;
  /// How many connections were opened so far.
  int Connections() const;

  struct Pool;

 private:
  std::unique_ptr<Pool> connections_;
  Pool* previous_;
};
/// The new connections a shared session may open in one run, per server,
/// after the first; beyond them the messages wait for the next run.
inline constexpr int kSmtpSharedReconnects = 3;

/// The name the gateway greets SMTP servers with: [General] HELO, else this
/// machine's name, else an address literal. Also the right side of the
/// Message-IDs the gateway makes.
std::string SmtpGreetingName();

/// The settings of [General] with `server` ("host", "host:port", "[IPv6]:port"),
/// port 25 unless it names one.
bool SendMail(const std::string& server, const std::string& from, const std::string& recipientFile,
              const std::string& messageFile);

/// What one reply may cost: a line may have 512 octets with its line end, a
/// whole reply (continuation lines and all) 4096. A server that sends more
/// fails the command and the connection is given up. Replies are read 200 bytes
/// at a time, so waiting for one reads at most kSmtpMaxReply + kSmtpReplyRead
/// bytes from the connection.
inline constexpr size_t kSmtpMaxReplyLine = 512;
inline constexpr size_t kSmtpMaxReply = 4096;
inline constexpr size_t kSmtpReplyRead = 200;

/// A reply may take as long as the socket time-out (SetSocketTimeout); the one
/// to the end of the message text, which a content filter may hold back for
/// minutes, this many times as long: ten minutes with the default minute.
inline constexpr int kSmtpEndOfTextWaitFactor = 10;

/// The SMTP port (25); tests of peers that cannot bind port 25 may change it.
void SetSmtpPort(int port);
int SmtpPort();
/// The port these settings connect to: their own, else 465 for TLS from the
/// first byte, else SmtpPort().
int SmtpPortFor(const SmtpSettings& settings);
