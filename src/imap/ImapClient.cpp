// The IMAP client: one connection per user, the new messages of one folder
// fetched in batches into netmail, then left, deleted or moved.
#include "imap/ImapClient.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/Credentials.h"
#include "codec/TMimeCoder.h"
#include "config/Config.h"
#include "config/ConfigCheck.h"
#include "fetch/Fetch.h"
#include "fetch/FetchedIds.h"
#include "imap/ImapReader.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "log/SentSecrets.h"
#include "net/TSocket.h"
#include "platform/FileApi.h"
#include "tls/TTlsStream.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

namespace {

constexpr char kWorkFile[] = "KESTRO.IMP";

// One response's text, its literals apart: a capability list, a FETCH of a few
// items, a status line. Far above what servers send, far below what hurts.
constexpr size_t kMaxResponseText = 65536;

// The messages of one folder that are listed, and so the UIDs kept per account
// in KESTRO.UID: a few bytes each. A folder holding more is fetched in part,
// the lowest UIDs first.
constexpr size_t kMaxListed = 65536;
constexpr size_t kMaxIdBytes = 1024 * 1024;

// Untagged responses to one command: the listing gives one per message, and a
// busy folder may add some of its own (EXISTS, EXPUNGE, FETCH of flags).
constexpr int64_t kMaxUntagged = 4 * static_cast<int64_t>(kMaxListed) + 4096;

// What a server's text may add to one log line.
constexpr size_t kMaxQuoted = 200;

int imapPort = 143;
int imapTlsPort = 993;

/// The state of one user's session.
struct ImapSession {
  ImapSession(TUser& user, TSocket& socket, platform::TStream* io)
      : User(user), Socket(socket), Io(io), Reader(std::make_unique<ImapReader>(*io)) {}

  TUser& User;
  TSocket& Socket;        // deadlines and Status, also under TLS
  platform::TStream* Io;  // what is read and written: the socket or TLS over it
  std::unique_ptr<ImapReader> Reader;
  int Tag = 0;
  // Set when the responses can no longer be matched to their commands: the
  // session then ends without another command, so that nothing is expunged.
  bool Abandoned = false;
  std::set<std::string> Caps;
  std::string Said;  // the text of the last tagged response
  uint32_t Validity = 0;
  int64_t Exists = 0;
  SentSecrets Secrets;
};

bool InStep(const ImapSession& session) {
  return !session.Abandoned && session.Reader && !session.Reader->Ended();
}

void Abandon(ImapSession& session, const std::string& line) {
  if (!session.Abandoned && !line.empty()) WriteLog(line);
  session.Abandoned = true;
}

/// ", server response: <text>" for a status text ("NO [X] text"), the status
/// word left out, cut short and with every secret sent blanked; empty for none.
std::string Said(const ImapSession& session, const std::string& text) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return "";
  std::string rest = text.substr(blank + 1, kMaxQuoted);
  if (rest.empty()) return "";
  return ", server response: " + session.Secrets.Blank(rest);
}

void Send(ImapSession& session, const std::string& line) {
  const std::string bytes = line + "\r\n";
  // A broken connection shows at the next response, which will be missing.
  session.Io->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

/// Reads the literal the reader stands at into `work` (or nowhere), at no
/// less than kMinBytesPerSecond on average; false (logged, session
/// abandoned) when it did not arrive whole.
bool CopyLiteral(ImapSession& session, int64_t size, TextWriter* work) {
  const int window = 2 * SocketTimeout();
  const int64_t bytesPerWindow = kMinBytesPerSecond * window / 1000;
  int64_t received = 0;
  int64_t windowStart = 0;
  session.Socket.SetDeadline(window);
  const bool whole = session.Reader->ReadBytes(size, [&](std::string_view piece) {
    if (work != nullptr) work->Write(piece);
    received += static_cast<int64_t>(piece.size());
    if (window > 0 && received - windowStart >= bytesPerWindow) {
      windowStart = received;
      session.Socket.SetDeadline(window);
    }
    return true;
  });
  const bool late = session.Socket.PastDeadline;
  // The rest of the response is one more line.
  session.Socket.SetDeadline(SocketTimeout());
  if (!whole) {
    // A time-out of one wait (10060) is a server gone quiet mid-message; the
    // deadline one is a server trickling.
    Abandon(session, late ? "ERROR: A message arrives slower than " + NumToStr(kMinBytesPerSecond) +
                                " bytes a second, connection dropped"
                     : session.Socket.Status == 10060
                         ? "ERROR: The imap server stopped sending in the middle of a message, "
                           "connection dropped"
                         : "ERROR: Connection to server lost");
  }
  return whole;
}

/// The next response; false (logged, session abandoned) when none could be
/// read whole. Literals go to `onLiteral`, or are read and dropped.
bool NextResponse(ImapSession& session, ImapResponse& response, const LiteralHandler& onLiteral,
                  int wait = -1) {
  if (!InStep(session)) return false;
  const LiteralHandler skip = [&](const std::string&, int64_t size) {
    return CopyLiteral(session, size, nullptr);
  };
  session.Socket.SetDeadline(wait >= 0 ? wait : SocketTimeout());
  const ResponseRead read =
      ReadResponse(*session.Reader, response, kMaxResponseText, onLiteral ? onLiteral : skip);
  const bool late = session.Socket.PastDeadline;
  session.Socket.SetDeadline(0);
  switch (read) {
    case ResponseRead::Ok:
      return true;
    case ResponseRead::Refused:
      break;  // the literal's reader said why
    case ResponseRead::TooLong:
      Abandon(session, "ERROR: A response of the imap server is longer than " +
                           NumToStr(static_cast<int64_t>(kMaxResponseText)) +
                           " characters, connection dropped");
      break;
    case ResponseRead::Ended:
      Abandon(session, late
                           ? "ERROR: The response of the imap server did not arrive whole in time, "
                             "connection dropped"
                           : "ERROR: Connection to server lost");
      break;
    case ResponseRead::Malformed:
      Abandon(session,
              "ERROR: The imap server sent a response that cannot be read, connection "
              "dropped");
      break;
  }
  session.Abandoned = true;
  return false;
}

enum class Status { Ok, No, Broken };

using UntaggedHandler = std::function<void(const ImapResponse&)>;

/// Sends `command` under a new tag and reads the responses up to its tagged
/// one. Untagged ones go to `onUntagged`; a BYE ends the session unless
/// `byeExpected`. No and BAD both come back as No, the text in Said.
Status Command(ImapSession& session, const std::string& command,
               const UntaggedHandler& onUntagged = {}, const LiteralHandler& onLiteral = {},
               bool byeExpected = false) {
  if (!InStep(session)) return Status::Broken;
  const std::string tag = "K" + NumToStr(++session.Tag);
  Send(session, tag + " " + command);
  session.Said.clear();
  int64_t untagged = 0;
  ImapResponse response;
  while (NextResponse(session, response, onLiteral)) {
    if (response.Tag == "*") {
      if (FirstWord(response.Text) == "BYE") {
        if (byeExpected) continue;
        Abandon(session, "ERROR: The imap server ended the session" + Said(session, response.Text));
        return Status::Broken;
      }
      if (++untagged > kMaxUntagged) {
        Abandon(session, "ERROR: The imap server sends more than " + NumToStr(kMaxUntagged) +
                             " responses to one command, connection dropped");
        return Status::Broken;
      }
      if (onUntagged) onUntagged(response);
      if (!InStep(session)) return Status::Broken;
      continue;
    }
    if (response.Tag != tag) {
      Abandon(session, "ERROR: The imap server sent a response out of turn, connection dropped");
      return Status::Broken;
    }
    session.Said = response.Text;
    const std::string word = FirstWord(response.Text);
    if (word == "OK") return Status::Ok;
    if (word == "NO" || word == "BAD") return Status::No;
    Abandon(session,
            "ERROR: The imap server sent a response that cannot be read, connection "
            "dropped");
    return Status::Broken;
  }
  return Status::Broken;
}

/// Logs `what` with the server's words, unless the session broke (which was
/// logged already).
void LogRefusal(ImapSession& session, Status status, const std::string& what) {
  if (status == Status::No) WriteLog("ERROR: " + what + Said(session, session.Said));
}

bool Capability(ImapSession& session) {
  session.Caps.clear();
  const Status status = Command(session, "CAPABILITY", [&](const ImapResponse& response) {
    if (FirstWord(response.Text) != "CAPABILITY") return;
    std::string word;
    for (char c : response.Text + " ") {
      if (c != ' ') {
        word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      } else if (!word.empty()) {
        session.Caps.insert(word);
        word.clear();
      }
    }
  });
  LogRefusal(session, status, "CAPABILITY is not accepted");
  return status == Status::Ok;
}

enum class Auth { Ok, Refused, OAuthRefused, Broken };

/// AUTHENTICATE `mechanism` with the initial response `answer` (before
/// base64), in the command itself when the server takes that (SASL-IR).
Auth Authenticate(ImapSession& session, const std::string& mechanism, const std::string& answer) {
  if (!InStep(session)) return Auth::Broken;
  const std::string encoded = EncodeBase64(answer);
  session.Secrets.Add(encoded);
  const std::string tag = "K" + NumToStr(++session.Tag);
  bool answered = session.Caps.count("SASL-IR") != 0;
  Send(session, tag + " AUTHENTICATE " + mechanism + (answered ? " " + encoded : ""));
  bool challenged = false;  // an error challenge came after the answer
  int continuations = 0;
  ImapResponse response;
  while (NextResponse(session, response, {})) {
    if (response.Tag == "+") {
      // One request for the answer and one error challenge at most; more is a
      // server going round in circles.
      if (++continuations > 2) {
        Abandon(session,
                "ERROR: The imap server keeps asking during the log-in, connection "
                "dropped");
        return Auth::Broken;
      }
      if (!answered) {
        Send(session, encoded);
        answered = true;
      } else {
        // An OAuth2 error (a JSON text in base64): an empty answer ends the
        // exchange, and the server says NO.
        challenged = true;
        Send(session, "");
      }
      continue;
    }
    if (response.Tag == "*") {
      if (FirstWord(response.Text) == "BYE") {
        Abandon(session, "ERROR: The imap server ended the session" + Said(session, response.Text));
        return Auth::Broken;
      }
      continue;
    }
    if (response.Tag != tag) {
      Abandon(session, "ERROR: The imap server sent a response out of turn, connection dropped");
      return Auth::Broken;
    }
    session.Said = response.Text;
    const std::string word = FirstWord(response.Text);
    if (word == "OK") return Auth::Ok;
    if (word == "NO" || word == "BAD") return challenged ? Auth::OAuthRefused : Auth::Refused;
    Abandon(session,
            "ERROR: The imap server sent a response that cannot be read, connection "
            "dropped");
    return Auth::Broken;
  }
  return Auth::Broken;
}

/// The log-in with the user's mechanism. An OAuth2 token that is refused is
/// asked of the command once more, and tried once more: token helpers renew
/// on demand.
bool LogIn(ImapSession& session, AuthMechanism mechanism, const std::string& login,
           AccountSecret& secret, const std::string& host, int port) {
  std::string password;
  std::string error;
  if (!secret.Get(password, error)) {
    WriteLog(error);
    return false;
  }
  session.Secrets.Add(password);
  if (mechanism == AuthMechanism::Password) {
    std::string quotedLogin;
    std::string quotedPassword;
    if (session.Caps.count("LOGINDISABLED") == 0 && QuoteImapString(login, quotedLogin) &&
        QuoteImapString(password, quotedPassword)) {
      const Status status = Command(session, "LOGIN " + quotedLogin + " " + quotedPassword);
      LogRefusal(session, status, "The log-in as " + login + " is not accepted");
      return status == Status::Ok;
    }
    // A server that takes no LOGIN, or a password a quoted string cannot hold.
    std::string plain(1, '\0');
    plain += login;
    plain += '\0';
    plain += password;
    const Auth result = Authenticate(session, "PLAIN", plain);
    if (result == Auth::Refused || result == Auth::OAuthRefused)
      WriteLog("ERROR: The log-in as " + login + " is not accepted" + Said(session, session.Said));
    return result == Auth::Ok;
  }
  for (int attempt = 0;; ++attempt) {
    const std::string answer = mechanism == AuthMechanism::XOAuth2
                                   ? XOAuth2Response(login, password)
                                   : OAuthBearerResponse(login, host, port, password);
    const Auth result = Authenticate(session, AuthMechanismName(mechanism), answer);
    if (result == Auth::Ok) return true;
    if (result == Auth::Broken) return false;
    if (attempt > 0 || !secret.FromCommand() || !InStep(session)) {
      WriteLog("ERROR: The " + std::string(AuthMechanismName(mechanism)) + " log-in as " + login +
               " is not accepted" + Said(session, session.Said));
      return false;
    }
    if (!secret.Renew(password, error)) {
      WriteLog(error);
      return false;
    }
    session.Secrets.Add(password);
  }
}

/// CAPABILITY, STARTTLS, the handshake and CAPABILITY again under TLS, whose
/// answer is the one that counts. False (logged) when the session cannot go
/// on.
bool UpgradeToTls(ImapSession& session, std::unique_ptr<TTlsStream>& tls, const std::string& host,
                  int port, const std::string& server) {
  if (!Capability(session)) return false;
  if (session.Caps.count("STARTTLS") == 0) {
    // Going on in the clear would send the password there.
    WriteLog("ERROR: The imap server " + server + " does not offer STARTTLS");
    return false;
  }
  const Status status = Command(session, "STARTTLS");
  LogRefusal(session, status, "STARTTLS is not accepted");
  if (status != Status::Ok) return false;
  if (session.Reader->Buffered() > 0) {
    // Whatever follows the response came in the clear, maybe from someone on
    // the path; read under TLS it would pass for the server's word.
    Abandon(session, "ERROR: The imap server " + server +
                         " sent data behind its STARTTLS response, connection dropped");
    return false;
  }
  session.Reader.reset();
  tls = StartServerTls(session.Socket, host, port, server, "imap");
  if (!tls) {
    session.Abandoned = true;
    return false;
  }
  session.Io = tls.get();
  session.Reader = std::make_unique<ImapReader>(*session.Io);
  return true;
}

/// A folder as a quoted IMAP string.
std::string FolderArgument(const std::string& folder) {
  std::string quoted;
  QuoteImapString(ImapFolderName(folder), quoted);
  return quoted;
}

/// "1,3,5:9" for the UIDs, which are sorted.
std::string UidSet(const std::vector<uint32_t>& uids) {
  std::string set;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += NumToStr(static_cast<int64_t>(uids[i]));
    if (j > i) set += ":" + NumToStr(static_cast<int64_t>(uids[j]));
    i = j + 1;
  }
  return set;
}

/// The key of an account in KESTRO.UID: "imap:" and the log-in, the host in
/// lower case (without the port) and the folder. No POP3 key begins so.
std::string AccountKey(const std::string& login, const std::string& host,
                       const std::string& folder) {
  std::string lower = host;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "imap:" + login + "@" + lower + "/" + folder;
}

std::string ValidityId(uint32_t validity) {
  return "V" + NumToStr(static_cast<int64_t>(validity));
}

std::string UidText(uint32_t uid) {
  return NumToStr(static_cast<int64_t>(uid));
}

struct Listed {
  uint32_t Uid;
  int64_t Size;
};

/// The UIDs and sizes of the selected folder, in one round trip, sorted by
/// UID. False when the session cannot go on.
bool ListFolder(ImapSession& session, std::vector<Listed>& listed) {
  listed.clear();
  if (session.Exists == 0) return true;
  bool overflow = false;
  const Status status =
      Command(session, "UID FETCH 1:* (UID RFC822.SIZE)", [&](const ImapResponse& response) {
        FetchItems items;
        if (!ParseFetch(response.Text, items) || items.Uid == 0) return;
        if (listed.size() >= kMaxListed) {
          overflow = true;
          return;
        }
        listed.push_back({items.Uid, items.Size});
      });
  LogRefusal(session, status, "The messages of the folder cannot be listed");
  if (status != Status::Ok) return false;
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.Uid < b.Uid; });
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const Listed& a, const Listed& b) { return a.Uid == b.Uid; }),
               listed.end());
  if (overflow)
    WriteLog("WARNING: The folder holds more than " + NumToStr(static_cast<int64_t>(kMaxListed)) +
             " messages, only those of the lowest UIDs are fetched in this run");
  return true;
}

/// Keep mode: what earlier runs fetched, and what this one does.
struct KeepState {
  std::string Key;
  std::string Validity;  // its id
  FetchedRecord Stored;
  std::unordered_set<uint32_t> FetchedNow;
  bool SaveDue = false;
  bool Partial = false;  // the listing was cut short: nothing may be forgotten
};

bool SaveState(KeepState& state, const std::vector<Listed>& listed) {
  if (!state.SaveDue && state.FetchedNow.empty()) return true;
  std::vector<std::string> ids{state.Validity};
  if (state.Partial) {
    for (size_t i = 0; i < state.Stored.Ids.Size(); ++i)
      if (state.Stored.Ids[i] != state.Validity) ids.emplace_back(state.Stored.Ids[i]);
    for (uint32_t uid : state.FetchedNow) ids.push_back(UidText(uid));
  } else {
    // The UIDs of messages gone from the folder are no use: the file does not
    // grow without end.
    for (const Listed& l : listed)
      if (state.FetchedNow.count(l.Uid) != 0 || state.Stored.Ids.Contains(UidText(l.Uid)))
        ids.push_back(UidText(l.Uid));
  }
  int32_t error = 0;
  if (!SaveFetchedIds(state.Key, nullptr, ids, error)) {
    WriteLog("ERROR: Could not write " + std::string(kFetchedIdsFile) +
             ", error no: " + NumToStr(error));
    return false;
  }
  // What was written is now the record.
  state.Stored = FetchedRecord{};
  state.Stored.Known = true;
  for (const std::string& id : ids) state.Stored.Ids.Add(id);
  state.Stored.Ids.Sort();
  state.FetchedNow.clear();
  state.SaveDue = false;
  return true;
}

/// Deletes or moves the messages whose netmail is stored. False (logged)
/// when the server refused: the messages stay, and later batches would fare
/// no better.
bool LetGo(ImapSession& session, const std::vector<uint32_t>& uids) {
  const ImapKeys& keys = session.User.Imap;
  if (uids.empty() || keys.After == ImapAfterMode::Keep) return true;
  const std::string set = UidSet(uids);
  const std::string count = NumToStr(static_cast<int64_t>(uids.size()));
  if (keys.After == ImapAfterMode::Move) {
    const std::string target = FolderArgument(keys.MoveTo);
    if (session.Caps.count("MOVE") != 0) {
      const Status status = Command(session, "UID MOVE " + set + " " + target);
      LogRefusal(session, status, "The messages cannot be moved to " + keys.MoveTo);
      if (status != Status::Ok) return false;
      WriteLog(count + " messages moved to " + keys.MoveTo);
      return true;
    }
    const Status status = Command(session, "UID COPY " + set + " " + target);
    LogRefusal(session, status, "The messages cannot be copied to " + keys.MoveTo);
    if (status != Status::Ok) return false;
  }
  Status status = Command(session, "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)");
  LogRefusal(session, status, "The messages cannot be flagged as deleted");
  if (status != Status::Ok) return false;
  // Without UIDPLUS only a plain EXPUNGE is left, which also removes what
  // another client flagged as deleted.
  status = Command(session, session.Caps.count("UIDPLUS") != 0 ? "UID EXPUNGE " + set : "EXPUNGE");
  LogRefusal(session, status, "The messages cannot be expunged");
  if (status != Status::Ok) return false;
  WriteLog(keys.After == ImapAfterMode::Move ? count + " messages moved to " + keys.MoveTo
                                             : count + " messages deleted from server");
  return true;
}

/// One batch: one UID FETCH of the messages' text, each literal into the work
/// file and on to the converter, then the batch stored, and only then are its
/// messages let go. False when the poll stops here.
bool FetchBatch(ImapSession& session, const std::vector<uint32_t>& uids, int64_t& ordinal,
                int64_t total, KeepState* keep, const std::vector<Listed>& listed) {
  TUser& user = session.User;
  NetmailBatch batch(SourceRemoval::AtOnce);
  const std::unordered_set<uint32_t> asked(uids.begin(), uids.end());
  std::unordered_set<uint32_t> received;
  std::vector<uint32_t> staged;  // in the order of the batch's netmails
  bool bodyWritten = false;
  int32_t writeError = 0;
  bool failed = false;

  const LiteralHandler onLiteral = [&](const std::string& before, int64_t size) {
    if (before.find(" FETCH ") == std::string::npos || !LiteralIsWholeMessage(before))
      return CopyLiteral(session, size, nullptr);
    if (size > FetchMessageLimit()) {
      // Listed within the bound, larger on the wire: reading on would have no
      // end that can be trusted.
      Abandon(session, "ERROR: A message of " + NumToStr(size) + " bytes comes, more than " +
                           NumToStr(FetchMessageLimit()) +
                           " bytes, connection dropped; it stays on the server");
      return false;
    }
    WriteLog("Getting message " + NumToStr(ordinal + 1) + " of " + NumToStr(total));
    TextWriter work(kWorkFile);
    if (!work.IsOpen()) {
      WriteLog("ERROR: Could not create the output file");
      failed = true;
      return CopyLiteral(session, size, nullptr);
    }
    const bool whole = CopyLiteral(session, size, &work);
    // Closing flushes what is buffered: only now is a full disk sure to show.
    work.Close();
    writeError = work.Error;
    bodyWritten = whole;
    return whole;
  };
  const UntaggedHandler onUntagged = [&](const ImapResponse& response) {
    if (!bodyWritten) return;
    bodyWritten = false;
    FetchItems items;
    ParseFetch(response.Text, items);
    if (asked.count(items.Uid) == 0 || !received.insert(items.Uid).second) {
      WriteLog("WARNING: The imap server sent a message that was not asked for, it is dropped");
      RemoveFile(kWorkFile);
      return;
    }
    ++ordinal;
    if (writeError != 0) {
      // A cut-off copy must never become netmail, let alone cost the original.
      WriteLog("ERROR: Could not write the output file " + std::string(kWorkFile) +
               ", error no: " + NumToStr(writeError));
      RemoveFile(kWorkFile);
      failed = true;
      return;
    }
    if (ConvertMessage(kWorkFile, user)) {
      staged.push_back(items.Uid);
      user.Changed = true;
    } else {
      WriteLog("ERROR: Message UID " + UidText(items.Uid) +
               " could not be converted, it stays on the server");
    }
    RemoveFile(kWorkFile);
  };
  const Status status =
      Command(session, "UID FETCH " + UidSet(uids) + " (UID RFC822.SIZE BODY.PEEK[])", onUntagged,
              onLiteral);
  LogRefusal(session, status, "The messages cannot be fetched");
  if (status != Status::Ok) failed = true;
  if (platform::Files().IsFile(kWorkFile)) RemoveFile(kWorkFile);

  // What was fetched before a failure is stored all the same; it is let go
  // only while the session is in step.
  const std::vector<NetmailBatch::Result> results = batch.Commit();
  std::vector<uint32_t> stored;
  for (size_t i = 0; i < results.size() && i < staged.size(); ++i) {
    if (results[i].Stored) {
      stored.push_back(staged[i]);
    } else {
      failed = true;
      WriteLog("ERROR: Message UID " + UidText(staged[i]) +
               " could not be converted, it stays on the server");
    }
  }
  std::sort(stored.begin(), stored.end());
  if (keep != nullptr) {
    for (uint32_t uid : stored) keep->FetchedNow.insert(uid);
    if (!SaveState(*keep, listed)) return false;
  } else if (InStep(session) && !LetGo(session, stored)) {
    return false;
  }
  return !failed && InStep(session);
}

/// The folders a check makes sure of: IMAP Folder, and the target of Move.
bool CheckFolders(ImapSession& session) {
  const ImapKeys& keys = session.User.Imap;
  std::vector<std::string> folders{keys.Folder};
  if (keys.After == ImapAfterMode::Move) folders.push_back(keys.MoveTo);
  for (const std::string& folder : folders) {
    const Status status = Command(session, "STATUS " + FolderArgument(folder) + " (MESSAGES)");
    LogRefusal(session, status, "The imap folder " + folder + " cannot be found");
    if (status != Status::Ok) return false;
  }
  return true;
}

/// Fetches what is new in the selected folder, batch by batch.
void FetchNew(ImapSession& session, const std::string& login, const std::string& host) {
  TUser& user = session.User;
  const ImapKeys& keys = user.Imap;
  std::vector<Listed> listed;
  if (!ListFolder(session, listed)) return;

  std::unique_ptr<KeepState> keep;
  if (keys.After == ImapAfterMode::Keep) {
    keep = std::make_unique<KeepState>();
    keep->Key = AccountKey(login, host, keys.Folder);
    keep->Validity = ValidityId(session.Validity);
    keep->Partial = listed.size() >= kMaxListed;
    switch (LoadFetchedIds(keep->Key, nullptr, kMaxListed + 1, kMaxIdBytes, keep->Stored)) {
      case FetchedLoad::Unreadable:
        // Without the record of earlier runs, going on would fetch them again.
        return;
      case FetchedLoad::TooLarge:
        WriteLog("ERROR: " + std::string(kFetchedIdsFile) + " holds more UIDs of " + keep->Key +
                 " than are kept, nothing is fetched");
        return;
      case FetchedLoad::Loaded:
        break;
    }
    if (keep->Stored.Known && !keep->Stored.Ids.Contains(keep->Validity)) {
      // The folder was made anew: its UIDs say nothing of what was fetched.
      // Fetching all once more may bring duplicates; anything else may lose
      // mail.
      WriteLog("WARNING: The imap folder " + keys.Folder + " of " + login + "@" + host +
               " has a new UIDVALIDITY, its messages are fetched once more");
      keep->Stored = FetchedRecord{};
      keep->SaveDue = true;
    }
    if (!keep->Stored.Known) keep->SaveDue = true;
    size_t onServer = 0;
    for (const Listed& l : listed)
      if (keep->Stored.Ids.Contains(UidText(l.Uid))) ++onServer;
    if (keep->Stored.Known && onServer + 1 != keep->Stored.Ids.Size() && !keep->Partial)
      keep->SaveDue = true;
  }

  std::vector<Listed> fresh;
  for (const Listed& l : listed)
    if (!keep || !keep->Stored.Ids.Contains(UidText(l.Uid))) fresh.push_back(l);
  const int64_t total = static_cast<int64_t>(fresh.size());
  WriteLog(NumToStr(total) + " new messages for " + user.Name);

  int64_t ordinal = 0;
  std::vector<uint32_t> uids;
  bool going = true;
  for (size_t i = 0; going && i < fresh.size(); ++i) {
    const Listed& l = fresh[i];
    if (l.Size > FetchMessageLimit()) {
      // Left alone before a byte of it is sent.
      WriteLog("ERROR: Message UID " + UidText(l.Uid) + " is larger than " +
               NumToStr(FetchMessageLimit()) + " bytes, it stays on the server");
      ++ordinal;
      if (keep) {
        // Fetching it again would fail again, run after run.
        WriteLog("WARNING: Message UID " + UidText(l.Uid) + " is skipped for good");
        keep->FetchedNow.insert(l.Uid);
      }
    } else {
      uids.push_back(l.Uid);
    }
    if (uids.size() == NetmailBatch::kCapacity || (i + 1 == fresh.size() && !uids.empty())) {
      going = FetchBatch(session, uids, ordinal, total, keep.get(), listed);
      uids.clear();
    }
  }
  if (keep && going) SaveState(*keep, listed);
}

// One IMAP session for `user`. With `check` set the session ends after the
// log-in and the folder check.
bool Poll(TUser& user, ImapCheckResult* check) {
  const ImapKeys& keys = user.Imap;
  if (keys.Account.empty()) return false;
  // Reported when the configuration was read.
  if (keys.Security == ImapSecurityMode::Invalid || keys.After == ImapAfterMode::Invalid)
    return false;
  // Reported when the configuration was read: the mail stays on the server.
  if (user.FilesRefused) return false;
  const std::string who = user.Name + "(" + user.Address + ")";
  const size_t at = keys.Account.rfind('@');
  if (at == std::string::npos || at == 0) {
    WriteLog("ERROR: There is no IMAP user name defined for " + who);
    return false;
  }
  if (!keys.Password.empty() && !keys.PasswordCommand.empty()) {
    WriteLog("ERROR: IMAP Password and IMAP Password Command are both set for " + who +
             ", the IMAP mailbox of this user is not checked");
    return false;
  }
  if (keys.Password.empty() && keys.PasswordCommand.empty()) {
    WriteLog("ERROR: There is no IMAP Password or IMAP Password Command for " + who);
    return false;
  }
  AuthMechanism mechanism = AuthMechanism::Password;
  if (!ParseAuthMechanism(Trim(keys.Auth), mechanism)) {
    WriteLog("ERROR: `IMAP Auth' is not Password, XOAUTH2 or OAUTHBEARER for " + who +
             ", the IMAP mailbox of this user is not checked");
    return false;
  }
  const std::string login = keys.Account.substr(0, at);
  const std::string server = keys.Account.substr(at + 1);
  const bool implicitTls = keys.Security == ImapSecurityMode::Tls;
  std::string host;
  int port = 0;
  if (!SplitHostPort(server, host, port)) {
    WriteLog("ERROR: The IMAP server " + server + " of " + who +
             " is not a host, [IPv6 address] or either of them with :port");
    return false;
  }
  if (port == 0) port = implicitTls ? imapTlsPort : imapPort;
  if (check != nullptr) {
    check->Host = host;
    check->Port = port;
  }
  if (keys.Security == ImapSecurityMode::None && !IsLoopbackName(host)) {
    // The log-in would cross the network readable by anyone on the path.
    WriteLog("ERROR: IMAP Security=None would send the password to " + server +
             " in the clear, the IMAP mailbox of " + who +
             " is not checked; set IMAP Security=STARTTLS or TLS");
    return false;
  }
  // One secret per account for the whole run, as SMTP and POP3 keep it: a
  // second poll, or a second user of the same mailbox, runs no command again.
  const std::shared_ptr<AccountSecret> secret =
      RunAccountSecret("IMAP " + keys.Account, keys.Password, keys.PasswordCommand,
                       "IMAP Password Command", "User #" + std::to_string(user.Number));

  TSocket socket;
  if (socket.Status != 0) {
    WriteLog("ERROR: Could not open socket, error no: " + NumToStr(socket.Status));
    return false;
  }
  WriteLog("Trying IMAP mail server - " + server);
  if (!socket.Connect(host, port)) {
    WriteLog("ERROR: Could not connect to imap server " + server);
    return false;
  }
  WriteLog("Connected to " + server);
  // The reader goes first, then TLS, then the socket.
  std::unique_ptr<TTlsStream> tls;
  std::string hint;
  if (port == 993 && !implicitTls) hint = "port 993 expects IMAP Security=TLS";
  if (port == 143 && implicitTls) hint = "port 143 expects IMAP Security=STARTTLS";
  if (implicitTls) {
    tls = StartServerTls(socket, host, port, server, "imap", hint);
    if (!tls) return false;
  }
  platform::TStream& io = tls ? static_cast<platform::TStream&>(*tls) : socket;
  ImapSession session(user, socket, &io);
  bool loggedIn = false;
  bool passed = false;
  {
    // A server on the port of TLS from the first byte waits silently for a
    // handshake that never comes.
    ImapResponse greeting;
    const bool silentPort = !implicitTls && !hint.empty();
    bool greeted =
        NextResponse(session, greeting, {},
                     !silentPort            ? -1
                     : SocketTimeout() == 0 ? kTlsPortGreetingWait
                                            : std::min(SocketTimeout(), kTlsPortGreetingWait));
    const std::string word = greeted ? FirstWord(greeting.Text) : "";
    if (greeted && (greeting.Tag != "*" || (word != "OK" && word != "PREAUTH"))) {
      WriteLog("ERROR: IMAP server is not ready" + Said(session, greeting.Text));
      greeted = false;
    } else if (!greeted && silentPort) {
      WriteLog("ERROR: No greeting from the imap server " + server + ": " + hint);
    }
    const bool preauth = word == "PREAUTH";
    bool ready = greeted;
    if (ready && keys.Security == ImapSecurityMode::StartTls) {
      if (preauth) {
        WriteLog("ERROR: The imap server " + server + " logged in before STARTTLS");
        ready = false;
      } else {
        ready = UpgradeToTls(session, tls, host, port, server);
      }
    }
    if (ready && !preauth) {
      ready = Capability(session) && LogIn(session, mechanism, login, *secret, host, port) &&
              Capability(session);
    } else if (ready) {
      // Logged in already: what it may do is still to be asked.
      ready = Capability(session);
    }
    loggedIn = ready;
    if (check != nullptr) {
      if (loggedIn) {
        check->LoggedIn = true;
        check->TlsProtocol = tls ? tls->Protocol() : "";
        passed = CheckFolders(session);
      }
    } else if (loggedIn) {
      const Status status =
          Command(session, "SELECT " + FolderArgument(keys.Folder), [&](const ImapResponse& r) {
            uint32_t validity = 0;
            int64_t exists = 0;
            if (ResponseCodeNumber(r.Text, "UIDVALIDITY", validity)) session.Validity = validity;
            if (ExistsCount(r.Text, exists)) session.Exists = exists;
          });
      LogRefusal(session, status, "The imap folder " + keys.Folder + " cannot be selected");
      if (status == Status::Ok && keys.After == ImapAfterMode::Keep && session.Validity == 0) {
        WriteLog("ERROR: The imap server gives no UIDVALIDITY for " + keys.Folder +
                 ", so what was fetched cannot be told apart");
      } else if (status == Status::Ok) {
        FetchNew(session, login, host);
        passed = InStep(session);
      }
    }
    // LOGOUT only in step; otherwise the connection is just closed. Neither
    // expunges anything.
    if (InStep(session)) Command(session, "LOGOUT", {}, {}, true);
  }
  WriteLog("Connection finished");
  session.Reader.reset();
  return passed;
}

}  // namespace

void PollImapUser(TUser& user) {
  Poll(user, nullptr);
}

bool CheckImapServer(TUser& user, ImapCheckResult& result) {
  result = ImapCheckResult{};
  return Poll(user, &result);
}

void SetImapPort(int port) {
  imapPort = port;
}

void SetImapTlsPort(int port) {
  imapTlsPort = port;
}
