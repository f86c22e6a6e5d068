#include "app/Check.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "auth/Credentials.h"
#include "config/Config.h"
#include "config/ConfigCheck.h"
#include "imap/ImapClient.h"
#include "log/Logger.h"
#include "log/SentSecrets.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/IniFile.h"
#include "pop3/PopClient.h"
#include "smtp/SendMail.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kErrorPrefix = "ERROR: ";

// What the check has shown so far.
struct Tally {
  int Errors = 0;
  int Warnings = 0;

  void Show(const std::string& line) {
    if (line.rfind(kErrorPrefix, 0) == 0) ++Errors;
    if (line.rfind("WARNING: ", 0) == 0) ++Warnings;
    platform::Con().WriteLine(line);
  }
};

// How a connection that worked was protected, for its OK line.
std::string Protection(const std::string& mode, const std::string& protocol) {
  if (mode.empty()) return "no TLS";
  std::string text = mode + (protocol.empty() ? "" : " (" + protocol + ")");
  text += TlsVerify ? ", certificate verified" : ", certificate NOT verified (TLS Verify=No)";
  return text;
}

// The dialogue's own error lines, each as a problem of `subject`. The
// warnings it logs (TLS Verify) were reported with the configuration. The
// clients blank what they sent in the replies they log; `secrets` is blanked
// here once more, since the check shows every line on the console.
void ShowFailure(Tally& tally, const std::string& subject, const std::vector<std::string>& log,
                 const SentSecrets& secrets) {
  bool shown = false;
  for (const std::string& line : log) {
    if (line.rfind(kErrorPrefix, 0) != 0) continue;
    tally.Show(kErrorPrefix + subject + ": " + secrets.Blank(line.substr(7)));
    shown = true;
  }
  if (!shown) tally.Show(kErrorPrefix + subject + ": the check failed");
}

bool SameServer(const SmtpSettings& a, const SmtpSettings& b) {
  return a.Host == b.Host && SmtpPortFor(a) == SmtpPortFor(b) && a.Security == b.Security &&
         a.User == b.User && a.Password == b.Password && a.PasswordCommand == b.PasswordCommand &&
         a.Auth == b.Auth;
}

std::string SecurityName(SmtpSecurity security) {
  switch (security) {
    case SmtpSecurity::kStartTls:
      return "STARTTLS";
    case SmtpSecurity::kTls:
      return "TLS";
    case SmtpSecurity::kNone:
      break;
  }
  return "";
}

// The mechanism of an OAuth2 login, for the OK line.
std::string With(AuthMechanism mechanism) {
  return mechanism == AuthMechanism::Password
             ? ""
             : std::string(" with ") + AuthMechanismName(mechanism);
}

// What one server's check found: the server as the check reached it, and
// for a check that passed, how the connection went.
struct ServerCheck {
  bool Passed = false;
  std::string Subject;
  std::string Details;
};

// Runs `check` (a dialogue with one server) with its progress lines and log
// held back, then shows its OK line, or each of its errors.
template <typename Check>
void ReportServer(Tally& tally, const SentSecrets& secrets, Check check) {
  ServerCheck found;
  ScopedLogCapture log;
  {
    // The dialogue's progress lines would only clutter the report.
    platform::NullConsole quiet;
    platform::ScopedConsole silence(quiet);
    found = check();
  }
  if (found.Passed)
    tally.Show("OK: " + found.Subject + ": " + found.Details);
  else
    ShowFailure(tally, found.Subject, log.Lines, secrets);
}

void CheckSmtp(Tally& tally, const std::string& section, const SmtpSettings& settings) {
  SentSecrets secrets;
  secrets.Add(settings.Password);
  ReportServer(tally, secrets, [&] {
    SmtpCheckResult result;
    const bool passed = CheckSmtpServer(settings, result);
    return ServerCheck{
        passed, "[" + section + "] SMTP " + HostAndPort(settings.Host, result.Port),
        Protection(SecurityName(settings.Security), result.TlsProtocol) + ", " +
            (result.LoggedIn ? "logged in as " + settings.User + With(settings.Auth) : "no login")};
  });
}

void CheckPop(Tally& tally, const std::string& section, TUser& user) {
  SentSecrets secrets;
  secrets.Add(user.PopPassword);
  ReportServer(tally, secrets, [&] {
    PopCheckResult result;
    const bool passed = CheckPopServer(user, result);
    const std::string mode = user.PopSecurity == PopSecurityMode::Tls    ? "TLS"
                             : user.PopSecurity == PopSecurityMode::Stls ? "STLS"
                                                                         : "";
    return ServerCheck{passed, "[" + section + "] POP " + HostAndPort(result.Host, result.Port),
                       Protection(mode, result.TlsProtocol) + ", logged in as " +
                           user.Pop.substr(0, user.Pop.rfind('@')) + With(user.PopAuth)};
  });
}

void CheckImap(Tally& tally, const std::string& section, TUser& user) {
  SentSecrets secrets;
  secrets.Add(user.Imap.Password);
  ReportServer(tally, secrets, [&] {
    ImapCheckResult result;
    const bool passed = CheckImapServer(user, result);
    const ImapKeys& keys = user.Imap;
    const std::string mode = keys.Security == ImapSecurityMode::Tls        ? "TLS"
                             : keys.Security == ImapSecurityMode::StartTls ? "STARTTLS"
                                                                           : "";
    std::string folders = keys.Folder;
    if (keys.After == ImapAfterMode::Move) folders += " and " + keys.MoveTo;
    // An unknown IMAP Auth was reported already, and nothing was checked.
    AuthMechanism mechanism = AuthMechanism::Password;
    ParseAuthMechanism(Trim(keys.Auth), mechanism);
    return ServerCheck{passed, "[" + section + "] IMAP " + HostAndPort(result.Host, result.Port),
                       Protection(mode, result.TlsProtocol) + ", logged in as " +
                           keys.Account.substr(0, keys.Account.rfind('@')) + With(mechanism) +
                           ", " + folders + " found"};
  });
}

// Whether PollImapUser would poll this user: the configuration check has
// reported every reason why not.
bool ImapPolled(const TUser& user) {
  const ImapKeys& keys = user.Imap;
  if (keys.Account.empty() || !user.Pop.empty()) return false;
  if (keys.Security == ImapSecurityMode::Invalid || keys.After == ImapAfterMode::Invalid)
    return false;
  if (keys.Password.empty() == keys.PasswordCommand.empty()) return false;
  AuthMechanism mechanism = AuthMechanism::Password;
  if (!ParseAuthMechanism(Trim(keys.Auth), mechanism)) return false;
  const size_t at = keys.Account.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  std::string host;
  int port = 0;
  if (!SplitHostPort(keys.Account.substr(at + 1), host, port)) return false;
  return keys.Security != ImapSecurityMode::None || IsLoopbackName(host);
}

// Whether PollUser would poll this user: the configuration check has reported
// every reason why not.
bool Polled(const TUser& user) {
  if (user.Pop.empty() || (user.PopPassword.empty() && user.PopPasswordCommand.empty()))
    return false;
  if (user.PopSecurity == PopSecurityMode::Invalid || user.PopAuthInvalid || user.PopSecretConflict)
    return false;
  const size_t at = user.Pop.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  std::string host;
  int port = 0;
  return SplitPopServer(user.Pop.substr(at + 1), 110, host, port);
}

}  // namespace

int RunCheck() {
  // Nothing the check does may reach KESTRO.LOG: every line a lower layer
  // would log is held here, and shown, if at all, in the check's own words.
  ScopedLogCapture quietLog;
  Tally tally;
  const int32_t missing = platform::ReadableFileError(kConfigFileName);
  if (missing != 0) {
    tally.Show(std::string(kErrorPrefix) + kConfigFileName + ": cannot be read (" +
               platform::ErrorText(missing) + ")");
  }
  const platform::IniFile ini(kConfigFileName);
  ResetConfig();
  ReadConfigForCheck(ini);
  for (const std::string& line : CheckConfigFile(ini)) tally.Show(line);

  std::vector<std::pair<int, std::unique_ptr<TUser>>> users;
  const int32_t count = ini.ReadInteger("General", "Users", 0);
  for (const std::string& name : ini.SectionNames()) {
    const int64_t n = UserSectionNumber(name);
    if (n >= 1 && n <= count) {
      users.emplace_back(static_cast<int>(n), ReadUserForCheck(ini, static_cast<int>(n)));
    }
  }
  std::sort(users.begin(), users.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Each distinct way out once: the general one, then the users' own.
  std::vector<SmtpSettings> checked;
  auto checkOnce = [&](const std::string& section, const SmtpSettings& settings) {
    if (!settings.Problem.empty()) return;  // reported with the configuration
    for (const SmtpSettings& done : checked) {
      if (SameServer(done, settings)) return;
    }
    checked.push_back(settings);
    CheckSmtp(tally, section, settings);
  };
  if (!SmtpServer.empty()) checkOnce("General", SmtpSettingsFor(nullptr));
  for (const auto& [n, user] : users) {
    if (user->Smtp.empty() && user->SmtpSecurity.empty() && user->SmtpUser.empty() &&
        user->SmtpPassword.empty() && user->SmtpPasswordCommand.empty() && user->SmtpAuth.empty()) {
      continue;
    }
    checkOnce("User " + NumToStr(n), SmtpSettingsFor(user.get()));
  }
  for (const auto& [n, user] : users) {
    if (Polled(*user) && user->Imap.Account.empty()) CheckPop(tally, "User " + NumToStr(n), *user);
    if (ImapPolled(*user)) CheckImap(tally, "User " + NumToStr(n), *user);
  }

  const int problems = tally.Errors + tally.Warnings;
  if (problems == 0) {
    platform::Con().WriteLine("CHECK: no problems found");
  } else {
    platform::Con().WriteLine(
        "CHECK: " + NumToStr(problems) +
        (problems == 1 ? " problem found (" : " problems found (") + NumToStr(tally.Errors) +
        (tally.Errors == 1 ? " error, " : " errors, ") + NumToStr(tally.Warnings) +
        (tally.Warnings == 1 ? " warning)" : " warnings)"));
  }
  return tally.Errors > 0 ? kExitCheckFailed : 0;
}
