#pragma once
// Where and how mail goes out by SMTP: the resolved settings of one user,
// apart from the configuration's globals.

#include <memory>
#include <string>

#include "auth/Credentials.h"

/// How the SMTP connection is protected.
enum class SmtpSecurity {
  kNone,      // clear text, the plain HELO dialogue
  kStartTls,  // EHLO, STARTTLS, then EHLO again under TLS; never falls back
  kTls,       // TLS from the first byte
};

/// Where and how one user's mail goes out, [General] with the user's
/// overrides applied.
struct SmtpSettings {
  std::string Host;  // a name or an address, IPv6 without brackets
  int Port = 0;      // 0: the default (25, or 465 for TLS)
  SmtpSecurity Security = SmtpSecurity::kNone;
  std::string User;  // empty: no AUTH
  std::string Password;
  /// SMTP Password Command as written; it replaces Password.
  std::string PasswordCommand;
  /// SMTP Auth: the password login, or an OAuth2 mechanism with a token.
  AuthMechanism Auth = AuthMechanism::Password;
  /// Where the secret comes from: Password as written, or the command, run
  /// once for every connection of the run to this account. Null without a
  /// login.
  std::shared_ptr<AccountSecret> Secret;
  bool Verify = true;
  std::string CaFile;
  /// SMTP Session=Shared: the messages of a run share one connection.
  bool SharedSession = false;
  /// Why these settings cannot be used (a value the gateway does not know);
  /// empty when they can. Never holds the password.
  std::string Problem;
};

/// Splits "host", "host:port", "[IPv6]" or "[IPv6]:port" (an unbracketed text
/// with more than one colon is an IPv6 address without a port). Port 0 when
/// none is given. False for an unclosed bracket or a port outside 1-65535.
bool ParseSmtpServer(const std::string& text, std::string& host, int& port);
/// "None" (or empty), "STARTTLS" or "TLS" in any letter case; false for
/// anything else, `security` then untouched.
bool ParseSmtpSecurity(const std::string& text, SmtpSecurity& security);
/// "PerMessage" (or empty) or "Shared" in any letter case; false for anything
/// else, `shared` then untouched.
bool ParseSmtpSession(const std::string& text, bool& shared);
/// For a port whose way of starting TLS is fixed (465: TLS from the first
/// byte, RFC 8314; 587 and 25: a start in the clear) and a `security` that
/// does not fit it, what to set: "port 465 expects SMTP Security=TLS". Empty
/// for a fitting setting and for every other port.
std::string SmtpPortHint(int port, SmtpSecurity security);
