/*
 * Checks a loaded KESTRO.INI and returns the findings as ERROR and WARNING lines, each naming its
 * section and, where one is concerned, its key. CheckConfigFile hands the file to a one-shot
 * Checker, which collects lines from the charset tables, [General], the users and finally the
 * section and key names. Settings come from two places: the process-wide variables and the TUser
 * that ReadUserForCheck builds hold the values as a run sees them, while Read fetches the raw text
 * where a default or a parsed value would hide what was written. ReadConfigForCheck must have
 * filled those variables from the same file beforehand, because nothing here calls it. The stages
 * depend on each other through the table list and the numbers kept in the Checker, so their order
 * matters.
 */
#include "config/ConfigCheck.h"

#include <algorithm>
#include <cerrno>

#include "auth/Credentials.h"
#include "charset/Charset.h"
#include "config/Config.h"
#include "config/FilesPlace.h"
#include "config/Xlt.h"
#include "fido/FidoAddress.h"
#include "platform/FileApi.h"
#include "platform/IniFile.h"
#include "platform/Platform.h"
#include "pop3/PopClient.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kGeneral = "General";
constexpr const char* kXlt = "XLT";

// More [User N] sections missing than this are reported in one line.
constexpr int64_t kMissingListedOneByOne = 5;
// [XLT] entries looked at, however large Count is.
constexpr int32_t kMaxTableEntries = 10000;

// CheckSections reports a key of [General] that is not in this list as a likely typo, so a key
// newly read by a run has to be added here too.
const std::vector<std::string> kGeneralKeys = {
    "Address", "NetmailPath", "SMTP", "HELO", "SMTP Security", "SMTP User", "SMTP Password", "RRQ",
    "Help", "Users", "Inbound", "TLS Verify", "TLS CA File", "MIME", "Bounce", "Retry Days",
    "Sysop", "SMTP Session",
    // Where the secret comes from and how it is sent.
    "SMTP Password Command", "SMTP Auth"};
// CheckSections joins this list with kImapKeys before it looks for unknown keys in a [User N]
// section. A new user key belongs in one of the two, or a correct file draws a typo warning.
const std::vector<std::string> kUserKeys = {
    "Name", "Address", "eMail", "Home", "POP", "POP Password", "POP Security", "POP UIDL",
    "POP Lastread", "Decode", "Encode", "Bytes In", "Bytes Out", "Msgs In", "Msgs Out", "Full Info",
    "Xlat", "SMTP", "SMTP Security", "SMTP User", "SMTP Password", "Charset", "Files",
    "SMTP Session",
    // Where the secrets come from and how they are sent.
    "SMTP Password Command", "SMTP Auth", "POP Password Command", "POP Auth"};
// The keys of a user's IMAP mailbox.
const std::vector<std::string> kImapKeys = {"IMAP",      "IMAP Password", "IMAP Password Command",
                                            "IMAP Auth", "IMAP Security", "IMAP Folder",
                                            "IMAP After"};
// CheckUser tests the raw text of these keys, since the integer in TUser cannot tell a written 0
// from text that was no number. They are in kUserKeys as well, which is what keeps them from being
// reported as unknown.
const std::vector<std::string> kUserNumberKeys = {"POP Lastread", "Decode",    "Encode",
                                                  "Bytes In",     "Bytes Out", "Msgs In",
                                                  "Msgs Out",     "Full Info"};

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& known) { return SameText(known, name); });
}

// The number N of a section or key name "<prefix> N" (prefix in any case, N in
// decimal without leading zeros, as the run writes it); 0 when it is none.
int64_t NumberAfter(const std::string& name, const std::string& prefix) {
  // The length test comes first because it guarantees a character at the blank's position and at
  // least one after it. With the prefix "User", "User 12" passes and leaves "12", while "User "
  // has five characters, not more than 4 + 1, and gives 0.
  if (name.size() <= prefix.size() + 1 || !SameText(name.substr(0, prefix.size()), prefix) ||
      name[prefix.size()] != ' ') {
    return 0;
  }
  const std::string digits = name.substr(prefix.size() + 1);
  // At most ten digits reach stoll, so the largest value is 9999999999, which fits int64_t but not
  // int32_t; that is why the number stays 64 bits wide until it has been compared with Users.
  // "User 0" and "User 07" both give 0 through the leading zero test.
  if (!IsDigits(digits) || digits[0] == '0' || digits.size() > 10) return 0;
  return std::stoll(digits);
}

// A name a mail server can take for this machine's: dotted, and not the
// placeholder domain a system without one gives itself.
bool IsFullyQualified(const std::string& name) {
  const size_t dot = name.find('.');
  // An empty name has no dot and returns here, before back() is called on it. "gate", ".gate" and
  // "gate." are all refused.
  if (dot == std::string::npos || dot == 0 || name.back() == '.') return false;
  const std::string placeholder = ".localdomain";
  // The size comparison keeps the subtraction in substr from wrapping around for names shorter
  // than the placeholder. "gate.localdomain" is refused, "gate.example.org" accepted.
  return !(name.size() > placeholder.size() &&
           SameText(name.substr(name.size() - placeholder.size()), placeholder));
}

// The longest name a netmail header holds.
constexpr size_t kMaxSysopName = 35;

// A name of printable characters (blanks allowed inside, 8-bit bytes too).
bool IsPrintableName(const std::string& name) {
  // Without the cast, 8-bit bytes would be negative where char is signed, and a name in a national
  // character set would count as control characters. An empty name passes, so the caller tests for
  // that itself.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// A FidoNet address the parser took only in part: bytes other than digits and
// the delimiters before the domain are read as ends of numbers.
bool HasStrayCharacters(const std::string& text) {
  // Without an at sign, find gives npos and substr takes the whole text. In "2:5020/1.5@fidonet"
  // just "2:5020/1.5" is looked at, so letters in the domain are no fault, while a letter or a
  // blank before it is.
  const std::string address = text.substr(0, text.find('@'));
  return address.find_first_not_of("0123456789:/.") != std::string::npos;
}

// Good for one Run per object: the lines, the section numbers and the home directories are
// appended to and never reset. The IniFile is held by reference and must outlive the Checker; the
// machine name is copied.
class Checker {
 public:
  Checker(const platform::IniFile& ini, const std::string& machineName)
      : ini_(ini), machineName_(machineName) {}

  std::vector<std::string> Run() {
    // The tables are loaded first because CheckUser looks up each user's Xlat among them, but
    // their lines are held back and appended after those of the users. CheckSections comes last
    // since it compares names with users_ and tables_, which the earlier steps set.
    std::vector<std::string> tableLines = CheckTables();
    CheckGeneral();
    CheckUsers();
    lines_.insert(lines_.end(), tableLines.begin(), tableLines.end());
    CheckSections();
    return lines_;
  }

 private:
  // An empty key means the finding concerns the section as a whole. The results look like "ERROR:
  // [User 2] POP: ..." and "WARNING: [User 9]: ...".
  void Report(bool error, const std::string& section, const std::string& key,
              const std::string& text) {
    std::string line = error ? "ERROR: [" : "WARNING: [";
    line += section + "]";
    if (!key.empty()) line += " " + key;
    lines_.push_back(line + ": " + text);
  }
  void Error(const std::string& section, const std::string& key, const std::string& text) {
    Report(true, section, key, text);
  }
  void Warning(const std::string& section, const std::string& key, const std::string& text) {
    Report(false, section, key, text);
  }

  // A missing key and a key with an empty value both come back as "", so the checks treat the two
  // alike.
  std::string Read(const std::string& section, const std::string& key) const {
    return ini_.ReadString(section, key, "");
  }

  // True when the key has a value; a missing or empty one is an error.
  bool Required(const std::string& section, const std::string& key) {
    if (!Read(section, key).empty()) return true;
    Error(section, key, "the key is missing or empty, a run ends here");
    return false;
  }

  // A directory the gateway writes to, as the run names it.
  void Directory(const std::string& section, const std::string& key, const std::string& path) {
    // The test is made on the path with its trailing separator, whereas the messages show the path
    // as it was configured.
    const int32_t error = platform::WritableDirectoryError(platform::WithTrailingSeparator(path));
    if (error == 0) return;
    if (error == ENOENT) {
      Error(section, key, "the directory " + path + " does not exist");
    } else if (error == ENOTDIR) {
      Error(section, key, path + " is not a directory");
    } else {
      Error(section, key,
            "the directory " + path + " cannot be written to (" + platform::ErrorText(error) + ")");
    }
  }

  // A file the gateway reads; `error` is ReadableFileError's result.
  void UnreadableFile(const std::string& section, const std::string& key, const std::string& path,
                      int32_t error) {
    if (error == ENOENT) {
      Error(section, key, "the file " + path + " does not exist");
    } else if (error == EISDIR) {
      Error(section, key, path + " is a directory, not a file");
    } else if (error == EINVAL) {
      Error(section, key, path + " is not a regular file");
    } else {
      Error(section, key,
            "the file " + path + " cannot be read (" + platform::ErrorText(error) + ")");
    }
  }

  // The error code is passed on to UnreadableFile rather than handled here, because CheckTables
  // needs the same wording but must also know that the file failed, to skip the entry.
  void ReadableFile(const std::string& section, const std::string& key, const std::string& path) {
    const int32_t error = platform::ReadableFileError(path);
    if (error != 0) UnreadableFile(section, key, path, error);
  }

  void SmtpServerValue(const std::string& section, const std::string& value) {
    std::string host;
    int port = 0;
    if (!ParseSmtpServer(value, host, port)) {
      Error(section, "SMTP",
            value + " is no host, host:port, [IPv6 address] or [IPv6 address]:port");
    }
  }

  void SmtpSecurityValue(const std::string& section, const std::string& value) {
    SmtpSecurity security = SmtpSecurity::kNone;
    if (!ParseSmtpSecurity(value, security)) {
      Error(section, "SMTP Security",
            value + " is not None, STARTTLS or TLS, no mail goes out through this server");
    }
  }

  void SmtpSessionValue(const std::string& section) {
    const std::string value = Read(section, "SMTP Session");
    bool shared = false;
    if (!ParseSmtpSession(value, shared)) {
      Error(section, "SMTP Session",
            value + " is not PerMessage or Shared, no mail goes out through this server");
    }
  }

  // A protection that does not fit the port of the server: STARTTLS on 465
  // waits for a greeting that never comes, TLS on 587 sends its handshake to a
  // server that greets in the clear.
  void SmtpPortFits(const std::string& section, const std::string& server,
                    const std::string& securityText) {
    // The host and port are parsed again here because SmtpServerValue keeps neither. For a user,
    // the server or the protection may be the one of [General], so the pair tested is the one that
    // user's mail really gets.
    std::string host;
    int port = 0;
    SmtpSecurity security = SmtpSecurity::kNone;
    // A value that does not parse has been reported.
    if (!ParseSmtpServer(server, host, port) || !ParseSmtpSecurity(securityText, security)) return;
    const std::string hint = SmtpPortHint(port, security);
    if (hint.empty()) return;
    // An unset key is shown as "None", the protection it stands for, so the warning still names
    // what clashes with the port.
    const std::string shown = Trim(securityText).empty() ? "None" : Trim(securityText);
    Warning(section, "SMTP Security", shown + " on " + HostAndPort(host, port) + ", but " + hint);
  }

  // SMTP User and SMTP Password of one section: one without the other is
  // hardly meant.
  void SmtpLogin(const std::string& section) {
    const bool user = !Read(section, "SMTP User").empty();
    const bool written = !Read(section, "SMTP Password").empty();
    const bool command = !Read(section, "SMTP Password Command").empty();
    // Either source counts as a password for the two warnings at the end; having both is an error
    // of its own, and the remaining tests still run after it.
    const bool password = written || command;
    if (written && command) {
      Error(section, "SMTP Password Command",
            "set together with SMTP Password, the mail sent with this login stays until one of "
            "them is removed");
    }
    const std::string auth = Read(section, "SMTP Auth");
    AuthMechanism mechanism = AuthMechanism::Password;
    if (!ParseAuthMechanism(Trim(auth), mechanism)) {
      Error(section, "SMTP Auth",
            auth +
                " is not Password, XOAUTH2 or OAUTHBEARER, no mail goes out through this "
                "server");
    } else if (mechanism != AuthMechanism::Password && !user && SmtpUserName.empty()) {
      // The token goes with a login name; without one no AUTH is sent at all.
      Error(section, "SMTP Auth",
            auth + " needs the login in SMTP User, no mail goes out through this server");
    }
    if (user && !password) {
      Warning(section, "SMTP Password", "empty while SMTP User is set, the login has no password");
    } else if (password && !user) {
      Warning(section, "SMTP User", "empty while SMTP Password is set, the password is never used");
    }
  }

  // Besides reporting, this sets users_, which CheckUsers and CheckSections rely on. Keys that a
  // run cannot do without go through Required, and their value is examined only when there is one;
  // optional files and directories are tested only when set.
  void CheckGeneral() {
    if (Required(kGeneral, "Address")) {
      FidoAddress address;
      if (!ParseFidoAddress(GateAddressText, address)) {
        Error(kGeneral, "Address", GateAddressText + " is no FidoNet address (zone:net/node)");
      } else if (HasStrayCharacters(GateAddressText)) {
        Warning(kGeneral, "Address",
                GateAddressText +
                    " holds characters that belong to no FidoNet address, it reads as " +
                    FormatFidoAddress(address.Zone, address.Net, address.Node, address.Point));
      }
    }
    if (Required(kGeneral, "NetmailPath")) Directory(kGeneral, "NetmailPath", NetmailPath);
    if (Required(kGeneral, "SMTP")) SmtpServerValue(kGeneral, SmtpServer);
    SmtpSecurityValue(kGeneral, SmtpSecurityText);
    SmtpPortFits(kGeneral, SmtpServer, SmtpSecurityText);
    SmtpLogin(kGeneral);
    SmtpSessionValue(kGeneral);
    // The raw key is read because HeloName never holds blanks or control characters, so a refused
    // value could not be seen there. The machine's name is judged by GreetingName only when the
    // key is empty.
    const std::string helo = Read(kGeneral, "HELO");
    if (!helo.empty() && !IsPrintableWord(helo)) {
      Warning(kGeneral, "HELO",
              "holds a blank, a control or a non-ASCII character, the name of this machine is "
              "used instead");
    } else if (helo.empty()) {
      GreetingName();
    }
    if (!ReceiptFile.empty()) ReadableFile(kGeneral, "RRQ", ReceiptFile);
    if (!HelpFile.empty()) ReadableFile(kGeneral, "Help", HelpFile);
    if (!InboundPath.empty()) Directory(kGeneral, "Inbound", InboundPath);
    // Verification is switched off by "No" alone, so a misspelt value leaves the certificates
    // checked and deserves no more than a warning.
    const std::string verify = Read(kGeneral, "TLS Verify");
    if (SameText(verify, "No")) {
      Warning(kGeneral, "TLS Verify",
              "No, the certificates of the servers are not checked, so their identity is not "
              "proven");
    } else if (!verify.empty() && !SameText(verify, "Yes")) {
      Warning(kGeneral, "TLS Verify", verify + " is neither Yes nor No, certificates are checked");
    }
    if (!TlsCaFile.empty()) ReadableFile(kGeneral, "TLS CA File", TlsCaFile);
    CheckDeliveryStatus();

    const std::string users = Read(kGeneral, "Users");
    int32_t count = 0;
    if (users.empty()) {
      Error(kGeneral, "Users", "the key is missing or empty, a run ends here");
    } else if (!platform::IniFile::ParseInteger(users, count)) {
      Error(kGeneral, "Users", users + " is no number, a run ends here");
    } else if (count == 0) {
      Error(kGeneral, "Users", "0, a run ends here");
    } else if (count < 0) {
      Warning(kGeneral, "Users", users + ", no user is served");
    }
    // A negative count becomes 0, so no user is checked and every numbered [User N] section is
    // later reported as beyond Users. With Users=-1, for example, [User 1] is said to lie beyond
    // 0.
    users_ = std::max(count, 0);
  }

  // Without HELO the gateway greets with this machine's name, which is also
  // the right side of its Message-IDs. Servers that check the greeting refuse
  // a bare host name, and spam filters count it against every message.
  void GreetingName() {
    const std::string fix = "; set HELO to the gateway's fully qualified domain name";
    if (!IsPrintableWord(machineName_)) {
      Warning(kGeneral, "HELO", "empty, and this machine has no name to greet servers with" + fix);
    } else if (!IsFullyQualified(machineName_)) {
      Warning(kGeneral, "HELO",
              "empty, and this machine's name " + machineName_ +
                  " is not fully qualified: servers are greeted with EHLO " + machineName_ +
                  " and Message-IDs end in @" + machineName_ + fix);
    }
  }

  // Bounce, Retry Days and Sysop: what happens to mail that cannot go out.
  void CheckDeliveryStatus() {
    const std::string bounce = Read(kGeneral, "Bounce");
    if (!bounce.empty() && !SameText(bounce, "Yes") && !SameText(bounce, "No")) {
      Warning(kGeneral, "Bounce", bounce + " is neither Yes nor No, it counts as No");
    }
    const std::string days = Read(kGeneral, "Retry Days");
    int32_t count = 0;
    // The range test runs only after the text has parsed. "Retry Days=0" is a number but not a
    // positive one, so the warning says that 5 are used; a good value such as 3 is then warned
    // about only if Bounce is off.
    if (!days.empty() && (!platform::IniFile::ParseInteger(days, count) || count <= 0)) {
      Warning(
          kGeneral, "Retry Days",
          days + " is no positive number of days, " + NumToStr(kDefaultRetryDays) + " are used");
    } else if (!days.empty() && !BounceEnabled) {
      Warning(kGeneral, "Retry Days", "set while Bounce is not Yes, it is not used");
    }
    const std::string sysop = Read(kGeneral, "Sysop");
    // The notices go to this name at the gateway's own address; the name must
    // fit the header's field and must not send them out through the gateway.
    if (!sysop.empty() && (sysop.find('@') != std::string::npos || SameText(sysop, "UUCP") ||
                           sysop.size() > kMaxSysopName || !IsPrintableName(sysop))) {
      Error(kGeneral, "Sysop",
            "is no FidoNet name (at most " + NumToStr(kMaxSysopName) +
                " characters, no at sign, not UUCP), no notice reaches the sysop");
    }
  }

  bool SectionExists(int64_t n) const {
    return std::find(present_.begin(), present_.end(), n) != present_.end();
  }

  void CheckUsers() {
    // Two passes are needed: the home directories of all present users must be known before the
    // first user is checked, because FilesPlace compares one user's Files with the homes of
    // everyone, those with higher numbers included.
    for (const std::string& name : ini_.SectionNames()) {
      const int64_t n = NumberAfter(name, "User");
      // Zero means the name is no user section, and numbers above Users are left to CheckSections.
      // What is kept fits an int, since users_ came from an int32_t, so the casts further down
      // lose nothing.
      if (n >= 1 && n <= users_) present_.push_back(n);
    }
    // The sections come in whatever order the file has them; sorting makes back() the highest
    // present number, which the end of the checking loop depends on.
    std::sort(present_.begin(), present_.end());
    for (int64_t n : present_) {
      homes_.push_back({n, ReadUserForCheck(ini_, static_cast<int>(n))->Home});
    }
    // Counts the gaps by subtraction, so it relies on SectionNames giving each section once. With
    // Users=10 and only [User 1] to [User 3] present, 7 are missing, more than 5, and a single
    // line reports them; with Users=5 the 2 missing ones get a line each.
    const int64_t missing = users_ - static_cast<int64_t>(present_.size());
    if (missing > kMissingListedOneByOne) {
      Error(kGeneral, "Users",
            NumToStr(users_) + ", but " + NumToStr(missing) +
                " of the sections [User 1] to [User " + NumToStr(users_) + "] are missing");
    }
    for (int64_t n = 1; n <= users_; ++n) {
      if (SectionExists(n)) {
        CheckUser(static_cast<int>(n));
      } else if (missing <= kMissingListedOneByOne) {
        Error("User " + NumToStr(n), "",
              "the section is missing (Users is " + NumToStr(users_) + "), a run ends here");
      }
      // Past the last present section, only missing ones are left.
      if (missing > kMissingListedOneByOne && (present_.empty() || n >= present_.back())) break;
    }
  }

  void CheckUser(int n) {
    const std::string section = "User " + NumToStr(n);
    const std::unique_ptr<TUser> user = ReadUserForCheck(ini_, n);
    Required(section, "Name");
    if (Required(section, "Address")) {
      // Starts from the gateway's address because a user's address is parsed over it, as in a run;
      // the address shown in the warning is therefore the complete one the user ends up with.
      FidoAddress address = GateAddress;
      if (!ParseFidoAddress(user->Address, address)) {
        Error(section, "Address", user->Address + " is no FidoNet address (zone:net/node.point)");
      } else if (HasStrayCharacters(user->Address)) {
        Warning(section, "Address",
                user->Address +
                    " holds characters that belong to no FidoNet address, it reads as " +
                    FormatFidoAddress(address.Zone, address.Net, address.Node, address.Point));
      }
    }
    if (Required(section, "eMail")) {
      const size_t at = user->EMail.find('@');
      // Refuses text without an at sign, with nothing before it ("@domain") or with nothing after
      // it ("name@"), and anything that is not one printable word.
      if (at == std::string::npos || at == 0 || at + 1 == user->EMail.size() ||
          !IsPrintableWord(user->EMail)) {
        Error(section, "eMail", user->EMail + " is no Internet address (name@domain)");
      }
    }
    if (!user->Home.empty()) Directory(section, "Home", user->Home);
    const std::string files = Read(section, "Files");
    if (!files.empty()) {
      Directory(section, "Files", files);
      FilesPlace(section, files);
    }
    // A run goes on with Xlat, but the sysop meant the text to be converted.
    const std::string charsetName = Read(section, "Charset");
    if (!charsetName.empty() && !charset::FindFidoCharset(charsetName)) {
      Error(section, "Charset",
            charsetName + " is no FidoNet character set identifier (CP866, LATIN-1, UTF-8...)");
    }
    CheckPop(section, *user);
    CheckImap(section, *user);
    for (const std::string& key : kUserNumberKeys) {
      const std::string value = Read(section, key);
      int32_t number = 0;
      if (!value.empty() && !platform::IniFile::ParseInteger(value, number)) {
        Warning(section, key, value + " is no number, it reads as 0");
      }
    }
    // The lookup works on the tables CheckTables has just loaded, so a table whose file failed
    // there leads to this warning too, for each user who names it.
    if (!user->Xlat.empty() && FindTable(user->Xlat, false) == nullptr) {
      Warning(section, "Xlat",
              "no table " + user->Xlat + " in [XLT], the mail of this user is not translated");
    }
    if (!user->Smtp.empty()) SmtpServerValue(section, user->Smtp);
    if (!user->SmtpSecurity.empty()) SmtpSecurityValue(section, user->SmtpSecurity);
    // The pair is tested as soon as the user sets either half, with the other half taken from
    // [General]. When neither is set, the pair is the one CheckGeneral has already tested, and
    // repeating it for each user would add nothing.
    if (!user->Smtp.empty() || !user->SmtpSecurity.empty()) {
      SmtpPortFits(section, user->Smtp.empty() ? SmtpServer : user->Smtp,
                   user->SmtpSecurity.empty() ? SmtpSecurityText : user->SmtpSecurity);
    }
    SmtpLogin(section);
    SmtpSessionValue(section);
    SharedLogin(section, *user);
  }

  // A login of [General] that is an address other than the user's own: a
  // server that ties the sender to the login (every large provider) refuses
  // this user's mail for good. A login that is no address may be a relay
  // account allowed for a whole domain, which cannot be told from here.
  void SharedLogin(const std::string& section, const TUser& user) {
    const std::string login = Read(kGeneral, "SMTP User");
    // An empty login holds no at sign, so the case of [General] without a login ends here as well.
    // A missing eMail has already been reported by Required.
    if (!user.SmtpUser.empty() || login.find('@') == std::string::npos || user.EMail.empty() ||
        SameText(login, user.EMail)) {
      return;
    }
    Warning(section, "SMTP User",
            "empty, so the mail of " + user.EMail +
                " goes out with the login [General] SMTP User=" + login +
                ", which servers that tie the sender to the login refuse (553 ... not owned by "
                "user); give this user its own SMTP User and SMTP Password");
  }

  // Saved attachments must never be read as the node's own files. A run
  // refuses such a Files directory only with MIME on, when it is used.
  void FilesPlace(const std::string& section, const std::string& files) {
    const std::string fault = FilesPlaceFault(files, homes_);
    if (fault.empty()) return;
    if (MimeEnabled) {
      Error(section, "Files",
            files + " " + fault + ", the Internet mail of this user is left where it is");
    } else {
      Warning(section, "Files",
              files + " " + fault + ", so it cannot hold attachments once MIME is on");
    }
  }

  void CheckPop(const std::string& section, const TUser& user) {
    // The faults in single values are reported before POP itself is looked at, so they show up
    // even when the user has no mailbox. TUser keeps only a flag or an enum for them, hence the
    // raw text in the messages.
    if (user.PopAuthInvalid) {
      Error(section, "POP Auth",
            Read(section, "POP Auth") +
                " is not Password, XOAUTH2 or OAUTHBEARER, the mailbox of this user is not "
                "checked");
    }
    if (user.PopSecretConflict) {
      Error(section, "POP Password Command",
            "set together with POP Password, the mailbox of this user is not checked until one "
            "of them is removed");
    }
    if (user.PopSecurity == PopSecurityMode::Invalid) {
      Error(section, "POP Security",
            Read(section, "POP Security") +
                " is not None, STLS or TLS, the mailbox of this user is not checked");
    }
    const std::string uidl = Read(section, "POP UIDL");
    if (!uidl.empty() && !SameText(uidl, "Yes") && !SameText(uidl, "No")) {
      Warning(section, "POP UIDL", uidl + " is neither Yes nor No, it counts as Yes");
    }
    if (user.Pop.empty()) {
      if (!user.PopPassword.empty() || !user.PopPasswordCommand.empty()) {
        Warning(section, "POP", "empty while POP Password is set, no mailbox is checked");
      }
      return;
    }
    // The last at sign separates account and server, because the account may be a mail address
    // itself: "name@domain@host:995" gives the account "name@domain" and the server "host:995".
    const size_t at = user.Pop.rfind('@');
    if (at == std::string::npos || at == 0) {
      Error(section, "POP",
            user.Pop + " is not user@host, the mailbox of this user is not checked");
      return;
    }
    const std::string server = user.Pop.substr(at + 1);
    std::string host;
    int port = 0;  // stays 0 when POP names no port
    // The default port passed is 0, which PopPortHint has no advice for. Only a port written in
    // the key can therefore cause a port warning.
    if (!SplitPopServer(server, 0, host, port)) {
      Error(section, "POP",
            "the server " + server +
                " is no host, [IPv6 address] or either of them with :port, the mailbox of this "
                "user is not checked");
      return;
    }
    // The warning about plain text comes second because without any password none can be sent. A
    // server on this machine is exempt, as the password does not leave it.
    if (user.PopPassword.empty() && user.PopPasswordCommand.empty()) {
      Warning(section, "POP Password", "empty, the mailbox " + user.Pop + " is never checked");
    } else if (user.PopSecurity == PopSecurityMode::None && !IsLoopbackName(host)) {
      Warning(section, "POP Security",
              "None, the password goes to " + server + " without TLS, readable on the way");
    }
    // With "POP=name@host:995" and no POP Security, the line reads "None on host:995, but port 995
    // expects POP Security=TLS".
    const std::string hint = PopPortHint(port, user.PopSecurity);
    if (!hint.empty()) {
      const std::string written = Trim(Read(section, "POP Security"));
      Warning(section, "POP Security",
              (written.empty() ? "None" : written) + " on " + server + ", but " + hint);
    }
  }

  // Stricter than CheckPop: a missing password and a plain text connection to another machine are
  // errors here, since the mailbox is then not checked, where POP only gets warnings.
  void CheckImap(const std::string& section, const TUser& user) {
    const ImapKeys& imap = user.Imap;
    const std::string notChecked = ", the mailbox of this user is not checked";
    if (imap.Security == ImapSecurityMode::Invalid) {
      Error(section, "IMAP Security",
            Read(section, "IMAP Security") + " is not None, STARTTLS or TLS" + notChecked);
    }
    if (imap.After == ImapAfterMode::Invalid) {
      Error(section, "IMAP After",
            Read(section, "IMAP After") + " is not Keep, Delete or Move <folder>" + notChecked);
    }
    AuthMechanism mechanism = AuthMechanism::Password;
    // Only the success of the parse matters, the mechanism itself is not used. ImapKeys keeps Auth
    // as written, so there is no flag to ask as there is for POP.
    if (!ParseAuthMechanism(Trim(imap.Auth), mechanism)) {
      Error(section, "IMAP Auth",
            imap.Auth + " is not Password, XOAUTH2 or OAUTHBEARER" + notChecked);
    }
    if (imap.Account.empty()) {
      // The raw keys are read because ImapKeys starts with the folder "INBOX" and the mode Keep,
      // which would look the same as values written in the file.
      for (const char* key :
           {"IMAP Password", "IMAP Password Command", "IMAP Folder", "IMAP After"}) {
        if (!Read(section, key).empty())
          Warning(section, key, "set while IMAP is empty, no mailbox is checked");
      }
      return;
    }
    // There is no return after this error, so the faults of the IMAP keys themselves are still
    // reported in the same run of the check.
    if (!user.Pop.empty()) {
      Error(section, "IMAP",
            "POP is set too: a user has POP or IMAP, never both, neither mailbox is checked");
    }
    const size_t at = imap.Account.rfind('@');
    if (at == std::string::npos || at == 0) {
      Error(section, "IMAP", imap.Account + " is not user@host" + notChecked);
      return;
    }
    const std::string server = imap.Account.substr(at + 1);
    std::string host;
    int port = 0;
    if (!SplitHostPort(server, host, port)) {
      Error(section, "IMAP",
            "the server " + server + " is no host, [IPv6 address] or either of them with :port" +
                notChecked);
      return;
    }
    if (!imap.Password.empty() && !imap.PasswordCommand.empty()) {
      Error(section, "IMAP Password Command",
            "set together with IMAP Password, one of them must go" + notChecked);
    } else if (imap.Password.empty() && imap.PasswordCommand.empty()) {
      Error(section, "IMAP Password", "empty, and no IMAP Password Command" + notChecked);
    }
    if (imap.Security == ImapSecurityMode::None && !IsLoopbackName(host)) {
      Error(section, "IMAP Security",
            "None, the password would go to " + server + " without TLS" + notChecked);
    }
    const bool tls = imap.Security == ImapSecurityMode::Tls;
    // Both None and STARTTLS are wrong on 993, but only TLS is wrong on 143, so tls alone tells
    // which port was matched. TLS on "host:143" gives "TLS on host:143, but port 143 expects IMAP
    // Security=STARTTLS".
    if ((port == 993 && !tls) || (port == 143 && tls)) {
      const std::string written = Trim(Read(section, "IMAP Security"));
      Warning(section, "IMAP Security",
              (written.empty() ? "None" : written) + " on " + server + ", but port " +
                  NumToStr(port) + " expects IMAP Security=" + (tls ? "STARTTLS" : "TLS"));
    }
  }

  // Loads the tables as a run does, so that what fails here fails there.
  std::vector<std::string> CheckTables() {
    std::vector<std::string> saved;
    // Report writes to lines_, so the lines gathered so far are put aside while the tables are
    // checked. The second swap at the end restores them and leaves the table lines in the vector
    // that is returned.
    saved.swap(lines_);
    // Emptied first so that FindTable cannot find a table left from an earlier load and hide a
    // wrong Xlat.
    XltList.clear();
    const std::string countText = Read(kXlt, "Count");
    int32_t count = 0;
    if (!countText.empty() && !platform::IniFile::ParseInteger(countText, count)) {
      Warning(kXlt, "Count", countText + " is no number, no table is loaded");
    }
    // A negative Count gives 0 and a huge one is cut to 10000, which bounds the loop below.
    tables_ = std::clamp(count, 0, kMaxTableEntries);
    for (int32_t i = 1; i <= tables_; ++i) {
      const std::string n = NumToStr(i);
      const std::string name = Read(kXlt, "Table " + n);
      const std::string charset = Read(kXlt, "Charset " + n);
      const std::string path = Read(kXlt, "XLat " + n);
      if (name.empty() || charset.empty() || path.empty()) {
        Warning(kXlt, "Table " + n,
                "entry " + n + " lacks Table, Charset or XLat " + n + ", it is skipped");
        continue;
      }
      // Tested before loading because the code gives an exact reason, while the Failure caught
      // below can only say that the file did not open.
      const int32_t error = platform::ReadableFileError(path);
      if (error != 0) {
        UnreadableFile(kXlt, "XLat " + n, path, error);
        continue;
      }
      const size_t before = XltList.size();
      try {
        CreateTable(name, charset, path);
      } catch (const platform::Failure&) {
        Error(kXlt, "XLat " + n, "the table file " + path + " cannot be opened");
        continue;
      }
      // CreateTable reports an incomplete file neither by a result nor by an exception; the only
      // sign is that the list has not grown.
      if (XltList.size() == before) {
        Error(kXlt, "XLat " + n,
              "the table file " + path + " could not be read in full, the table is not used");
      }
    }
    saved.swap(lines_);
    return saved;
  }

  void CheckSections() {
    for (const std::string& section : ini_.SectionNames()) {
      if (SameText(section, kGeneral)) {
        UnknownKeys(kGeneral, kGeneralKeys);
      } else if (SameText(section, kXlt)) {
        for (const std::string& key : ini_.KeyNames(kXlt)) {
          if (SameText(key, "Count")) continue;
          int64_t n = 0;
          for (const char* prefix : {"Table", "Charset", "XLat"})
            n = std::max(n, NumberAfter(key, prefix));
          if (n == 0) {
            Warning(kXlt, key, "unknown key, likely a typo");
          } else if (n > tables_) {
            Warning(kXlt, key, "beyond Count, which is " + NumToStr(tables_) + ", it is ignored");
          }
        }
      } else if (const int64_t n = NumberAfter(section, "User"); n != 0) {
        if (n > users_) {
          Warning(section, "",
                  "beyond Users, which is " + NumToStr(users_) + ", the section is ignored");
        } else {
          std::vector<std::string> known = kUserKeys;
          known.insert(known.end(), kImapKeys.begin(), kImapKeys.end());
          // The name is rebuilt from the number, so a section written as "USER 3" is reported as
          // [User 3], like the lines CheckUser produces.
          UnknownKeys("User " + NumToStr(n), known);
        }
      } else {
        Warning(section, "", "unknown section, likely a typo, it is ignored");
      }
    }
  }

  void UnknownKeys(const std::string& section, const std::vector<std::string>& known) {
    for (const std::string& key : ini_.KeyNames(section)) {
      if (!Listed(known, key)) Warning(section, key, "unknown key, likely a typo");
    }
  }

  const platform::IniFile& ini_;
  const std::string machineName_;
  std::vector<std::string> lines_;
  // The value of Users, never negative; 64 bits wide so that it compares directly with the section
  // numbers from NumberAfter.
  int64_t users_ = 0;
  int32_t tables_ = 0;
  // The numbers from 1 to users_ that have a section, in ascending order once CheckUsers has
  // sorted them.
  std::vector<int64_t> present_;
  std::vector<UserHome> homes_;  // of the present [User N] sections
};

}  // namespace

// A host the connection to which never leaves this machine, as written.
bool IsLoopbackName(const std::string& host) {
  // Compares text and looks up no name. The IPv6 form is matched without brackets, so the caller
  // passes the host already split from its port.
  return host.rfind("127.", 0) == 0 || host == "::1" || SameText(host, "localhost");
}

std::vector<std::string> CheckConfigFile(const platform::IniFile& ini) {
  return CheckConfigFile(ini, platform::MachineName());
}

// Taking the name as a parameter makes the HELO findings independent of the machine the check runs
// on.
std::vector<std::string> CheckConfigFile(const platform::IniFile& ini,
                                         const std::string& machineName) {
  return Checker(ini, machineName).Run();
}

// Gives other callers the same reading of section names as the check: "user 12" is 12, while "User
// 012", "User" and any other section are 0.
int64_t UserSectionNumber(const std::string& section) {
  return NumberAfter(section, "User");
}

std::string HostAndPort(const std::string& host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with 993 becomes "[::1]:993", while a host name is left as it is.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + NumToStr(port);
}
