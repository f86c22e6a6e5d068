#include "smtp/SendMail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <memory>
#include <utility>

#include "codec/TMimeCoder.h"
#include "config/Config.h"
#include "config/ConfigCheck.h"
#include "log/Logger.h"
#include "log/SentSecrets.h"
#include "net/TSocket.h"
#include "net/WinSock.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tls/TTlsStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kCrLf = "\r\n";
// The reply line kept for the log.
constexpr size_t kMaxLoggedLine = 255;
// The longest reply text of one line, without its CR LF.
constexpr size_t kMaxReplyText = kSmtpMaxReplyLine - 2;
constexpr size_t kMaxPiece = 255;
constexpr size_t kMaxAddress = 255;
constexpr size_t kMaxToLine = 255;
constexpr size_t kFoldToLineAfter = 60;
// The message text goes out in blocks of about this size: few system calls, and
// no block left waiting behind another for an acknowledgement.
constexpr size_t kSendBlock = 16384;
// The greeting name when neither the configuration nor the system gives one.
constexpr const char* kLoopbackLiteral = "[127.0.0.1]";

// Where TLS from the first byte is offered (RFC 8314).
constexpr int kImplicitTlsPort = 465;
// How long a connection to that port without TLS waits for the greeting. A
// server there says nothing until the client's handshake, so the full socket
// time-out would be spent on every message before the same failure.
constexpr int kTlsPortGreetingWait = 5000;

int smtpPort = 25;

// The three-digit code at the start of a reply line, 0 when there is none.
int ReplyCode(std::string_view line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// A reply line ends the wait unless it continues a multi-line reply ("250-").
// A bare code is a whole reply: the text after it may be empty.
bool IsFinalLine(std::string_view line) {
  return line.size() == 3 || (line.size() > 3 && line[3] != '-');
}

// A control character in an address would end or split the command line it is
// sent in; a lone LF in particular is a line end to many servers.
bool HoldsControlCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) return true;
  }
  return false;
}

// The name to greet with: the configured one, else this machine's own, else
// an address literal. Servers that check the greeting compare it with the
// client, so it must never be the server's name.
std::string HeloArgument() {
  if (IsPrintableWord(HeloName)) return HeloName;
  const std::string machine = platform::MachineName();
  if (IsPrintableWord(machine)) return machine;
  return kLoopbackLiteral;
}

// The codes a command accepts, and how many socket time-outs its reply may take.
struct Expect {
  int Lowest;
  int Beyond;
  int WaitFactor;
};
// Any positive reply: 1xx, 2xx, and 3xx such as the 354 that invites the text.
constexpr Expect kPositive{100, 400, 1};
// The end of the text: only a completion reply means the server took the message.
constexpr Expect kCompleted{200, 300, kSmtpEndOfTextWaitFactor};
// Only a completion reply: EHLO's list of extensions.
constexpr Expect kDone{200, 300, 1};
constexpr Expect kReadyForTls{220, 221, 1};
constexpr Expect kAuthenticated{235, 236, 1};
constexpr Expect kAuthContinue{334, 335, 1};

class SmtpSession {
 public:
  explicit SmtpSession(TSocket& socket) : socket_(socket), io_(&socket) {}

  // From now on every byte goes through `tls`. Nothing read before is kept.
  void UseTls(TTlsStream& tls) {
    io_ = &tls;
    tls_ = &tls;
    afterLineEnd_ = false;
    heldBytes_ = false;
    ahead_.clear();
  }

  // While on, bytes behind a reply are kept as the start of the next one: the
  // replies to commands sent in one write (PIPELINING) may come in one read.
  // Off (the default), they are unasked for and dropped.
  void KeepAhead(bool on) {
    keepAhead_ = on;
    if (!on) ahead_.clear();
  }

  // Writes the bytes of `text` to the connection. A failed write is kept: the
  // connection has then lost an unknown part of what was sent.
  void SmtpSend(std::string_view text) {
    if (text.empty()) return;
    if (io_->Write(text.data(), static_cast<int32_t>(text.size())) < 0 && sendStatus_ == 0) {
      sendStatus_ = tls_ != nullptr && tls_->Status != 0 ? tls_->Status : socket_.Status;
    }
  }

  // Shows `consoleText`, sends `commandLine`, waits for the whole reply and
  // judges it: true for a code `expect` accepts, otherwise logs the failure.
  bool SmtpCommand(const std::string& consoleText, std::string_view commandLine,
                   const std::string& errorText, const Expect& expect = kPositive) {
    if (!consoleText.empty()) platform::Con().WriteLine(consoleText);
    SmtpSend(commandLine);
    replyLines_.clear();
    heldBytes_ = false;
    std::string pending;
    std::string lastLine;
    int code = 0;
    char buffer[kSmtpReplyRead];
    // Each read is bounded by the socket's time-out; the whole reply is too (or
    // a multiple of it), so that a server trickling continuation lines cannot
    // hold the run forever.
    int64_t wait = static_cast<int64_t>(SocketTimeout()) * expect.WaitFactor;
    if (nextWait_ > 0 && (wait == 0 || nextWait_ < wait)) wait = nextWait_;
    nextWait_ = 0;
    heardNothing_ = true;
    socket_.SetDeadline(static_cast<int>(std::min<int64_t>(wait, INT32_MAX)));
    bool outOfTime = false;
    // A reply is bounded in bytes as well: however fast a server sends, the
    // client reads no more than one reply's worth before it gives up.
    std::string overflow;
    size_t replyOctets = 0;
    size_t lineOctets = 0;  // the text of the current line so far, uncut
    auto overran = [&overflow](const std::string& what, size_t bound) {
      overflow = "ERROR: The server sent " + what + " longer than " + NumToStr(bound) +
                 " characters, connection dropped";
    };
    for (;;) {
      int32_t n = 0;
      if (!ahead_.empty()) {
        n = static_cast<int32_t>(std::min(ahead_.size(), kSmtpReplyRead));
        std::memcpy(buffer, ahead_.data(), static_cast<size_t>(n));
        ahead_.erase(0, static_cast<size_t>(n));
      } else {
        n = io_->Read(buffer, static_cast<int32_t>(kSmtpReplyRead));
      }
      if (n > 0) heardNothing_ = false;
      if (n <= 0 && socket_.Status == winsock::kWsaETimedOut) {
        // A reply allowed several socket time-outs is waited for until its own
        // bound has passed.
        if (!socket_.PastDeadline && wait > SocketTimeout()) continue;
        outOfTime = true;
      }
      code = 0;
      int32_t i = 0;
      // The second byte of a line end split across two reads is no empty line.
      if (afterLineEnd_) {
        while (i < n && (buffer[i] == '\r' || buffer[i] == '\n')) ++i;
        replyOctets += static_cast<size_t>(i);
        if (replyOctets > kSmtpMaxReply) overran("a reply", kSmtpMaxReply);
      }
      while (i < n && overflow.empty()) {
        int32_t start = i;
        while (i < n && buffer[i] != '\r' && buffer[i] != '\n') ++i;
        const auto segment = static_cast<size_t>(i - start);
        lineOctets += segment;
        replyOctets += segment;
        std::string line = pending;
        line.append(buffer + start, std::min(segment, kMaxLoggedLine));
        if (line.size() > kMaxLoggedLine) line.resize(kMaxLoggedLine);
        pending.clear();
        if (lineOctets > kMaxReplyText) {
          lastLine = line;
          overran("a reply line", kSmtpMaxReplyLine);
          break;
        }
        if (i == n) {
          // The line goes on in the next read.
          pending = line;
          afterLineEnd_ = false;
          if (replyOctets > kSmtpMaxReply) {
            lastLine = line;
            overran("a reply", kSmtpMaxReply);
          }
          break;
        }
        const int32_t lineEnd = i;
        while (i < n && (buffer[i] == '\r' || buffer[i] == '\n')) ++i;
        replyOctets += static_cast<size_t>(i - lineEnd);
        afterLineEnd_ = true;
        lineOctets = 0;
        lastLine = line;
        if (replyOctets > kSmtpMaxReply) {
          overran("a reply", kSmtpMaxReply);
          break;
        }
        replyLines_.push_back(line);
        if (IsFinalLine(line)) code = ReplyCode(line);
        if (code != 0) {
          // Whatever follows the reply in the same read came unasked for.
          heldBytes_ = i < n || !ahead_.empty();
          if (keepAhead_ && i < n) ahead_.insert(0, buffer + i, static_cast<size_t>(n - i));
          break;
        }
      }
      if (!overflow.empty()) {
        code = 0;
        pending.clear();
        broken_ = true;
        WriteLog(overflow);
        break;
      }
      // No pause before the next read: it waits for the rest of the reply
      // itself, so there is no busy loop to avoid. Servers that write a
      // multi-line reply a line at a time (EHLO, most of all under TLS, where
      // each line is a record of its own) would otherwise cost a pause per line.
      if (code != 0 || n <= 0) break;
    }
    if (code == 0 && !pending.empty()) {
      lastLine = pending;
      // A line the server left without its end when it closed is its reply; one
      // it was still sending when the wait ran out is no reply at all, however
      // it begins ("250" followed by endless bytes must not pass for success).
      if (!outOfTime) code = ReplyCode(pending);
    }
    lastCode_ = code;
    // The line goes into the log and the notices: a quoted secret is blanked.
    lastLine_ = secrets_.Blank(lastLine);
    if (code >= expect.Lowest && code < expect.Beyond) return true;
    // No error text: a refusal the caller has an answer to.
    if (!errorText.empty())
      WriteLog("ERROR: " + errorText + ", Answer - " + secrets_.Blank(lastLine));
    return false;
  }

  // The next reply is waited for at most this long, however long the socket
  // time-out.
  void BoundNextReply(int milliseconds) { nextWait_ = milliseconds; }
  // True when the wait for the last reply ended without a byte received.
  bool HeardNothing() const { return heardNothing_; }
  // The reply line looked at last (cut to 255 characters), as the log shows it.
  const std::string& LastLine() const { return lastLine_; }
  // Notes a secret about to be sent: a reply that quotes it is never logged
  // with it.
  void Conceal(const std::string& secret) { secrets_.Add(secret); }

  int32_t SendStatus() const { return sendStatus_; }
  // The code of the last reply (0 for none).
  int LastCode() const { return lastCode_; }
  // The lines of the last reply (each cut to 255 characters).
  const std::vector<std::string>& ReplyLines() const { return replyLines_; }
  // True when bytes came behind the last reply in the read that ended it.
  bool HeldBytes() const { return heldBytes_; }
  // True once a reply overran its bound: the rest of it may still be on its
  // way, so nothing more can be said on this connection.
  bool Broken() const { return broken_; }

 private:
  TSocket& socket_;
  platform::TStream* io_;
  TTlsStream* tls_ = nullptr;
  std::vector<std::string> replyLines_;
  std::string lastLine_;
  SentSecrets secrets_;
  int lastCode_ = 0;
  int32_t sendStatus_ = 0;
  int nextWait_ = 0;
  bool heardNothing_ = false;
  bool afterLineEnd_ = false;
  bool broken_ = false;
  bool heldBytes_ = false;
  bool keepAhead_ = false;
  std::string ahead_;  // bytes read behind the last reply, kept with KeepAhead
};

// The words of an EHLO reply's extension lines ("250-AUTH PLAIN LOGIN" gives
// "AUTH", "PLAIN", "LOGIN"), upper case; the greeting line is left out.
std::vector<std::vector<std::string>> Extensions(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> extensions;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() <= 4) continue;
    std::vector<std::string> words;
    std::string text = UpperCase(lines[i].substr(4));
    // The old form "AUTH=LOGIN PLAIN" names the same mechanisms.
    if (text.rfind("AUTH=", 0) == 0) text[4] = ' ';
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (!words.empty()) extensions.push_back(std::move(words));
  }
  return extensions;
}

bool Offers(const std::vector<std::vector<std::string>>& extensions, const std::string& name,
            const std::string& parameter = "") {
  for (const auto& words : extensions) {
    if (words.front() != name) continue;
    if (parameter.empty()) return true;
    if (std::find(words.begin() + 1, words.end(), parameter) != words.end()) return true;
  }
  return false;
}

// Whether the connected peer is this machine (127.0.0.0/8 or ::1, an IPv4
// address mapped into IPv6 included): a connection that never leaves it may
// carry credentials without TLS.
bool PeerIsLoopback(const TSocket& socket) {
  winsock::SocketAddress peer;
  if (winsock::getpeername(socket.Handle, peer) != 0) return false;
  if (peer.Family == winsock::kAfInet) return peer.Bytes[0] == 127;
  if (peer.Family != winsock::kAfInet6) return false;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(peer.Bytes, kLoopback6, 16) == 0) return true;
  return std::memcmp(peer.Bytes, kMappedV4, 12) == 0 && peer.Bytes[12] == 127;
}

// Whether bytes wait unread on the connection right now.
bool BytesWaiting(const TSocket& socket) {
  uint32_t waiting = 0;
  return winsock::ioctlsocket(socket.Handle, waiting) == 0 && waiting > 0;
}

// TLS over the connected socket; nullptr (and the cause logged) when the
// handshake fails or the certificate is refused.
std::unique_ptr<TTlsStream> StartTls(TSocket& socket, const SmtpSettings& settings, int port,
                                     DeliveryResult& result) {
  if (!settings.Verify) {
    WriteLog("WARNING: TLS Verify is No, the certificate of the SMTP server " + settings.Host +
             " is not checked");
  }
  TlsOptions options;
  options.Verify = settings.Verify;
  options.CaFile = settings.CaFile;
  auto tls = std::make_unique<TTlsStream>(socket);
  if (!tls->Handshake(settings.Host, port, options)) {
    // TLS on a port where servers greet in the clear fails on their greeting.
    const std::string hint = SmtpPortHint(port, settings.Security);
    WriteLog("ERROR: No TLS with the SMTP server " + settings.Host + ": " + tls->Error +
             (hint.empty() ? "" : "; " + hint));
    result.Reply = tls->Error;
    return nullptr;
  }
  return tls;
}

// SASL XOAUTH2 or OAUTHBEARER with the access token as the initial response,
// sent whether or not the server lists the mechanism: some take it unlisted.
// A refused token is renewed once (token helpers refresh on demand) and tried
// once more; a second refusal is the setup's.
bool AuthenticateOAuth(SmtpSession& session, const SmtpSettings& settings, int port,
                       std::string token, std::string& reason) {
  const std::string failed = "Login to the SMTP server as " + settings.User + " failed";
  const std::string name = AuthMechanismName(settings.Auth);
  for (bool renewed = false;; renewed = true) {
    const std::string blob =
        EncodeBase64(settings.Auth == AuthMechanism::XOAuth2
                         ? XOAuth2Response(settings.User, token)
                         : OAuthBearerResponse(settings.User, settings.Host, port, token));
    session.Conceal(token);
    session.Conceal(blob);
    if (session.SmtpCommand("Logging in...", "AUTH " + name + " " + blob + kCrLf, "",
                            kAuthenticated)) {
      return true;
    }
    if (session.Broken()) return false;
    // The server's error (base64 JSON) waits for an empty answer before the
    // final reply (RFC 7628).
    if (session.LastCode() == 334) {
      if (session.SmtpCommand("", kCrLf, "", kAuthenticated)) return true;
      if (session.Broken()) return false;
    }
    WriteLog("ERROR: " + failed + ", Answer - " + session.LastLine());
    if (renewed || session.LastCode() / 100 != 5 || !settings.Secret ||
        !settings.Secret->FromCommand()) {
      return false;
    }
    std::string error;
    if (!settings.Secret->Renew(token, error)) {
      WriteLog(error);
      reason = "the SMTP Password Command failed";
      return false;
    }
    WriteLog("Trying the login once more with a new token from `SMTP Password Command'");
  }
}

// AUTH PLAIN, or AUTH LOGIN when the server offers only that (RFC 4954); with
// SMTP Auth an OAuth2 mechanism. `reason` is set when the secret could not be
// had.
bool Authenticate(SmtpSession& session, const SmtpSettings& settings,
                  const std::vector<std::vector<std::string>>& extensions, int port,
                  std::string& reason) {
  std::string password = settings.Password;
  if (settings.Secret) {
    std::string error;
    if (!settings.Secret->Get(password, error)) {
      WriteLog(error);
      reason = "the SMTP Password Command failed";
      return false;
    }
  }
  if (settings.Auth != AuthMechanism::Password) {
    return AuthenticateOAuth(session, settings, port, password, reason);
  }
  const std::string failed = "Login to the SMTP server as " + settings.User + " failed";
  // A server that quotes the command it refuses must not put these in the log.
  session.Conceal(password);
  if (Offers(extensions, "AUTH", "PLAIN")) {
    const std::string token = EncodeBase64(std::string(1, '\0') + settings.User + '\0' + password);
    session.Conceal(token);
    return session.SmtpCommand("Logging in...", "AUTH PLAIN " + token + kCrLf, failed,
                               kAuthenticated);
  }
  if (Offers(extensions, "AUTH", "LOGIN")) {
    session.Conceal(EncodeBase64(password));
    return session.SmtpCommand("Logging in...", std::string("AUTH LOGIN") + kCrLf, failed,
                               kAuthContinue) &&
           session.SmtpCommand("", EncodeBase64(settings.User) + kCrLf, failed, kAuthContinue) &&
           session.SmtpCommand("", EncodeBase64(password) + kCrLf, failed, kAuthenticated);
  }
  // Servers that take logins only under TLS list AUTH only after STARTTLS.
  if (settings.Security == SmtpSecurity::kNone && !Offers(extensions, "AUTH") &&
      Offers(extensions, "STARTTLS")) {
    WriteLog("ERROR: The SMTP server " + settings.Host +
             " offers AUTH only after STARTTLS, the login needs SMTP Security=STARTTLS, message "
             "not sent");
    return false;
  }
  WriteLog("ERROR: The SMTP server " + settings.Host +
           " offers neither AUTH PLAIN nor AUTH LOGIN, message not sent");
  return false;
}

// The recipients of the message, as the server accepted them, in file order.
// The next address of the recipient file that may be offered; false at its
// end. Blanks, control characters and empty lines before an address are
// skipped; an address holding a control character is logged and refused.
bool NextRecipient(TextReader& file, std::vector<RefusedRecipient>& refused, std::string& address) {
  std::string line;
  while (file.ReadLine(line)) {
    address = TrimLeft(line);
    if (address.empty()) continue;
    if (address.size() > kMaxAddress) address.resize(kMaxAddress);
    if (HoldsControlCharacter(address)) {
      WriteLog("ERROR: Server refused address " + address +
               ", not sent: the address holds a control character");
      refused.push_back({address, "the address holds a control character", true});
      continue;
    }
    return true;
  }
  return false;
}

std::vector<std::string> SendRecipients(SmtpSession& session, const std::string& recipientFile,
                                        std::vector<RefusedRecipient>& refused) {
  std::vector<std::string> accepted;
  TextReader file(recipientFile);
  if (!file.IsOpen()) return accepted;
  std::string address;
  while (NextRecipient(file, refused, address)) {
    if (session.SmtpCommand("Sending TO address...", "RCPT TO:<" + address + ">" + kCrLf,
                            "Server refused address " + address)) {
      accepted.push_back(address);
    } else {
      const int code = session.LastCode();
      refused.push_back({address, session.LastLine(), code >= 500 && code < 600});
    }
    if (session.Broken()) break;
  }
  return accepted;
}

// The addresses of the recipient file as SendRecipients offers them, for a
// group of commands sent at once; an address that cannot be sent is logged
// and refused as there.
std::vector<std::string> RecipientAddresses(const std::string& recipientFile,
                                            std::vector<RefusedRecipient>& refused) {
  std::vector<std::string> addresses;
  TextReader file(recipientFile);
  if (!file.IsOpen()) return addresses;
  std::string address;
  while (NextRecipient(file, refused, address)) addresses.push_back(address);
  return addresses;
}

// Turns the message file into the DATA text: lines end in CR LF (a lone LF
// included, since a bare LF must not reach an SMTP server), lines starting with
// "." get another, and the "To:" lines of the accepted recipients follow each
// "From:" field of the header, after its folded continuation lines. Blocks of
// it are sent as they fill; the rest is left in `out` for the caller to send
// with the end of the text.
class MessageText {
 public:
  MessageText(SmtpSession& session, const std::vector<std::string>& recipients)
      : session_(session), recipients_(recipients) {}

  void AddPiece(std::string_view piece, bool endsLine) {
    size_t start = 0;
    for (;;) {
      size_t lf = piece.find('\n', start);
      if (lf == std::string_view::npos) {
        AddSegment(piece.substr(start), endsLine);
        break;
      }
      AddSegment(piece.substr(start, lf - start), true);
      start = lf + 1;
    }
    if (out_.size() >= kSendBlock) {
      session_.SmtpSend(out_);
      out_.clear();
    }
  }

  std::string& Rest() {
    // A message that ends inside its From field still names its recipients.
    if (toPending_) {
      if (!atLineStart_) out_ += kCrLf;
      AddToLines();
      toPending_ = false;
    }
    return out_;
  }

 private:
  void AddSegment(std::string_view segment, bool endsLine) {
    // A From field folded over several lines (a long display name) ends at
    // the first line that does not begin with a blank or tab: the To lines go
    // in there, not into the middle of the field.
    if (toPending_ && lineLength_ == 0 && (endsLine || !segment.empty())) {
      const bool continues =
          !segment.empty() && (segment.front() == ' ' || segment.front() == '\t');
      if (!continues) {
        AddToLines();
        out_ += kCrLf;
        toPending_ = false;
      }
    }
    if (atLineStart_ && !segment.empty() && segment.front() == '.') out_ += '.';
    if (lineHead_.size() < 5) lineHead_.append(segment.substr(0, 5 - lineHead_.size()));
    lineLength_ += segment.size();
    out_.append(segment);
    if (!endsLine) {
      if (!segment.empty()) atLineStart_ = false;
      return;
    }
    if (lineLength_ == 0) {
      inHeader_ = false;
    } else if (inHeader_ && lineHead_ == "From:") {
      toPending_ = true;
    }
    out_ += kCrLf;
    atLineStart_ = true;
    lineHead_.clear();
    lineLength_ = 0;
  }

  // "To: a, b, " folded before the line passes 60 characters; the last line is
  // left without its CR LF.
  void AddToLines() {
    std::string text = "To: ";
    for (size_t i = 0; i < recipients_.size(); ++i) {
      if (text.size() > kFoldToLineAfter) {
        out_ += text;
        out_ += kCrLf;
        text = "\t";
      }
      text += recipients_[i];
      if (text.size() > kMaxToLine) text.resize(kMaxToLine);
      if (i + 1 < recipients_.size()) text += ", ";
    }
    out_ += text;
  }

  SmtpSession& session_;
  const std::vector<std::string>& recipients_;
  std::string out_;
  std::string lineHead_;  // the first five characters of the current line
  size_t lineLength_ = 0;
  bool atLineStart_ = true;
  bool inHeader_ = true;
  bool toPending_ = false;  // a From field has begun; its To lines are not out yet
};

// The message of one delivery.
struct Outgoing {
  const std::string& From;
  const std::string& RecipientFile;
  const std::string& MessageFile;
  const MessageTransfer& Transfer;
};

// The limit the server names in its SIZE extension: -1 when it offers none,
// 0 when it names no limit (RFC 1870).
int64_t SizeLimit(const std::vector<std::vector<std::string>>& extensions) {
  for (const auto& words : extensions) {
    if (words.front() != "SIZE") continue;
    if (words.size() < 2 || !IsDigits(words[1]) || words[1].size() > 15) return 0;
    return std::stoll(words[1]);
  }
  return -1;
}

// The size of the message as it will go out, for SIZE: the file, and the To
// lines made from the recipient file (at most every address of it). Line ends
// added to lone LFs and dots doubled at line starts are not counted; RFC 1870
// asks for an estimate.
int64_t MessageSize(const std::string& messageFile, const std::string& recipientFile) {
  constexpr int64_t kToLineOverhead = 8;
  int64_t size = 0;
  for (const std::string* name : {&messageFile, &recipientFile}) {
    TDosStream file(*name, ModeRead);
    if (file.Error == 0) size += file.GetSize();
  }
  return size + kToLineOverhead;
}

// What a failed step means for the message. Only a refusal of the message
// itself, 5xx, is for good; a server asking for a login (530, 535, or the
// 550 5.7.30 of a provider that no longer takes a password login) wants the
// setup mended.
Outcome Judge(const std::string& stage, int code, const std::string& line) {
  if (stage != "MAIL FROM" && stage != "RCPT TO" && stage != "DATA" && stage != "end of text") {
    return stage == "text" ? Outcome::Temporary : Outcome::Setup;
  }
  if (code == 530 || code == 535 || line.find("5.7.30") != std::string::npos) return Outcome::Setup;
  if (code >= 500 && code < 600) return Outcome::Permanent;
  return Outcome::Temporary;
}

// Of the outcomes of several refusals, the one that keeps the message longest.
int KeepRank(Outcome outcome) {
  return outcome == Outcome::Setup ? 2 : outcome == Outcome::Temporary ? 1 : 0;
}

// The greeting, TLS and the login as the settings say, on a connected socket:
// the part of the dialogue before the first message. `tls` gets the TLS
// stream when one was started (the caller keeps it until after the dialogue,
// and destroys it before the socket), `extensions` what the last EHLO reply
// offered (none after HELO). `result` gets the step it is at, as Dialogue.
bool OpenDialogue(SmtpSession& session, TSocket& socket, const SmtpSettings& settings, int port,
                  const Outgoing* message, DeliveryResult& result, std::unique_ptr<TTlsStream>& tls,
                  std::vector<std::vector<std::string>>& extensions) {
  if (settings.Security == SmtpSecurity::kTls) {
    result.Stage = "TLS";
    tls = StartTls(socket, settings, port, result);
    if (!tls) return false;
    session.UseTls(*tls);
  }
  result.Stage = "greeting";
  // A server on the port of TLS from the first byte waits silently for the
  // handshake that a client without TLS never starts.
  const std::string portHint = SmtpPortHint(port, settings.Security);
  const bool silentPort = port == kImplicitTlsPort && !portHint.empty();
  if (silentPort) {
    session.BoundNextReply(SocketTimeout() == 0 ? kTlsPortGreetingWait
                                                : std::min(SocketTimeout(), kTlsPortGreetingWait));
  }
  if (!session.SmtpCommand("", "", silentPort ? "" : "Server is not ready")) {
    if (silentPort && session.HeardNothing()) {
      WriteLog("ERROR: No greeting from the SMTP server " + settings.Host + ": " + portHint +
               ", message not sent");
    } else if (silentPort) {
      WriteLog("ERROR: Server is not ready, Answer - " + session.LastLine());
    }
    return false;
  }
  const std::string connected = "Connected to " + settings.Host;
  if (settings.Security == SmtpSecurity::kNone && settings.User.empty()) {
    // 8-bit text needs to know whether the server takes it, and any message
    // whether it is too large for the server (SIZE). A server from before the
    // extensions refuses EHLO and is greeted the old way.
    const bool tryEhlo = message != nullptr;
    if (tryEhlo && session.SmtpCommand(connected, "EHLO " + HeloArgument() + kCrLf, "", kDone)) {
      extensions = Extensions(session.ReplyLines());
    } else {
      if (session.Broken()) return false;
      // Only a server that does not know EHLO (5xx) is greeted again; one that
      // is closing (421) or silent has given its answer.
      if (tryEhlo && session.LastCode() / 100 != 5) {
        WriteLog("ERROR: Server is not ready, Answer - " + session.LastLine());
        return false;
      }
      if (!session.SmtpCommand(tryEhlo ? "" : connected, "HELO " + HeloArgument() + kCrLf,
                               "Server is not ready")) {
        return false;
      }
    }
  } else {
    const std::string ehlo = "EHLO " + HeloArgument() + kCrLf;
    if (!session.SmtpCommand(connected, ehlo, "Server is not ready", kDone)) return false;
    if (settings.Security == SmtpSecurity::kStartTls) {
      result.Stage = "STARTTLS";
      if (!Offers(Extensions(session.ReplyLines()), "STARTTLS")) {
        result.Reply = "STARTTLS is not offered";
        WriteLog("ERROR: The SMTP server " + settings.Host +
                 " does not offer STARTTLS, message not sent");
        session.SmtpCommand("", std::string("QUIT") + kCrLf, "Could not logoff from the server");
        return false;
      }
      if (!session.SmtpCommand("Starting TLS...", std::string("STARTTLS") + kCrLf,
                               "Server refused STARTTLS", kReadyForTls)) {
        return false;
      }
      // Bytes behind the go-ahead came in the clear, maybe from someone on the
      // path; taken for replies under TLS they would answer the next commands.
      if (session.HeldBytes() || BytesWaiting(socket)) {
        result.Reply = "data behind the STARTTLS reply";
        WriteLog("ERROR: The SMTP server " + settings.Host +
                 " sent data behind its STARTTLS reply before TLS began, connection dropped");
        return false;
      }
      result.Stage = "TLS";
      tls = StartTls(socket, settings, port, result);
      if (!tls) return false;
      session.UseTls(*tls);
      result.Stage = "greeting";
      // What the server offered in the clear may have been changed on the way.
      if (!session.SmtpCommand("", ehlo, "Server is not ready", kDone)) return false;
    }
    extensions = Extensions(session.ReplyLines());
    result.Stage = "AUTH";
    std::string noSecret;
    if (!settings.User.empty() && !Authenticate(session, settings, extensions, port, noSecret)) {
      if (!noSecret.empty()) {
        result.Reply = noSecret;
      } else if (session.LastCode() / 100 == 2) {
        // No AUTH command went out when the server offers no mechanism we know.
        result.Reply = "the server offers neither AUTH PLAIN nor AUTH LOGIN";
      }
      return false;
    }
  }
  return true;
}

// One message on a connection that carries others before or after it
// (SMTP Session=Shared). Null for a connection of its own.
struct SharedTurn {
  bool Reset = false;       // a message went before on this connection: RSET first
  bool Pipelining = false;  // the server offers PIPELINING (RFC 2920)
  bool TextBegun = false;   // out: the server was sent text of the message
  bool Ended = false;       // out: the connection can carry no further message
};

// All recipients refused: the outcome that keeps the message longest of theirs.
void NoRecipients(DeliveryResult& result) {
  WriteLog("ERROR: No recepients recognised by the server");
  // For good only when every recipient was refused for good; one refused
  // for now makes the whole message wait, and a login the server asks for
  // is the setup's.
  result.Message = Outcome::Permanent;
  result.Reply = "no recipient";
  for (const RefusedRecipient& refused : result.Refused) {
    const int code = ReplyCode(refused.Reply);
    const Outcome outcome = code != 0
                                ? Judge("RCPT TO", code, refused.Reply)
                                : (refused.Permanent ? Outcome::Permanent : Outcome::Temporary);
    if (&refused == &result.Refused.front() || KeepRank(outcome) > KeepRank(result.Message)) {
      result.Message = outcome;
      result.Reply = refused.Reply;
    }
  }
}

// Whether the last reply (or its absence) ends the connection: the server is
// closing (421), said nothing before it closed or the wait ran out, overran a
// reply's bound, or a write failed.
bool ConnectionLost(const SmtpSession& session) {
  return session.LastCode() == 421 || session.LastCode() == 0 || session.Broken() ||
         session.SendStatus() != 0;
}

// MAIL FROM, every RCPT TO and DATA in one write (RSET before them when a
// message went before), then their replies in the order of the commands. Each
// reply is judged as the one-at-a-time dialogue judges it; true when the
// server waits for the text, with `recipients` those it accepted. Replies
// that follow a refused MAIL FROM are read (to keep the replies in step with
// the commands) but neither shown nor logged.
bool PipelinedEnvelope(SmtpSession& session, const Outgoing& message, const std::string& body,
                       DeliveryResult& result, SharedTurn& turn,
                       std::vector<std::string>& recipients) {
  std::vector<std::string> addresses = RecipientAddresses(message.RecipientFile, result.Refused);
  const bool data = !addresses.empty();
  std::string group;
  if (turn.Reset) group += std::string("RSET") + kCrLf;
  group += "MAIL FROM:<" + message.From + ">" + body + kCrLf;
  for (const std::string& address : addresses) group += "RCPT TO:<" + address + ">" + kCrLf;
  if (data) group += std::string("DATA") + kCrLf;
  session.KeepAhead(true);
  session.SmtpSend(group);
  // Stops reading when the connection is gone: no further reply can come.
  auto lost = [&]() {
    if (!ConnectionLost(session)) return false;
    turn.Ended = true;
    session.KeepAhead(false);
    return true;
  };
  if (turn.Reset) {
    result.Stage = "RSET";
    if (!session.SmtpCommand("", "", "Server refused RSET", kDone)) {
      turn.Ended = true;
      session.KeepAhead(false);
      return false;
    }
  }
  result.Stage = "MAIL FROM";
  const bool mailTaken =
      session.SmtpCommand("Sending FROM command...", "", "Server refused the message");
  if (!mailTaken) {
    if (lost()) return false;
    result.Message = Judge(result.Stage, session.LastCode(), session.LastLine());
    result.Reply = session.LastLine();
  }
  for (const std::string& address : addresses) {
    if (!mailTaken) {
      session.SmtpCommand("", "", "");
    } else {
      result.Stage = "RCPT TO";
      if (session.SmtpCommand("Sending TO address...", "", "Server refused address " + address)) {
        recipients.push_back(address);
      } else {
        const int code = session.LastCode();
        if (!session.Broken() && code != 0 && code != 421) {
          result.Refused.push_back({address, session.LastLine(), code >= 500 && code < 600});
        }
      }
    }
    if (lost()) return false;
  }
  const bool wanted = mailTaken && !recipients.empty();
  if (data) {
    if (wanted) result.Stage = "DATA";
    const bool go = session.SmtpCommand(wanted ? "Sending the message text" : "", "",
                                        wanted ? "Server refused the message" : "");
    if (lost()) return false;
    session.KeepAhead(false);
    if (go && !wanted) {
      // The server waits for a text the message is not to have: only the end
      // of the connection takes it back.
      turn.Ended = true;
    }
    if (wanted) return go;
  }
  session.KeepAhead(false);
  if (mailTaken && recipients.empty()) NoRecipients(result);
  return false;
}

// The message on a connection the greeting, TLS and the login have opened:
// MAIL FROM to the end of the text; true when the server took it. With a
// connection of its own (`shared` null) QUIT follows; a shared one stays.
bool Transaction(SmtpSession& session, const SmtpSettings& settings, const Outgoing& message,
                 const std::vector<std::vector<std::string>>& extensions, DeliveryResult& result,
                 SharedTurn* shared) {
  const std::string& from = message.From;
  const std::string& recipientFile = message.RecipientFile;
  std::string messageFile = message.MessageFile;
  const MessageTransfer& transfer = message.Transfer;
  std::string body;
  if (transfer.EightBit) {
    if (Offers(extensions, "8BITMIME")) {
      body = " BODY=8BITMIME";
    } else if (transfer.SevenBit) {
      result.Stage = "message file";
      messageFile = transfer.SevenBit();
      if (messageFile.empty()) return false;
    }
  }
  // A message the server has said it will not take is not uploaded: it would
  // be refused after the whole text, on every run.
  if (const int64_t limit = SizeLimit(extensions); limit >= 0) {
    const int64_t size = MessageSize(messageFile, recipientFile);
    if (limit > 0 && size > limit) {
      result.Stage = "SIZE";
      result.Message = Outcome::Permanent;
      result.Reply = "the message has " + NumToStr(size) +
                     " bytes, more than the server's limit of " + NumToStr(limit) + " (SIZE)";
      WriteLog("ERROR: The message of " + NumToStr(size) + " bytes is larger than the limit of " +
               NumToStr(limit) + " bytes of the SMTP server " + settings.Host +
               ", message not sent");
      if (shared == nullptr) {
        session.SmtpCommand("Logging off from the server...", std::string("QUIT") + kCrLf, "");
      }
      return false;
    }
    body += " SIZE=" + NumToStr(size);
  }
  std::vector<std::string> recipients;
  if (shared != nullptr && shared->Pipelining) {
    if (!PipelinedEnvelope(session, message, body, result, *shared, recipients)) return false;
  } else {
    if (shared != nullptr && shared->Reset) {
      result.Stage = "RSET";
      if (!session.SmtpCommand("", std::string("RSET") + kCrLf, "Server refused RSET", kDone)) {
        shared->Ended = true;
        return false;
      }
    }
    result.Stage = "MAIL FROM";
    if (!session.SmtpCommand("Sending FROM command...", "MAIL FROM:<" + from + ">" + body + kCrLf,
                             "Server refused the message")) {
      return false;
    }
    result.Stage = "RCPT TO";
    recipients = SendRecipients(session, recipientFile, result.Refused);
    if (session.Broken()) return false;
    if (recipients.empty()) {
      NoRecipients(result);
      return false;
    }
    result.Stage = "DATA";
    if (!session.SmtpCommand("Sending the message text", std::string("DATA") + kCrLf,
                             "Server refused the message")) {
      return false;
    }
  }

  // From here on the server takes every byte as message text. Whatever keeps
  // the whole text from going out ends the dialogue without the final ".", so
  // that the server discards the part it has.
  if (shared != nullptr) {
    shared->TextBegun = true;
    shared->Ended = true;
  }
  result.Stage = "message file";
  TextReader file(messageFile);
  if (!file.IsOpen()) {
    WriteLog("ERROR: Could not open the message file " + messageFile + ", error " +
             NumToStr(file.Error));
    return false;
  }
  MessageText text(session, recipients);
  std::string piece;
  bool endsLine = false;
  while (file.ReadPiece(piece, kMaxPiece, endsLine)) text.AddPiece(piece, endsLine);
  if (file.Error != 0) {
    WriteLog("ERROR: Could not read the message file " + messageFile + ", error " +
             NumToStr(file.Error));
    return false;
  }
  if (session.SendStatus() != 0) {
    result.Stage = "text";
    result.Reply = "the connection failed while the text was sent";
    WriteLog("ERROR: Could not send the message text, Status - " + NumToStr(session.SendStatus()));
    return false;
  }
  result.Stage = "end of text";
  // Every line went out with its CR LF; the end of the text is an empty line
  // and the dot line, in the same write as the last block of the text.
  std::string& rest = text.Rest();
  rest += std::string(kCrLf) + "." + kCrLf;
  const bool taken = session.SmtpCommand("Waiting for the acceptation...", rest,
                                         "Server refused the message", kCompleted);
  // A refusal of the text leaves the connection ready for the next message;
  // no reply at all (or 421) does not.
  if (shared != nullptr) shared->Ended = ConnectionLost(session);
  if (!taken) return false;
  WriteLog("Message from <" + from + "> sent");
  if (shared == nullptr) {
    session.SmtpCommand("Logging off from the server...", std::string("QUIT") + kCrLf,
                        "Could not logoff from the server");
  }
  return true;
}

// Runs the dialogue on a connected socket; true when the message was accepted.
// Without a message (the server check) the dialogue ends with QUIT once the
// greeting, TLS and the login have succeeded; `facts` then tells how it went.
// `result` gets the step it is at (and, where a step judges its own failure,
// the outcome; otherwise that is left as Delivered for Deliver to judge).
bool Dialogue(SmtpSession& session, TSocket& socket, const SmtpSettings& settings, int port,
              const Outgoing* message, SmtpCheckResult* facts, DeliveryResult& result) {
  // Destroyed before the socket, which the caller holds.
  std::unique_ptr<TTlsStream> tls;
  std::vector<std::vector<std::string>> extensions;
  if (!OpenDialogue(session, socket, settings, port, message, result, tls, extensions)) {
    return false;
  }
  if (message == nullptr) {
    if (facts != nullptr) {
      facts->TlsProtocol = tls ? tls->Protocol() : "";
      facts->LoggedIn = !settings.User.empty();
    }
    return session.SmtpCommand("Logging off from the server...", std::string("QUIT") + kCrLf,
                               "Could not logoff from the server");
  }
  return Transaction(session, settings, *message, extensions, result, nullptr);
}

// Unless the failed step judged itself, its last reply decides.
void JudgeFailure(const SmtpSession& session, DeliveryResult& result) {
  if (result.Message == Outcome::Delivered) {
    result.Message = Judge(result.Stage, session.LastCode(), session.LastLine());
    if (result.Reply.empty()) result.Reply = session.LastLine();
  }
}

// The dialogue, and what its failure means for the message.
bool Deliver(TSocket& socket, const SmtpSettings& settings, int port, const Outgoing* message,
             SmtpCheckResult* facts, DeliveryResult& result) {
  SmtpSession session(socket);
  result.Message = Outcome::Delivered;
  if (Dialogue(session, socket, settings, port, message, facts, result)) {
    result.Stage.clear();
    return true;
  }
  JudgeFailure(session, result);
  return false;
}

// What keeps a message from any connection: settings the gateway cannot use,
// a sender that would break the command line. False with the cause logged.
bool Sendable(const SmtpSettings& settings, const Outgoing* message, DeliveryResult& result) {
  result = DeliveryResult{};
  result.Server = settings.Host;
  result.Stage = "settings";
  if (!settings.Problem.empty()) {
    result.Reply = settings.Problem;
    WriteLog("ERROR: " + settings.Problem + ", message not sent");
    return false;
  }
  if (message != nullptr && HoldsControlCharacter(message->From)) {
    result.Reply = "the sender address holds a control character";
    WriteLog("ERROR: Could not send the message, the sender address " + message->From +
             " holds a control character");
    return false;
  }
  return true;
}

// Connects `socket` as the settings say; `port` gets the port. False with the
// cause logged and in `result` (still judged Setup).
bool Connect(const SmtpSettings& settings, SmtpCheckResult* facts, DeliveryResult& result,
             TSocket& socket, int& port) {
  result.Stage = "connect";
  if (socket.Status != 0) {
    result.Reply = "no socket, status " + NumToStr(socket.Status);
    WriteLog("ERROR: Could not open socket, Status - " + NumToStr(socket.Status));
    return false;
  }
  port = SmtpPortFor(settings);
  result.Server = HostAndPort(settings.Host, port);
  if (facts != nullptr) facts->Port = port;
  platform::Con().WriteLine("Connecting to SMTP server...");
  if (!socket.Connect(settings.Host, port)) {
    result.Reply = "no connection, status " + NumToStr(socket.Status);
    WriteLog("ERROR: Could not connect to SMTP server");
    return false;
  }
  if (!settings.User.empty() && settings.Security == SmtpSecurity::kNone &&
      !PeerIsLoopback(socket)) {
    result.Stage = "settings";
    result.Reply = "a login without TLS";
    WriteLog("ERROR: The login for " + settings.Host +
             " is not sent over a connection without TLS (`SMTP Security' is None), message "
             "not sent");
    return false;
  }
  return true;
}

// Connects as the settings say and runs the dialogue (a delivery, or the
// server check without a message).
bool Converse(const SmtpSettings& settings, const Outgoing* message, SmtpCheckResult* facts,
              DeliveryResult& result) {
  if (!Sendable(settings, message, result)) return false;
  TSocket socket;
  int port = 0;
  if (!Connect(settings, facts, result, socket, port)) return false;
  return Deliver(socket, settings, port, message, facts, result);
}

// A connection that carries every message of a run for one server and login
// (SMTP Session=Shared).
struct SharedConnection {
  SmtpSettings Settings;
  int Opened = 0;     // connections opened in this run
  bool Used = false;  // a message went on the open connection
  // Why the last connection could not be opened; repeated to the messages
  // that find the reconnections used up.
  bool OpenFailed = false;
  DeliveryResult OpenFailure;
  // Destroyed in the reverse order: the session, TLS, then the socket.
  std::unique_ptr<TSocket> Socket;
  std::unique_ptr<TTlsStream> Tls;
  std::unique_ptr<SmtpSession> Session;
  std::vector<std::vector<std::string>> Extensions;

  bool IsOpen() const { return Session != nullptr; }
  void Close() {
    Session.reset();
    Tls.reset();
    Socket.reset();
    Extensions.clear();
    Used = false;
  }
};

// The same server reached in the same way with the same login.
bool SameConnection(const SmtpSettings& a, const SmtpSettings& b) {
  return a.Host == b.Host && SmtpPortFor(a) == SmtpPortFor(b) && a.Security == b.Security &&
         a.User == b.User && a.Password == b.Password && a.PasswordCommand == b.PasswordCommand &&
         a.Auth == b.Auth && a.Verify == b.Verify && a.CaFile == b.CaFile;
}

}  // namespace

struct SharedSmtpSessions::Pool {
  std::vector<std::unique_ptr<SharedConnection>> List;
};

namespace {

// The connections of the run that is going on; null outside one.
SharedSmtpSessions::Pool* sharedConnections = nullptr;

// Opens `c` as the settings say: connect, greeting, TLS, login. False with
// the failure judged in `result` and the connection closed.
bool OpenShared(SharedConnection& c, const SmtpSettings& settings, const Outgoing& message,
                DeliveryResult& result) {
  c.Close();
  ++c.Opened;
  c.Socket = std::make_unique<TSocket>();
  int port = 0;
  result.Message = Outcome::Setup;
  bool open = Connect(settings, nullptr, result, *c.Socket, port);
  if (open) {
    c.Session = std::make_unique<SmtpSession>(*c.Socket);
    result.Message = Outcome::Delivered;
    open =
        OpenDialogue(*c.Session, *c.Socket, settings, port, &message, result, c.Tls, c.Extensions);
    if (!open) JudgeFailure(*c.Session, result);
  }
  c.OpenFailed = !open;
  if (!open) {
    c.OpenFailure = result;
    c.Close();
  }
  return open;
}

// A message over the run's connection for its server: opened when there is
// none (again after the server ended it, at most kSmtpSharedReconnects times),
// RSET between messages, PIPELINING when offered.
void DeliverShared(const SmtpSettings& settings, const Outgoing& message, DeliveryResult& result) {
  if (!Sendable(settings, &message, result)) return;
  // As a connection of its own would name it, open or not.
  result.Server = HostAndPort(settings.Host, SmtpPortFor(settings));
  auto& list = sharedConnections->List;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const auto& c) { return SameConnection(c->Settings, settings); });
  if (found == list.end()) {
    list.push_back(std::make_unique<SharedConnection>());
    list.back()->Settings = settings;
    found = list.end() - 1;
  }
  SharedConnection& c = **found;
  for (;;) {
    if (!c.IsOpen()) {
      if (c.Opened > kSmtpSharedReconnects) {
        // The server ended the session too often in this run: the message
        // waits for the next one, as after a connection that failed.
        if (c.OpenFailed) {
          result = c.OpenFailure;
        } else {
          result.Stage = "connect";
          result.Message = Outcome::Temporary;
          result.Server = HostAndPort(settings.Host, SmtpPortFor(settings));
          result.Reply = "the connection was lost " + NumToStr(c.Opened) + " times in this run";
        }
        WriteLog("ERROR: Could not connect to SMTP server");
        return;
      }
      if (!OpenShared(c, settings, message, result)) return;
    }
    SharedTurn turn;
    turn.Reset = c.Used;
    turn.Pipelining = Offers(c.Extensions, "PIPELINING");
    result.Message = Outcome::Delivered;
    result.Refused.clear();
    result.Reply.clear();
    const bool sent = Transaction(*c.Session, settings, message, c.Extensions, result, &turn);
    c.Used = true;
    if (sent) {
      result.Stage.clear();
      if (turn.Ended) c.Close();
      return;
    }
    const bool unjudged = result.Message == Outcome::Delivered;
    JudgeFailure(*c.Session, result);
    if (!turn.Ended && !ConnectionLost(*c.Session)) return;
    c.Close();
    // Nothing of the message reached the server before the connection ended
    // (a server closing an idle connection, or at its limit of messages per
    // connection): it goes on a new one.
    if (turn.TextBegun || !unjudged) return;
    if (c.Opened > kSmtpSharedReconnects) {
      if (result.Stage == "RSET") result.Message = Outcome::Temporary;
      return;
    }
    result.Refused.clear();
  }
}

}  // namespace

bool SendMail(const SmtpSettings& settings, const std::string& from,
              const std::string& recipientFile, const std::string& messageFile) {
  return SendMail(settings, from, recipientFile, messageFile, MessageTransfer{});
}

bool SendMail(const SmtpSettings& settings, const std::string& from,
              const std::string& recipientFile, const std::string& messageFile,
              const MessageTransfer& transfer) {
  return DeliverMail(settings, from, recipientFile, messageFile, transfer).Message ==
         Outcome::Delivered;
}

DeliveryResult DeliverMail(const SmtpSettings& settings, const std::string& from,
                           const std::string& recipientFile, const std::string& messageFile,
                           const MessageTransfer& transfer) {
  const Outgoing message{from, recipientFile, messageFile, transfer};
  DeliveryResult result;
  if (settings.SharedSession && sharedConnections != nullptr) {
    DeliverShared(settings, message, result);
  } else {
    Converse(settings, &message, nullptr, result);
  }
  return result;
}

SharedSmtpSessions::SharedSmtpSessions()
    : connections_(std::make_unique<Pool>()),
      previous_(std::exchange(sharedConnections, connections_.get())) {}

SharedSmtpSessions::~SharedSmtpSessions() {
  for (auto& c : connections_->List) {
    if (!c->IsOpen()) continue;
    c->Session->SmtpCommand("Logging off from the server...", std::string("QUIT") + kCrLf,
                            "Could not logoff from the server");
    c->Close();
  }
  sharedConnections = previous_;
}

int SharedSmtpSessions::Connections() const {
  int opened = 0;
  for (const auto& c : connections_->List) opened += c->Opened;
  return opened;
}

bool CheckSmtpServer(const SmtpSettings& settings, SmtpCheckResult& result) {
  result = SmtpCheckResult{};
  DeliveryResult ignored;
  return Converse(settings, nullptr, &result, ignored);
}

bool SendMail(const std::string& server, const std::string& from, const std::string& recipientFile,
              const std::string& messageFile) {
  return SendMail(SmtpSettingsForServer(server), from, recipientFile, messageFile);
}

std::string SmtpGreetingName() {
  return HeloArgument();
}

void SetSmtpPort(int port) {
  smtpPort = port;
}

int SmtpPort() {
  return smtpPort;
}

int SmtpPortFor(const SmtpSettings& settings) {
  if (settings.Port != 0) return settings.Port;
  return settings.Security == SmtpSecurity::kTls ? kImplicitTlsPort : smtpPort;
}
