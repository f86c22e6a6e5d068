/*
 * Reads the gateway's INI file into global settings and a list of users, writes the users'
 * counters back, and builds the SMTP and POP login settings from what was read. LoadConfig is the
 * strict way in: it ends the run when a required key is missing, logs milder faults and appends to
 * UserList, while the ForCheck functions read the same keys without ending the run. SMTP texts
 * stay as written until SmtpSettingsFor merges a user's values with the [General] ones and puts a
 * bad value into Problem. ResetConfig must come before a second LoadConfig, or the users would be
 * listed twice.
 */
#include "config/Config.h"

#include "charset/Charset.h"
#include "config/FilesPlace.h"
#include "config/Xlt.h"
#include "log/Logger.h"
#include "platform/Console.h"
#include "platform/IniFile.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

// Kept beside the parsed GateAddress because ReadUser parses this text again for each user. It
// must therefore be set before users are read.
std::string GateAddressText;
FidoAddress GateAddress;
std::string NetmailPath;
std::string SmtpServer;
// This and the SMTP texts below are stored unparsed. ResolveSettings and WithSession judge them,
// so a bad value holds back mail through SmtpSettings::Problem instead of ending the run at load.
std::string SmtpSecurityText;
std::string SmtpUserName;
std::string SmtpPasswordText;
std::string SmtpPasswordCommandText;
std::string SmtpAuthText;
std::string SmtpSessionText;
std::string HeloName;
std::string ReceiptFile;
std::string HelpFile;
std::string InboundPath;
bool TlsVerify = true;
bool MimeEnabled = false;
std::string TlsCaFile;
bool BounceEnabled = false;
int32_t RetryDays = kDefaultRetryDays;
std::string SysopName;
// Nothing in the loading code here sets this; LoadConfig leaves it as it stands and ResetConfig
// puts this default back.
std::string LogFileName = "KESTRO.LOG";
int32_t MessageNumber = 0;
// Entry i holds [User i+1]: LoadConfig appends in section order, and SaveCounters derives the
// section name from the index. The unique_ptr keeps a TUser at the same address when the vector
// grows, but ResetConfig destroys them all.
std::vector<std::unique_ptr<TUser>> UserList;

const char* const kConfigFileName = "KESTRO.INI";

namespace {

const char* const kGeneral = "General";
// Where the log goes when LogFileName cannot be used.
const char* const kFallbackLogName = "Kestro.Log";

// Sections count from 1, so n = 1 gives "User 1". Callers that hold a UserList index add 1 first.
std::string UserSection(int n) {
  return "User " + std::to_string(n);
}

// Does not return, so callers need no path for a missing value. The exit code tells where the
// fault lies: 2 for [General], 3 for a user's section.
[[noreturn]] void ConfigError(const std::string& line, int exitCode) {
  platform::Con().Beep();
  WriteLog(line, true);
  platform::EndRun(exitCode);
}

// The default is the empty string, so a key that is absent and one that is present but empty both
// end the run with code 2.
std::string ReadGeneralKey(const platform::IniFile& ini, const std::string& key) {
  std::string value = ini.ReadString(kGeneral, key, "");
  if (value.empty()) ConfigError("ERROR: `" + key + "' variable is not defined", 2);
  return value;
}

// With `required` false a missing key comes back as an empty string, which ReadUser stores as it
// is. With `required` true it ends the run with code 3 and names both the key and the user.
std::string ReadUserKey(const platform::IniFile& ini, int n, const std::string& key,
                        bool required) {
  std::string value = ini.ReadString(UserSection(n), key, "");
  if (value.empty() && required) {
    ConfigError("ERROR: `" + key + "' variable is not defined for User #" + std::to_string(n), 3);
  }
  return value;
}

// [User N] Charset: a FidoNet character set identifier. A name the gateway
// does not know must not silently pass the user's text through untranslated,
// so it is reported; the user keeps the Xlat table, as before the key existed.
const charset::FidoCharset* ReadUserCharset(const std::string& value, int n) {
  // No key is no mistake: null without a warning also leaves the user on the Xlat table.
  if (value.empty()) return nullptr;
  const charset::FidoCharset* set = charset::FindFidoCharset(value);
  if (!set) {
    WriteLog("WARNING: `Charset' has an unknown value " + value + " for User #" +
             std::to_string(n) + ", Xlat is used instead");
  }
  return set;
}

// A missing counter reads as 0, so a new user's section needs none of them; SaveCounters adds them
// once the user is marked Changed.
int32_t ReadUserNumber(const platform::IniFile& ini, int n, const std::string& key) {
  return ini.ReadInteger(UserSection(n), key, 0);
}

// The [General] keys that may be missing.
void ReadOptionalGeneralKeys(const platform::IniFile& ini) {
  HeloName = ini.ReadString(kGeneral, "HELO", "");
  SmtpSecurityText = ini.ReadString(kGeneral, "SMTP Security", "");
  SmtpUserName = ini.ReadString(kGeneral, "SMTP User", "");
  SmtpPasswordText = ini.ReadString(kGeneral, "SMTP Password", "");
  SmtpPasswordCommandText = ini.ReadString(kGeneral, "SMTP Password Command", "");
  SmtpAuthText = ini.ReadString(kGeneral, "SMTP Auth", "");
  SmtpSessionText = ini.ReadString(kGeneral, "SMTP Session", "");
  ReceiptFile = ini.ReadString(kGeneral, "RRQ", "");
  HelpFile = ini.ReadString(kGeneral, "Help", "");
  InboundPath = ini.ReadString(kGeneral, "Inbound", "");
  // Anything but an explicit "No" checks certificates: a typo must not turn
  // the checks off.
  TlsVerify = UpperCase(ini.ReadString(kGeneral, "TLS Verify", "")) != "NO";
  TlsCaFile = ini.ReadString(kGeneral, "TLS CA File", "");
  // The opposite default to TLS Verify: only "yes", in either case and with blanks around it
  // ignored, turns MIME on, and Bounce below works alike. A typo leaves the feature off.
  MimeEnabled = UpperCase(Trim(ini.ReadString(kGeneral, "MIME", ""))) == "YES";
  BounceEnabled = UpperCase(Trim(ini.ReadString(kGeneral, "Bounce", ""))) == "YES";
  RetryDays = ini.ReadInteger(kGeneral, "Retry Days", kDefaultRetryDays);
  // Zero and negative values fall back to the default too, so RetryDays is at least 1 as long as
  // kDefaultRetryDays is positive.
  if (RetryDays <= 0) RetryDays = kDefaultRetryDays;
  SysopName = Trim(ini.ReadString(kGeneral, "Sysop", ""));
}

// Fills the IMAP part of a user. Nothing is reported here: unknown Security and After values
// become Invalid modes, which LoadConfig logs.
void ReadImapKeys(const platform::IniFile& ini, int n, ImapKeys& imap) {
  imap.Account = ReadUserKey(ini, n, "IMAP", false);
  imap.Password = ReadUserKey(ini, n, "IMAP Password", false);
  imap.PasswordCommand = ReadUserKey(ini, n, "IMAP Password Command", false);
  imap.Auth = ReadUserKey(ini, n, "IMAP Auth", false);
  imap.Security = ParseImapSecurity(ReadUserKey(ini, n, "IMAP Security", false));
  const std::string folder = Trim(ReadUserKey(ini, n, "IMAP Folder", false));
  // Assigned only when the key has a value, so that a missing one keeps the folder ImapKeys starts
  // with.
  if (!folder.empty()) imap.Folder = folder;
  imap.After = ParseImapAfter(ReadUserKey(ini, n, "IMAP After", false), imap.MoveTo);
}

// Every key of [User n], the required ones as they are (empty when missing).
std::unique_ptr<TUser> ReadUser(const platform::IniFile& ini, int n) {
  auto user = std::make_unique<TUser>();
  user->Number = n;
  user->Name = ReadUserKey(ini, n, "Name", false);
  user->Address = ReadUserKey(ini, n, "Address", false);
  // Both parses write into the same Fido, the gateway's address first, so a part that the second
  // parse leaves alone keeps the gateway's value. Swapping the two lines would let the gateway's
  // address overwrite the user's.
  ParseFidoAddress(GateAddressText, user->Fido);
  ParseFidoAddress(user->Address, user->Fido);
  user->EMail = ReadUserKey(ini, n, "eMail", false);
  user->Home = ReadUserKey(ini, n, "Home", false);
  user->Pop = ReadUserKey(ini, n, "POP", false);
  user->PopPassword = ReadUserKey(ini, n, "POP Password", false);
  user->PopPasswordCommand = ReadUserKey(ini, n, "POP Password Command", false);
  // Only recorded here, since ReadUser also serves ReadUserForCheck; LoadConfig writes the log
  // line.
  user->PopSecretConflict = !user->PopPassword.empty() && !user->PopPasswordCommand.empty();
  user->PopAuthInvalid =
      !ParseAuthMechanism(Trim(ReadUserKey(ini, n, "POP Auth", false)), user->PopAuth);
  user->PopSecurity = ParsePopSecurity(ReadUserKey(ini, n, "POP Security", false));
  // On unless turned off: counted by number, a message deleted on the server by
  // another client would hide the next new one.
  user->PopUidl = UpperCase(ReadUserKey(ini, n, "POP UIDL", false)) != "NO";
  user->PopLastread = ReadUserNumber(ini, n, "POP Lastread");
  user->Decode = ReadUserNumber(ini, n, "Decode");
  user->Encode = ReadUserNumber(ini, n, "Encode");
  user->BytesIn = ReadUserNumber(ini, n, "Bytes In");
  user->BytesOut = ReadUserNumber(ini, n, "Bytes Out");
  user->MsgsIn = ReadUserNumber(ini, n, "Msgs In");
  user->MsgsOut = ReadUserNumber(ini, n, "Msgs Out");
  // FullInfo is one byte wide, so just the low 8 bits of the number survive: 255 stays 255, 256
  // becomes 0 and 300 becomes 44.
  user->FullInfo = static_cast<uint8_t>(ReadUserNumber(ini, n, "Full Info") & 0xFF);
  user->Xlat = ReadUserKey(ini, n, "Xlat", false);
  // Just the name is stored. LoadConfig looks it up through ReadUserCharset, which may log a
  // warning, so a user from ReadUserForCheck has not had Charset resolved.
  user->CharsetName = ReadUserKey(ini, n, "Charset", false);
  user->Files = ReadUserKey(ini, n, "Files", false);
  ReadImapKeys(ini, n, user->Imap);
  user->Smtp = ReadUserKey(ini, n, "SMTP", false);
  user->SmtpSecurity = ReadUserKey(ini, n, "SMTP Security", false);
  user->SmtpUser = ReadUserKey(ini, n, "SMTP User", false);
  user->SmtpPassword = ReadUserKey(ini, n, "SMTP Password", false);
  user->SmtpPasswordCommand = ReadUserKey(ini, n, "SMTP Password Command", false);
  user->SmtpAuth = ReadUserKey(ini, n, "SMTP Auth", false);
  user->SmtpSession = ReadUserKey(ini, n, "SMTP Session", false);
  return user;
}

// Attachments are saved only with MIME on; a Files directory where saved
// names would be read as the node's own files keeps the user's Internet mail
// where it is until the setting is mended.
void RefuseUnsafeFiles() {
  if (!MimeEnabled) return;
  // The homes of all users are gathered before the first check, because one user's Files directory
  // is compared with everybody's Home. This is why the function runs after the last user has been
  // read.
  std::vector<UserHome> homes;
  for (size_t i = 0; i < UserList.size(); ++i)
    homes.push_back({static_cast<int64_t>(i) + 1, UserList[i]->Home});
  for (size_t i = 0; i < UserList.size(); ++i) {
    TUser& user = *UserList[i];
    if (user.Files.empty()) continue;
    // An empty result means no objection. Otherwise the text continues the sentence logged below,
    // right after "`Files' of User #2".
    const std::string fault = FilesPlaceFault(user.Files, homes);
    if (fault.empty()) continue;
    WriteLog("ERROR: `Files' of User #" + std::to_string(i + 1) + " " + fault +
             ", the Internet mail of this user is left where it is");
    user.FilesRefused = true;
  }
}

}  // namespace

// Case and surrounding blanks do not matter, and a missing key means None. Anything unknown
// becomes Invalid rather than None, so that a misspelt TLS is not taken for a wish to go without
// it.
PopSecurityMode ParsePopSecurity(const std::string& value) {
  const std::string mode = UpperCase(Trim(value));
  if (mode.empty() || mode == "NONE") return PopSecurityMode::None;
  if (mode == "STLS") return PopSecurityMode::Stls;
  if (mode == "TLS") return PopSecurityMode::Tls;
  return PopSecurityMode::Invalid;
}

// Same scheme as ParsePopSecurity, but the upgrade command is spelt STARTTLS here; POP's "STLS" is
// Invalid for IMAP.
ImapSecurityMode ParseImapSecurity(const std::string& value) {
  const std::string mode = UpperCase(Trim(value));
  if (mode.empty() || mode == "NONE") return ImapSecurityMode::None;
  if (mode == "STARTTLS") return ImapSecurityMode::StartTls;
  if (mode == "TLS") return ImapSecurityMode::Tls;
  return ImapSecurityMode::Invalid;
}

// Splits at the first blank only, so a folder name may hold blanks: "move Old Mail" gives Move
// with moveTo "Old Mail". "Move" without a folder is Invalid, and so is "Keep" or "Delete" with
// anything after it.
ImapAfterMode ParseImapAfter(const std::string& value, std::string& moveTo) {
  const std::string text = Trim(value);
  const size_t blank = text.find(' ');
  const std::string word = UpperCase(text.substr(0, blank));
  // Cleared before any return, so that a folder from an earlier call cannot remain beside Keep,
  // Delete or Invalid.
  moveTo.clear();
  if (blank == std::string::npos) {
    if (word.empty() || word == "KEEP") return ImapAfterMode::Keep;
    if (word == "DELETE") return ImapAfterMode::Delete;
    return ImapAfterMode::Invalid;
  }
  if (word != "MOVE") return ImapAfterMode::Invalid;
  moveTo = Trim(text.substr(blank + 1));
  return moveTo.empty() ? ImapAfterMode::Invalid : ImapAfterMode::Move;
}

// A hint for a port and mode that do not fit together, empty when there is nothing to say. Port
// 995 with Stls gets one, because TLS starts there before any command; an Invalid mode gets none.
std::string PopPortHint(int port, PopSecurityMode security) {
  if (port == 995 && (security == PopSecurityMode::None || security == PopSecurityMode::Stls)) {
    return "port 995 expects POP Security=TLS";
  }
  if (port == 110 && security == PopSecurityMode::Tls) return "port 110 expects POP Security=STLS";
  return "";
}

// Required [General] keys come first, in the order in which a missing one is reported, then the
// optional ones, the users, the Files check and the tables. The order matters: ReadUser needs
// GateAddressText, and RefuseUnsafeFiles needs the complete UserList and MimeEnabled.
void LoadConfig() {
  platform::IniFile ini(kConfigFileName);
  GateAddressText = ReadGeneralKey(ini, "Address");
  ParseFidoAddress(GateAddressText, GateAddress);
  NetmailPath = ReadGeneralKey(ini, "NetmailPath");
  SmtpServer = ReadGeneralKey(ini, "SMTP");
  ReadOptionalGeneralKeys(ini);
  // The name goes on the HELO command line: a blank or a control character in
  // it would split or end that line.
  if (!HeloName.empty() && !IsPrintableWord(HeloName)) {
    WriteLog(
        "WARNING: `HELO' holds a blank, a control or a non-ASCII character, the name of this "
        "machine is used instead");
    // An empty HeloName stands for the machine's own name, so clearing it is what brings about the
    // fallback just logged.
    HeloName.clear();
  }

  // The sysop's notices go to this name at the gateway's own address; one
  // that reads as an Internet recipient would be sent out instead.
  if (!SysopName.empty() &&
      (SysopName.find('@') != std::string::npos || UpperCase(SysopName) == "UUCP")) {
    WriteLog("WARNING: `Sysop' is no FidoNet name, no notice is written to the sysop");
    SysopName.clear();
  }

  if (!SmtpPasswordText.empty() && !SmtpPasswordCommandText.empty())
    WriteLog(BothSecretsError("SMTP", "[General]"));

  const int32_t users = ini.ReadInteger(kGeneral, "Users", 0);
  // A missing key and a written 0 look the same here, and both end the run with code 2.
  if (users == 0) ConfigError("ERROR: `Users' variable is not defined", 2);

  for (int32_t n = 1; n <= users; ++n) {
    // The first missing one, in this order, is the one reported.
    for (const char* key : {"Name", "Address", "eMail"}) ReadUserKey(ini, n, key, true);
    // ReadUser asks for the required keys again as optional ones; the loop above has already ended
    // the run if one was empty.
    auto user = ReadUser(ini, n);
    if (user->PopSecurity == PopSecurityMode::Invalid) {
      // Polling in the clear what was meant to go under TLS would give the
      // password away: the user is left out until the value is mended.
      WriteLog("ERROR: `POP Security' has an unknown value for User #" + std::to_string(n) +
               ", the POP3 mailbox of this user is not checked");
    }
    if (user->PopAuthInvalid) {
      WriteLog("ERROR: `POP Auth' has an unknown value for User #" + std::to_string(n) +
               ", the POP3 mailbox of this user is not checked");
    }
    if (user->PopSecretConflict) WriteLog(BothSecretsError("POP", "User #" + std::to_string(n)));
    if (!user->SmtpPassword.empty() && !user->SmtpPasswordCommand.empty())
      WriteLog(BothSecretsError("SMTP", "User #" + std::to_string(n)));
    // A bad setting is logged and stays in the user as an Invalid mode; it does not stop the loop,
    // so the faults of later users are reported in the same run.
    if (user->Imap.Security == ImapSecurityMode::Invalid) {
      WriteLog("ERROR: `IMAP Security' has an unknown value for User #" + std::to_string(n) +
               ", the IMAP mailbox of this user is not checked");
    }
    if (user->Imap.After == ImapAfterMode::Invalid) {
      WriteLog("ERROR: `IMAP After' is not Keep, Delete or Move <folder> for User #" +
               std::to_string(n) + ", the IMAP mailbox of this user is not checked");
    }
    user->Charset = ReadUserCharset(user->CharsetName, n);
    // Users with faulty settings are added as well. Skipping one would shift those after it, and
    // SaveCounters would write their counters into the wrong sections.
    UserList.push_back(std::move(user));
  }
  RefuseUnsafeFiles();
  LoadTables(ini);
}

// The lenient counterpart of LoadConfig: missing required keys stay empty, nothing is logged and
// the run goes on, so the caller can judge the values itself. Users are not read here;
// ReadUserForCheck gives them one at a time and leaves UserList alone.
void ReadConfigForCheck(const platform::IniFile& ini) {
  GateAddressText = ini.ReadString(kGeneral, "Address", "");
  // Emptied before parsing, so that parts of a previously read address cannot show through where
  // the new text sets none.
  GateAddress = FidoAddress{};
  ParseFidoAddress(GateAddressText, GateAddress);
  NetmailPath = ini.ReadString(kGeneral, "NetmailPath", "");
  SmtpServer = ini.ReadString(kGeneral, "SMTP", "");
  ReadOptionalGeneralKeys(ini);
  // Unlike LoadConfig this needs no test for an empty name, as clearing an empty string changes
  // nothing and there is no warning to hold back.
  if (!IsPrintableWord(HeloName)) HeloName.clear();
}

std::unique_ptr<TUser> ReadUserForCheck(const platform::IniFile& ini, int n) {
  return ReadUser(ini, n);
}

void SaveCounters() {
  platform::IniFile ini(kConfigFileName);
  for (size_t i = 0; i < UserList.size(); ++i) {
    const TUser& user = *UserList[i];
    // Users not marked Changed are skipped and their sections get no writes. The mark is not
    // cleared here, so a second call writes the same users again.
    if (!user.Changed) continue;
    const std::string section = UserSection(static_cast<int>(i) + 1);
    ini.WriteInteger(section, "POP Lastread", user.PopLastread);
    ini.WriteInteger(section, "Full Info", user.FullInfo);
    ini.WriteInteger(section, "Decode", user.Decode);
    ini.WriteInteger(section, "Encode", user.Encode);
    ini.WriteInteger(section, "Bytes In", user.BytesIn);
    ini.WriteInteger(section, "Bytes Out", user.BytesOut);
    ini.WriteInteger(section, "Msgs In", user.MsgsIn);
    ini.WriteInteger(section, "Msgs Out", user.MsgsOut);
  }
  // One atomic replacement for all users: the file is never left half-written.
  ini.UpdateFile();
}

// The names of files the gateway itself uses, as configured at the moment of the call. It has to
// follow LoadConfig to include the tables in XltList. Names not configured are dropped, because an
// empty string names no file.
std::vector<std::string> OwnFileNames() {
  std::vector<std::string> names = {kConfigFileName, LogFileName, kFallbackLogName, HelpFile,
                                    ReceiptFile};
  for (const auto& table : XltList) names.push_back(table->Path);
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  return names;
}

// Gives the settings the values they have at program start, so a default changed at a definition
// above must be changed here too. Pointers and references to users or tables are no longer valid
// afterwards.
void ResetConfig() {
  GateAddressText.clear();
  GateAddress = FidoAddress{};
  NetmailPath.clear();
  SmtpServer.clear();
  SmtpSecurityText.clear();
  SmtpUserName.clear();
  SmtpPasswordText.clear();
  SmtpPasswordCommandText.clear();
  SmtpAuthText.clear();
  ForgetAccountSecrets();
  SmtpSessionText.clear();
  HeloName.clear();
  ReceiptFile.clear();
  HelpFile.clear();
  InboundPath.clear();
  TlsVerify = true;
  TlsCaFile.clear();
  MimeEnabled = false;
  BounceEnabled = false;
  RetryDays = kDefaultRetryDays;
  SysopName.clear();
  LogFileName = "KESTRO.LOG";
  MessageNumber = 0;
  UserList.clear();
  XltList.clear();
}

bool ParseSmtpServer(const std::string& text, std::string& host, int& port) {
  return SplitHostPort(text, host, port);
}

// Returns false for an unknown word and then leaves `security` untouched, so the caller must look
// at the result before relying on the value.
bool ParseSmtpSecurity(const std::string& text, SmtpSecurity& security) {
  const std::string mode = UpperCase(Trim(text));
  if (mode.empty() || mode == "NONE") {
    security = SmtpSecurity::kNone;
  } else if (mode == "STARTTLS") {
    security = SmtpSecurity::kStartTls;
  } else if (mode == "TLS") {
    security = SmtpSecurity::kTls;
  } else {
    return false;
  }
  return true;
}

// A missing key means a session per message. As with ParseSmtpSecurity, an unknown word returns
// false and leaves `shared` as it was.
bool ParseSmtpSession(const std::string& text, bool& shared) {
  const std::string mode = UpperCase(Trim(text));
  if (mode.empty() || mode == "PERMESSAGE") {
    shared = false;
  } else if (mode == "SHARED") {
    shared = true;
  } else {
    return false;
  }
  return true;
}

// Port 465 draws a hint for None as well as STARTTLS. Ports 587 and 25 draw one only for TLS, so
// 587 with None passes without a word.
std::string SmtpPortHint(int port, SmtpSecurity security) {
  if (port == 465 && security != SmtpSecurity::kTls) return "port 465 expects SMTP Security=TLS";
  if ((port == 587 || port == 25) && security == SmtpSecurity::kTls) {
    return "port " + NumToStr(port) + " expects SMTP Security=STARTTLS";
  }
  return "";
}

namespace {

// `server` and `security` as written; the rest from [General] and the user.
// `owner` is the section the secret was read from.
SmtpSettings ResolveSettings(const std::string& server, const std::string& security,
                             const std::string& user, const std::string& password,
                             const std::string& command, const std::string& auth,
                             const std::string& owner) {
  // The checks below do not stop at the first fault; each writes over Problem, so the last one
  // found is reported. With a bad server and both secrets set, the message is about the secrets.
  SmtpSettings settings;
  if (!ParseSmtpServer(server, settings.Host, settings.Port)) {
    settings.Problem = "`SMTP' has the value " + server +
                       ", which is no host, host:port, [IPv6 address] or [IPv6 address]:port";
  }
  if (!ParseSmtpSecurity(security, settings.Security)) {
    settings.Problem =
        "`SMTP Security' has the unknown value " + security + " (None, STARTTLS or TLS)";
  }
  if (!ParseAuthMechanism(Trim(auth), settings.Auth)) {
    settings.Problem =
        "`SMTP Auth' has the unknown value " + auth + " (Password, XOAUTH2 or OAUTHBEARER)";
  } else if (settings.Auth != AuthMechanism::Password && user.empty()) {
    // Both token mechanisms send the login name along with the token, so they cannot work without
    // one. Password with no login is accepted and means sending without logging in.
    settings.Problem = std::string("`SMTP Auth' is ") + AuthMechanismName(settings.Auth) +
                       ", which needs the login in `SMTP User'";
  }
  if (!password.empty() && !command.empty()) {
    settings.Problem = "`SMTP Password' and `SMTP Password Command' are both set in " + owner;
  }
  settings.User = user;
  settings.Password = password;
  settings.PasswordCommand = command;
  settings.Verify = TlsVerify;
  settings.CaFile = TlsCaFile;
  // The secret is asked for only when there is a login and no Problem, so a faulty setting does
  // not start the password command. Problem must therefore be complete by this point.
  if (!user.empty() && settings.Problem.empty()) {
    // One account: the same login on the same server with the same command,
    // whichever users send through it.
    settings.Secret = RunAccountSecret("SMTP " + user + "@" + server + " " + security, password,
                                       command, "SMTP Password Command", owner);
  }
  return settings;
}

// An empty own value means "not set", so a user cannot blank out a [General] value. The result
// refers to one of the arguments, which must outlive its use; passing a temporary would leave it
// dangling.
const std::string& Either(const std::string& own, const std::string& general) {
  return own.empty() ? general : own;
}

// SMTP Session as written into `settings`; an unknown value keeps the mail
// back, as an unknown SMTP Security does.
SmtpSettings WithSession(SmtpSettings settings, const std::string& session) {
  // The parse stands first in the condition so that SharedSession is set even when there is
  // already a Problem. An earlier Problem is kept, as it is the reason the mail is held back.
  if (!ParseSmtpSession(session, settings.SharedSession) && settings.Problem.empty()) {
    settings.Problem =
        "`SMTP Session' has the unknown value " + session + " (PerMessage or Shared)";
  }
  return settings;
}

}  // namespace

// One wording for POP and SMTP, for users and [General]. The section is compared with the exact
// text "[General]" to choose "setting" or "user", so callers must spell it that way.
std::string BothSecretsError(const std::string& protocol, const std::string& section) {
  return "ERROR: `" + protocol + " Password' and `" + protocol +
         " Password Command' are both set in " + section + ", the mail of this " +
         (section == "[General]" ? "setting" : "user") + " stays until one of them is removed";
}

SmtpSettings SmtpSettingsFor(const TUser* user) {
  // Null stands for mail that belongs to no user: the [General] values are taken alone.
  if (user == nullptr) {
    return WithSession(ResolveSettings(SmtpServer, SmtpSecurityText, SmtpUserName, SmtpPasswordText,
                                       SmtpPasswordCommandText, SmtpAuthText, "[General]"),
                       SmtpSessionText);
  }
  // The password and its command go together: a user who sets either has
  // neither from [General].
  const bool ownSecret = !user->SmtpPassword.empty() || !user->SmtpPasswordCommand.empty();
  // Server, security, login, mechanism and session each fall back on their own, while the secret
  // moves as a pair. The owner follows the secret, so a message about it names the section where
  // it is really written.
  return WithSession(
      ResolveSettings(
          Either(user->Smtp, SmtpServer), Either(user->SmtpSecurity, SmtpSecurityText),
          Either(user->SmtpUser, SmtpUserName), ownSecret ? user->SmtpPassword : SmtpPasswordText,
          ownSecret ? user->SmtpPasswordCommand : SmtpPasswordCommandText,
          Either(user->SmtpAuth, SmtpAuthText),
          ownSecret ? "User #" + std::to_string(user->Number) : std::string("[General]")),
      Either(user->SmtpSession, SmtpSessionText));
}

// For a server given by the caller, with everything else from [General]. The session setting is
// not applied, so SharedSession keeps the value a new SmtpSettings has.
SmtpSettings SmtpSettingsForServer(const std::string& server) {
  return ResolveSettings(server, SmtpSecurityText, SmtpUserName, SmtpPasswordText,
                         SmtpPasswordCommandText, SmtpAuthText, "[General]");
}

// The POP side takes both secrets from the user alone, with no fallback to [General]. The account
// name begins with "POP ", which keeps it apart from the "SMTP " names ResolveSettings makes.
std::shared_ptr<AccountSecret> PopSecretFor(const TUser& user) {
  return RunAccountSecret("POP " + user.Pop, user.PopPassword, user.PopPasswordCommand,
                          "POP Password Command", "User #" + std::to_string(user.Number));
}
