#pragma once
// How the gateway proves who it is to a mail server: a password from
// KESTRO.INI or printed by a command, sent as a password or as an OAuth2
// bearer token. SMTP, POP3 and IMAP all take their secret and their SASL
// answers from here, so that the three speak the same way.

#include <memory>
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

/// The base64 initial response of `mechanism` (XOAUTH2 or OAUTHBEARER) for
/// `login` with `token`, as it goes on the AUTH (AUTHENTICATE) line.
std::string SaslOAuthResponse(AuthMechanism mechanism, std::string_view login,
                              std::string_view host, int port, std::string_view token);

/// The secret of one account for one run: the `... Password` key as written,
/// or the first line a `... Password Command` prints. The command runs at most
/// once per run (the first Get) plus once for a Renew, never more; a command
/// that failed is not run again by Get. Its output is a secret and shows in no
/// log or console line.
class AccountSecret {
 public:
  /// `keyName` names the command's key in error lines ("SMTP Password Command");
  /// `owner` the section it was read from ("User #2"), empty when unknown.
  AccountSecret(std::string password, std::string command, std::string keyName,
                std::string owner = "");

  /// The secret, running the command on the first call. False with `error`
  /// set to the line to log ("ERROR: `SMTP Password Command' of User #2
  /// failed (exit status 1), the mail stays") when the command failed, timed
  /// out or printed nothing.
  bool Get(std::string& secret, std::string& error);
  /// After an OAuth2 refusal: runs the command once more (token helpers renew
  /// on demand). False when there is no command, the one renewal of the run
  /// was already spent, or the command failed again.
  bool Renew(std::string& secret, std::string& error);
  /// True when the secret comes from a command.
  bool FromCommand() const { return !command_.empty(); }
  /// How often the command ran (tests, and the once-per-run promise).
  int Runs() const { return runs_; }

 private:
  bool Run(std::string& secret, std::string& error);

  std::string password_;
  std::string command_;
  std::string keyName_;
  std::string owner_;
  std::string cached_;
  std::string failure_;  // the error line of a failed run, repeated by Get
  bool fetched_ = false;
  bool renewed_ = false;
  int runs_ = 0;
};

/// The secret of `account` for the whole run, shared by every connection to
/// it: the first call makes it, later ones with the same account text return
/// the same object. `account` names protocol, login, server and command
/// ("SMTP alice@mail.example.org:587 token-helper alice"), so that two users
/// of one mailbox run their command once.
std::shared_ptr<AccountSecret> RunAccountSecret(const std::string& account,
                                                const std::string& password,
                                                const std::string& command,
                                                const std::string& keyName,
                                                const std::string& owner);
/// Forgets every account's secret (tests; a run starts with none).
void ForgetAccountSecrets();
