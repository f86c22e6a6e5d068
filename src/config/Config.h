#pragma once
// KESTRO.INI: the general settings, the user table and the per-user counters.
// The file is read once at the start of a run and the counters of the users who
// changed are written back at its end; nothing else reads or writes it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/SmtpSettings.h"
#include "fido/FidoAddress.h"

struct TXLT;
namespace platform {
class IniFile;
}
namespace charset {
struct FidoCharset;
}

/// How the POP3 connection of a user is secured ([User N] POP Security).
enum class PopSecurityMode {
  None,     // plain text, as ever
  Stls,     // plain connect, then STLS before the log-in
  Tls,      // TLS from the first byte (port 995 by default)
  Invalid,  // an unknown value: reported at load, the user is not polled
};

/// How the IMAP connection of a user is secured ([User N] IMAP Security).
enum class ImapSecurityMode {
  None,      // plain text: only to a server on this machine
  StartTls,  // plain connect, then STARTTLS before the log-in
  Tls,       // TLS from the first byte (port 993 by default)
  Invalid,   // an unknown value: reported at load, the user is not polled
};

/// What becomes of a fetched message on the IMAP server ([User N] IMAP After).
enum class ImapAfterMode {
  Keep,     // left as it is; fetched once, by its UID
  Delete,   // flagged \Deleted and expunged
  Move,     // moved to ImapKeys::MoveTo
  Invalid,  // an unknown value: reported at load, the user is not polled
};

/// The IMAP keys of [User N], as read.
struct ImapKeys {
  std::string Account;  // [User N] IMAP: user@host[:port]
  std::string Password;
  std::string PasswordCommand;
  std::string Auth;  // as written; see ParseAuthMechanism
  ImapSecurityMode Security = ImapSecurityMode::None;
  std::string Folder = "INBOX";
  ImapAfterMode After = ImapAfterMode::Keep;
  std::string MoveTo;  // the folder of IMAP After=Move <folder>
};

struct TUser {
  std::string Name;
  std::string Address;  // as written in the configuration
  std::string EMail;
  std::string Home;
  /// The section's number: "User <Number>".
  int Number = 0;
  std::string Pop;
  std::string PopPassword;
  /// [User N] POP Password Command: prints the password or token; it replaces
  /// POP Password. Both set: PopSecretConflict, reported at load, and the
  /// mailbox is not checked.
  std::string PopPasswordCommand;
  bool PopSecretConflict = false;
  /// [User N] POP Auth: USER/PASS, or SASL XOAUTH2 or OAUTHBEARER with a token;
  /// an unknown value sets PopAuthInvalid (reported at load, not polled).
  AuthMechanism PopAuth = AuthMechanism::Password;
  bool PopAuthInvalid = false;
  PopSecurityMode PopSecurity = PopSecurityMode::None;
  /// [User N] POP UIDL (Yes unless set to No): in keep mode, messages are told
  /// apart by the server's unique ids (kept in KESTRO.UID) rather than by their
  /// numbers, whenever the server gives usable ones.
  bool PopUidl = true;
  int32_t PopLastread = 0;
  uint8_t FullInfo = 0;
  int32_t BytesIn = 0;
  int32_t BytesOut = 0;
  int32_t MsgsIn = 0;
  int32_t MsgsOut = 0;
  int32_t Encode = 0;
  int32_t Decode = 0;
  FidoAddress Fido;      // Address parsed over the gateway's own address
  bool Changed = false;  // only changed users are written back
  std::string Xlat;
  TXLT* Table = nullptr;  // not owned; lives in XltList
  /// [User N] Charset as written, and the set it names. When a set is named,
  /// the user's netmail is read and written in it and Xlat is not used; an
  /// unknown name is reported at load and leaves Charset null (Xlat applies).
  std::string CharsetName;
  const charset::FidoCharset* Charset = nullptr;  // not owned; a static table entry
  /// [User N] Files: the directory where attachments of incoming mail are
  /// saved; empty: they are listed but not saved.
  std::string Files;
  /// Files lies where the gateway or the node's software reads files (see
  /// FilesPlaceFault), with MIME on: the user's Internet mail is not taken in.
  bool FilesRefused = false;
  ImapKeys Imap;
  // The user's own SMTP keys as written; empty: the one of [General].
  std::string Smtp;
  std::string SmtpSecurity;
  std::string SmtpUser;
  std::string SmtpPassword;
  std::string SmtpPasswordCommand;
  std::string SmtpAuth;
  std::string SmtpSession;
};

/// The settings for `user`'s mail; nullptr: those of [General] alone.
SmtpSettings SmtpSettingsFor(const TUser* user);
/// The settings of [General] with another server ("host[:port]"), for callers
/// that name the server themselves.
SmtpSettings SmtpSettingsForServer(const std::string& server);

// Process-wide settings, empty until LoadConfig.
extern std::string GateAddressText;
extern FidoAddress GateAddress;
extern std::string NetmailPath;
extern std::string SmtpServer;
/// [General] SMTP Security, SMTP User, SMTP Password as written.
extern std::string SmtpSecurityText;
extern std::string SmtpUserName;
extern std::string SmtpPasswordText;
/// [General] SMTP Password Command and SMTP Auth as written.
extern std::string SmtpPasswordCommandText;
extern std::string SmtpAuthText;
/// [General] SMTP Session as written: PerMessage (or empty) or Shared.
extern std::string SmtpSessionText;
/// The name the gateway greets the SMTP server with (HELO); empty: the name of
/// this machine. Never holds blanks or control characters.
extern std::string HeloName;
extern std::string ReceiptFile;
extern std::string HelpFile;
/// [General] Inbound: the directory where the node's software puts the files
/// that arrive with netmail; empty when not set.
extern std::string InboundPath;
/// [General] TLS Verify: false only when set to "No"; then no certificate is
/// checked, and every connection that relies on it warns.
extern bool TlsVerify;
/// [General] TLS CA File: a PEM file of extra trust anchors; empty when not set.
extern std::string TlsCaFile;
/// [General] MIME=Yes: incoming mail is read by its MIME structure (text
/// parts decoded and converted, attachments saved or listed); otherwise the
/// whole body goes into the netmail line by line, as it always has.
extern bool MimeEnabled;
/// [General] Bounce=Yes: a netmail the SMTP server refuses for good (or that
/// keeps failing for RetryDays) is ended with a notice to its author and the
/// Sent attribute, and netmail from a sender who is no user gets one notice;
/// otherwise a failed netmail stays and is tried again on every run.
extern bool BounceEnabled;
/// [General] Retry Days: how long a netmail may keep failing for now before it
/// is ended as undeliverable (with Bounce=Yes); 5 when not set or not positive.
extern int32_t RetryDays;
inline constexpr int32_t kDefaultRetryDays = 5;
/// [General] Sysop: the name at the gateway's address that is told, once a day
/// per problem, when mail cannot go out because of the setup; empty: nobody.
extern std::string SysopName;
/// "KESTRO.LOG" at start; the log falls back to "Kestro.Log".
extern std::string LogFileName;
/// The run-wide netmail number: raised by the netmail scan, advanced by the writer.
extern int32_t MessageNumber;
/// The users in the order of their sections; position i is section "User i+1".
extern std::vector<std::unique_ptr<TUser>> UserList;

/// The configuration file, relative to the current directory.
extern const char* const kConfigFileName;

/// Reads [General], every [User N] and [XLT]. Does not return on a missing
/// required key: beeps, logs the error and ends the run with code 2 or 3.
void LoadConfig();
/// "None" (or empty), "STLS" or "TLS" in any letter case; Invalid for anything else.
PopSecurityMode ParsePopSecurity(const std::string& value);
/// "None" (or empty), "STARTTLS" or "TLS" in any letter case; Invalid otherwise.
ImapSecurityMode ParseImapSecurity(const std::string& value);
/// "Keep" (or empty), "Delete" or "Move <folder>" (the keyword in any letter
/// case); Invalid otherwise, a Move without a folder too.
ImapAfterMode ParseImapAfter(const std::string& value, std::string& moveTo);
/// For port 995 (TLS from the first byte) or 110 (a start in the clear) and a
/// `security` that does not fit it, what to set: "port 995 expects POP
/// Security=TLS". Empty for a fitting setting and for every other port.
std::string PopPortHint(int port, PopSecurityMode security);
/// The secret of `user`'s POP3 account for the run (POP Password, or what POP
/// Password Command prints), shared by every connection to that mailbox.
std::shared_ptr<AccountSecret> PopSecretFor(const TUser& user);
/// The ERROR line for a section that sets both `<protocol> Password` and
/// `<protocol> Password Command`; `section` is "User #2" or "[General]".
std::string BothSecretsError(const std::string& protocol, const std::string& section);
/// For the configuration check: the [General] settings as LoadConfig reads them,
/// but a missing key is left empty and nothing is logged or ended; the users
/// and the charset tables are not read.
void ReadConfigForCheck(const platform::IniFile& ini);
/// For the configuration check: every key of [User n] as LoadConfig reads it
/// (after ReadConfigForCheck: the address is parsed over the gateway's), the
/// required ones empty when missing. Nothing is logged.
std::unique_ptr<TUser> ReadUserForCheck(const platform::IniFile& ini, int n);
/// Writes the eight numeric keys of every user with Changed set. A failed write
/// throws platform::Failure("Unable to write to ...").
void SaveCounters();
/// The files the gateway itself keeps or reads, as configured: KESTRO.INI, the
/// log and its fallback, the charset tables, the help and receipt texts
/// (relative names count from the current directory; names not set are left
/// out). The work files and the run lock are all named KESTRO.*.
std::vector<std::string> OwnFileNames();
/// Back to the start-of-run state (tests; a run does this once by construction).
void ResetConfig();
