#pragma once
// How the gateway proves who it is to a mail server: a password from
// KESTRO.INI or printed by a command, sent as a password or as an OAuth2
// bearer token. SMTP, POP3 and IMAP all take their secret and their SASL
// answers from here, so that the three speak the same way.

#include <string>
#include <string_view>

/// [User N] SMTP Auth, POP Auth, IMAP Auth.
enum class AuthMechanism {
  Password,     // the protocol's own password login (the default)
  XOAuth2,      // SASL XOAUTH2 with an access token
  OAuthBearer,  // SASL OAUTHBEARER (RFC 7628) with an access token
};

/// "Password" (or empty), "XOAUTH2" or "OAUTHBEARER" in any letter case; false
/// for anything else, `mechanism` then untouched.
bool ParseAuthMechanism(std::string_view text, AuthMechanism& mechanism);
/// The SASL name: "XOAUTH2", "OAUTHBEARER"; empty for Password.
const char* AuthMechanismName(AuthMechanism mechanism);

/// The initial client response of XOAUTH2, before base64:
/// "user=<login>\x01auth=Bearer <token>\x01\x01".
std::string XOAuth2Response(std::string_view login, std::string_view token);
/// The initial client response of OAUTHBEARER (RFC 7628), before base64:
/// "n,a=<login>,\x01host=<host>\x01port=<port>\x01auth=Bearer <token>\x01\x01".
/// A "," or "=" in the login is escaped as "=2C" and "=3D".
std::string OAuthBearerResponse(std::string_view login, std::string_view host, int port,
                                std::string_view token);

/// The secret of one account for one run: the `... Password` key as written,
/// or the first line a `... Password Command` prints. The command runs at most
/// once per Get (the first) plus once per Renew, never more; its output is a
/// secret and shows in no log or console line.
class AccountSecret {
 public:
  /// `keyName` names the command's key in error lines ("SMTP Password Command").
  AccountSecret(std::string password, std::string command, std::string keyName);

  /// The secret, running the command on the first call. False with `error`
  /// set to the line to log ("... failed ...") when the command failed, timed
  /// out or printed nothing.
  bool Get(std::string& secret, std::string& error);
  /// After an OAuth2 refusal: runs the command once more (token helpers renew
  /// on demand). False when there is no command or it failed again.
  bool Renew(std::string& secret, std::string& error);
  /// True when the secret comes from a command.
  bool FromCommand() const { return !command_.empty(); }

 private:
  std::string password_;
  std::string command_;
  std::string keyName_;
  std::string cached_;
  bool fetched_ = false;
};
