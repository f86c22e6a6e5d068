// PopMode: one POP3 connection per user, each new message fetched into the work
// file and handed to the netmail converter.
#include "pop3/PopClient.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/Credentials.h"
#include "config/Config.h"
#include "fetch/Fetch.h"
#include "fetch/FetchedIds.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "log/SentSecrets.h"
#include "net/TSocket.h"
#include "net/TTextReader.h"
#include "platform/Platform.h"
#include "tls/TTlsStream.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

namespace {

constexpr char kWorkFile[] = "KESTRO.POP";
// A status reply is one short line (a POP3 server keeps it within 512 octets);
// eight times that still fits any real greeting, and a longer one means the
// server is not speaking POP3 at all.
constexpr size_t kMaxReplyLine = 4096;
// Message lines are copied in pieces of at most this size, so a line without
// an end costs no more memory than one piece.
constexpr size_t kMessagePiece = 16384;

// The most new messages noted as too large from one LIST: a few numbers of
// memory each, and no server holds that many real ones.
constexpr size_t kMaxOversized = 65536;

// The unique ids are held like the LIST answer: within a bound, whatever the
// server lists. A mailbox of more messages, or of longer ids, is counted by
// number, as a server without UIDL is. The bound also applies to an account's
// record in KESTRO.UID, which never holds more ids than one listing.
constexpr size_t kMaxListedIds = 65536;
constexpr size_t kMaxIdBytes = 1024 * 1024;

int popPort = 110;
int popTlsPort = 995;

/// The state of one user's poll.
struct PopSession {
  PopSession(TUser& user, TSocket& socket, platform::TStream* io,
             std::unique_ptr<TTextReader> reader)
      : User(user), Socket(socket), Io(io), Reader(std::move(reader)) {}

  TUser& User;
  TSocket& Socket;        // deadlines and Status, also under TLS
  platform::TStream* Io;  // what is read and written: the socket or TLS over it
  std::unique_ptr<TTextReader> Reader;
  std::string Reply;  // the last reply line
  int64_t Count = 0;  // messages on the server, from STAT
  int64_t Start = 0;  // messages already fetched in keep mode
  // The messages converted into the open netmail batch, in order, and whether
  // the server accepted their DELE.
  struct Converted {
    int64_t Number;
    bool Marked;
  };
  std::vector<Converted> Staged;
  std::vector<int64_t> Marked;  // marked for deletion, netmail stored
  // Set when the marks can no longer be trusted: the session must then end
  // without QUIT, which is what makes a POP3 server carry out the deletions.
  bool Abandoned = false;
  // The new messages the server listed as larger than FetchMessageLimit(), in
  // ascending order.
  std::vector<int64_t> Oversized;
  // Keep mode by unique ids: the ids the server listed, in its order, and
  // where the id of message n stands among them (Slot[n - 1]); the record of
  // earlier runs; the listed messages fetched in this run, by slot.
  bool ByIds = false;
  IdList Listed;
  std::vector<uint32_t> Slot;
  FetchedRecord Stored;
  std::vector<bool> FetchedNow;
  // The file must be written even if nothing new is fetched: the record is new,
  // stands under an older key, or names messages no longer on the server.
  bool SaveDue = false;
  size_t FetchedSinceSave = 0;
  // What no reply may carry into the log: some servers quote the refused PASS.
  SentSecrets Secrets;
};

bool DeleteMode(const TUser& user) {
  return user.PopLastread < 0;
}

/// The unique id of message `number` (ByIds only).
std::string_view IdOf(const PopSession& session, int64_t number) {
  return session.Listed[session.Slot[static_cast<size_t>(number - 1)]];
}

/// Notes message `number` as fetched, should the session go by ids.
void MarkFetched(PopSession& session, int64_t number) {
  if (!session.ByIds) return;
  const uint32_t slot = session.Slot[static_cast<size_t>(number - 1)];
  if (session.FetchedNow[slot]) return;
  session.FetchedNow[slot] = true;
  ++session.FetchedSinceSave;
}

/// Forgets the listing, memory and all.
void DropIds(PopSession& session) {
  session.Listed = IdList{};
  session.Slot = {};
}

/// True while every reply can still be matched to its command. Once the reader
/// is gone (a reply too long or too late, a message cut off) or the connection
/// has ended, part of some reply may be left unread: a QUIT then would meet
/// that data instead of a reply, and closing on unread data resets the
/// connection, which makes the server drop every deletion mark anyway.
bool InStep(const PopSession& session) {
  return !session.Abandoned && session.Reader && !session.Reader->EndOfData;
}

/// Ends the reading side of a session that can no longer be followed: every
/// later reply comes back empty, so the poll winds up at once.
void DropReader(PopSession& session) {
  session.Reader.reset();
}

/// The next status reply line; empty once the connection has ended (or when no
/// reader could be made because the server closed before its greeting). A line
/// beyond kMaxReplyLine ends the session.
std::string NextLine(PopSession& session) {
  std::string line;
  if (!session.Reader) return line;
  // A status line arrives whole within one time-out, not byte by byte forever.
  session.Socket.SetDeadline(SocketTimeout());
  const bool tooLong = session.Reader->ReadLine(line, kMaxReplyLine);
  const bool late = session.Socket.PastDeadline;
  session.Socket.SetDeadline(0);
  if (late) {
    // Cut off where the time ran out: whatever it begins with, it is no reply.
    WriteLog("ERROR: The reply of the server did not arrive whole in time, connection dropped");
    DropReader(session);
    line.clear();
  } else if (tooLong) {
    WriteLog("ERROR: The reply of the server is longer than " + NumToStr(kMaxReplyLine) +
             " characters, connection dropped");
    DropReader(session);
    line.clear();
  }
  return line;
}

bool IsPositive(const std::string& reply) {
  return UpperCase(reply.substr(0, 3)) == "+OK";
}

void SendCommand(PopSession& session, const std::string& text) {
  const std::string line = text + "\r\n";
  // A broken connection shows at the next reply, which will be missing.
  session.Io->Write(line.data(), static_cast<int32_t>(line.size()));
}

/// The text of a negative reply after its status, as it may be logged.
std::string ReplyText(const PopSession& session, const std::string& reply, size_t from) {
  return session.Secrets.Blank(reply.size() > from ? reply.substr(from) : std::string());
}

bool CheckReply(PopSession& session, const std::string& errorText) {
  session.Reply = NextLine(session);
  if (IsPositive(session.Reply)) return true;
  std::string text = ReplyText(session, session.Reply, 5);
  if (!text.empty()) text = ", server responce: " + text;
  WriteLog("ERROR: " + errorText + text);
  return false;
}

bool Command(PopSession& session, const std::string& text, const std::string& errorText) {
  SendCommand(session, text);
  return CheckReply(session, errorText);
}

/// The message count of a STAT reply: the first run of digits after "+OK". A
/// count that does not fit is taken as the largest one, which the retrieval
/// loop ends on at the first missing message anyway.
int64_t StatCount(const std::string& reply) {
  const std::string rest = reply.size() > 3 ? reply.substr(3) : std::string();
  size_t at = 0;
  while (at < rest.size() && !IsDigit(rest[at])) ++at;
  int64_t value = 0;
  for (; at < rest.size() && IsDigit(rest[at]); ++at) {
    value = value * 10 + (rest[at] - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return value;
}

/// Copies the message that follows a positive RETR reply into the work file,
/// line by line, a long line piece by piece. True when the terminating "."
/// arrived; `writeError` gets the first failure of the work file (0 when it is
/// complete on disk); `tooLarge` is set when the message went past
/// FetchMessageLimit(), which leaves the rest of it unread and the session ended;
/// `tooSlow` when it came slower than kMinBytesPerSecond, likewise.
bool CopyMessage(PopSession& session, TextWriter& work, int32_t& writeError, bool& tooLarge,
                 bool& tooSlow) {
  bool complete = false;
  bool lineStart = true;  // the next piece begins a line
  int64_t received = 0;
  const int window = 2 * SocketTimeout();
  const int64_t bytesPerWindow = kMinBytesPerSecond * window / 1000;
  int64_t windowStart = 0;
  session.Socket.SetDeadline(window);
  std::string piece;
  while (session.Reader) {
    const bool goesOn = session.Reader->ReadLine(piece, kMessagePiece);
    if (lineStart && !goesOn && piece == ".") {
      complete = true;
      break;
    }
    // The server doubled the leading dot of every such line so that none could
    // be taken for the end of the message; the message as written has one.
    if (lineStart && piece.size() > 1 && piece[0] == '.') piece.erase(0, 1);
    // Counted as the message is stored, with CR LF line ends and single dots:
    // that is the size a server gives in its LIST reply, so a message it
    // listed within the bound is never cut off here.
    received += static_cast<int64_t>(piece.size()) + (goesOn ? 0 : 2);
    if (window > 0 && session.Socket.Status == 0 && received - windowStart >= bytesPerWindow) {
      windowStart = received;
      session.Socket.SetDeadline(window);
    }
    if (received > FetchMessageLimit()) {
      tooLarge = true;
      DropReader(session);
      break;
    }
    if (goesOn) {
      work.Write(piece);
    } else {
      work.WriteLine(piece);
    }
    lineStart = !goesOn;
    if (session.Socket.Status != 0 || session.Reader->EndOfData) break;
  }
  if (!complete && session.Socket.PastDeadline) {
    tooSlow = true;
    DropReader(session);
  }
  session.Socket.SetDeadline(0);
  // Closing flushes what is buffered: only now is a full disk sure to show.
  work.Close();
  writeError = work.Error;
  return complete;
}

/// The numbers of a scan listing line ("n size"), with anything after them
/// ignored; false when the line does not begin so. A number beyond what fits is
/// taken as the largest one.
bool ParseScanLine(const std::string& line, int64_t& number, int64_t& size) {
  size_t at = 0;
  auto nextNumber = [&](int64_t& value) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size() || !IsDigit(line[at])) return false;
    value = 0;
    for (; at < line.size() && IsDigit(line[at]); ++at) {
      if (value <= (INT64_MAX - 9) / 10) value = value * 10 + (line[at] - '0');
    }
    return true;
  };
  return nextNumber(number) && nextNumber(size);
}

/// The next line of a multi-line listing (LIST, UIDL) into `line`; false at its
/// end, or when the session fell out of step. A listing longer than the count
/// STAT gave cannot be followed: it is logged and the session dropped.
bool NextListingLine(PopSession& session, int64_t& lines, std::string& line) {
  line = NextLine(session);
  if (!InStep(session) || line == ".") return false;
  if (++lines > session.Count) {
    WriteLog("ERROR: The server lists more than " + NumToStr(session.Count) +
             " messages, connection dropped");
    DropReader(session);
    return false;
  }
  return true;
}

/// Asks the sizes of all messages with one LIST, a single round trip however
/// many there are, and notes the new ones over the bound. A server that refuses
/// LIST leaves only the bound on the wire. Every line of the listing is read, to
/// its end, so that the next reply is the next command's; a listing longer than
/// the count STAT gave cannot be followed and ends the session.
void ListSizes(PopSession& session) {
  SendCommand(session, "LIST");
  if (!IsPositive(NextLine(session))) return;
  int64_t lines = 0;
  std::string line;
  while (NextListingLine(session, lines, line)) {
    int64_t number = 0;
    int64_t size = 0;
    // Memory stays bounded whatever the server lists; a message beyond these is
    // still stopped by the bound on the wire.
    if (ParseScanLine(line, number, size) && number > session.Start && number <= session.Count &&
        size > FetchMessageLimit() && session.Oversized.size() < kMaxOversized)
      session.Oversized.push_back(number);
  }
  std::sort(session.Oversized.begin(), session.Oversized.end());
}

/// What became of one message.
enum class Fetch {
  Done,     // converted (and marked for deletion in delete mode)
  Skipped,  // left on the server for good reason; the poll goes on
  Failed,   // the poll stops here
};

/// Message `number`, the `ordinal`th of `total` new ones.
Fetch RetrieveMessage(PopSession& session, int64_t number, int64_t ordinal, int64_t total) {
  TUser& user = session.User;
  WriteLog("Getting message " + NumToStr(ordinal) + " of " + NumToStr(total));
  // A message listed over the bound is left alone before a byte of it is sent.
  // Cutting it off during RETR would leave the rest of it unread, and the
  // session could not be ended with QUIT.
  if (std::binary_search(session.Oversized.begin(), session.Oversized.end(), number)) {
    WriteLog("ERROR: Message " + NumToStr(number) + " is larger than " +
             NumToStr(FetchMessageLimit()) + " bytes, it stays on the server");
    // Fetching it again would fail again, run after run; in keep mode stopping
    // here would also fetch every message before it again each time. So keep
    // mode moves on past it, and says so.
    if (!DeleteMode(user))
      WriteLog("WARNING: Message " + NumToStr(number) +
               " is skipped for good: POP Lastread moves past it");
    MarkFetched(session, number);
    return Fetch::Skipped;
  }

  int32_t writeError = 0;
  bool complete = false;
  bool tooLarge = false;
  bool tooSlow = false;
  {
    // Made before RETR, so that a work file that cannot be made leaves no
    // message text unread on the connection.
    TextWriter work(kWorkFile);
    if (!work.IsOpen()) {
      WriteLog("ERROR: Could not create the output file");
      return Fetch::Failed;
    }
    SendCommand(session, "RETR " + NumToStr(number));
    const std::string reply = NextLine(session);
    if (!IsPositive(reply)) {
      WriteLog("ERROR: Could not retrieve message, server responce:" +
               ReplyText(session, reply, 4));
      work.Close();
      RemoveFile(kWorkFile);
      return Fetch::Failed;
    }
    complete = CopyMessage(session, work, writeError, tooLarge, tooSlow);
  }
  if (tooSlow) {
    WriteLog("ERROR: Message " + NumToStr(number) + " arrives slower than " +
             NumToStr(kMinBytesPerSecond) + " bytes a second, it stays on the server");
    RemoveFile(kWorkFile);
    return Fetch::Failed;
  }
  if (tooLarge) {
    WriteLog("ERROR: Message " + NumToStr(number) + " is larger than " +
             NumToStr(FetchMessageLimit()) + " bytes, it stays on the server");
    RemoveFile(kWorkFile);
    return Fetch::Failed;
  }
  if (!complete) {
    WriteLog("ERROR: Connection to server lost");
    RemoveFile(kWorkFile);
    return Fetch::Failed;
  }
  if (writeError != 0) {
    // A cut-off copy must never become netmail, let alone cost the original.
    WriteLog("ERROR: Could not write the output file " + std::string(kWorkFile) +
             ", error no: " + NumToStr(writeError));
    RemoveFile(kWorkFile);
    return Fetch::Failed;
  }

  if (!ConvertMessage(kWorkFile, user)) {
    // The converter has said why. The message stays on the server: in delete
    // mode the next messages may still go through; in keep mode POP Lastread
    // must not move past it, so the poll stops here.
    WriteLog("ERROR: Message " + NumToStr(number) +
             " could not be converted, it stays on the server");
    RemoveFile(kWorkFile);
    return DeleteMode(user) ? Fetch::Skipped : Fetch::Failed;
  }

  // Marked for deletion now, deleted only at QUIT, which comes after the
  // netmail is stored.
  bool marked = false;
  if (DeleteMode(user)) {
    SendCommand(session, "DELE " + NumToStr(number));
    marked = CheckReply(session, "Could not delete the message from server");
    if (marked) WriteLog("Message deleted from server");
  }
  session.Staged.push_back({number, marked});
  user.Changed = true;
  return Fetch::Done;
}

/// Stores the netmails of the open batch. True when all are stored. When one is
/// not, its message must stay on the server: every deletion mark is undone
/// (RSET) and only the messages whose netmail is stored are marked again; if
/// the server will not undo them, the session is abandoned without QUIT.
bool CommitBatch(PopSession& session, NetmailBatch& batch) {
  const std::vector<NetmailBatch::Result> results = batch.Commit();
  bool all = true;
  for (size_t i = 0; i < results.size(); ++i) {
    const PopSession::Converted& c = session.Staged[i];
    if (results[i].Stored) {
      if (c.Marked) session.Marked.push_back(c.Number);
      // Only now, with its netmail on the disk, does a message count as fetched.
      MarkFetched(session, c.Number);
    } else {
      all = false;
      WriteLog("ERROR: Message " + NumToStr(c.Number) +
               " could not be converted, it stays on the server");
    }
  }
  session.Staged.clear();
  if (all || !DeleteMode(session.User) || !InStep(session)) return all;
  if (!Command(session, "RSET", "Could not undo the deletions")) {
    session.Abandoned = true;
    return false;
  }
  // A mark the server refuses now only leaves a converted message on the
  // server: a duplicate later, never a loss.
  for (int64_t number : session.Marked)
    Command(session, "DELE " + NumToStr(number), "Could not delete the message from server");
  return false;
}

/// What UIDL gave.
enum class IdListing {
  Used,     // every message has its id
  Refused,  // the server has no UIDL, or gave a listing that cannot be used
  Failed,   // the session cannot go on
};

/// An id as the protocol allows it: printable ASCII without blanks.
bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 512) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

/// Asks the unique ids of all messages with one UIDL. As with LIST, every line
/// of the listing is read, and one longer than the count STAT gave ends the
/// session; what is kept of it stays within kMaxListedIds and kMaxIdBytes. A
/// listing is used only when it gives every message exactly one id and no id
/// twice: of two messages under one id, the second would pass for fetched.
IdListing ListIds(PopSession& session) {
  const std::string fallback = ", messages are counted by their numbers";
  if (session.Count > static_cast<int64_t>(kMaxListedIds)) {
    WriteLog("WARNING: The server holds " + NumToStr(session.Count) + " messages, more than the " +
             NumToStr(static_cast<int64_t>(kMaxListedIds)) + " whose unique ids are kept" +
             fallback);
    return IdListing::Refused;
  }
  SendCommand(session, "UIDL");
  const bool offered = IsPositive(NextLine(session));
  if (!InStep(session)) return IdListing::Failed;
  if (!offered) return IdListing::Refused;
  bool usable = true;
  bool tooLong = false;
  session.Slot.assign(static_cast<size_t>(session.Count), UINT32_MAX);
  int64_t lines = 0;
  std::string line;
  while (NextListingLine(session, lines, line)) {
    // Once unusable, the rest is only read, so that the next reply is the next
    // command's.
    if (!usable) continue;
    size_t at = 0;
    int64_t number = 0;
    while (at < line.size() && IsDigit(line[at]) && number <= INT32_MAX)
      number = number * 10 + (line[at++] - '0');
    const std::string_view id =
        at < line.size() && line[at] == ' ' ? std::string_view(line).substr(at + 1) : "";
    if (number < 1 || number > session.Count || !ValidId(std::string(id)) ||
        session.Slot[static_cast<size_t>(number - 1)] != UINT32_MAX) {
      usable = false;
      continue;
    }
    if (session.Listed.Bytes() + id.size() > kMaxIdBytes) {
      usable = false;
      tooLong = true;
      DropIds(session);
      continue;
    }
    session.Slot[static_cast<size_t>(number - 1)] = static_cast<uint32_t>(session.Listed.Size());
    session.Listed.Add(id);
  }
  if (!InStep(session)) {
    if (session.Reader && session.Reader->EndOfData) WriteLog("ERROR: Connection to server lost");
    DropIds(session);
    return IdListing::Failed;
  }
  if (usable && static_cast<int64_t>(session.Listed.Size()) == session.Count) {
    session.Listed.Sort();
    if (!session.Listed.HasDuplicates()) return IdListing::Used;
  }
  DropIds(session);
  if (tooLong) {
    WriteLog("WARNING: The unique ids the server gives take more than " +
             NumToStr(static_cast<int64_t>(kMaxIdBytes)) + " characters" + fallback);
  } else {
    WriteLog("WARNING: The unique ids the server gives cannot be used" + fallback);
  }
  return IdListing::Refused;
}

/// The key of an account in KESTRO.UID: the log-in and the host, in lower
/// case, without the port. Moving an account to another port, or writing its
/// host in other letters, keeps what was fetched from it. Earlier versions
/// keyed it by the POP value as written, which gives the same key here.
std::string AccountKey(const std::string& pop) {
  const size_t at = pop.rfind('@');
  std::string host;
  int port = 0;
  if (at == std::string::npos || !SplitPopServer(pop.substr(at + 1), 0, host, port)) return pop;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return pop.substr(0, at) + "@" + host;
}

/// Writes the fetched ids of messages still on the server, when they changed:
/// the ids of messages deleted meanwhile are no use, and the file does not grow
/// without end. False (logged) when the file could not be written.
bool SaveIds(PopSession& session) {
  if (!session.SaveDue && session.FetchedSinceSave == 0) return true;
  std::vector<std::string> keep;
  for (size_t slot = 0; slot < session.Listed.Size(); ++slot) {
    const std::string_view id = session.Listed[slot];
    if (session.FetchedNow[slot] || session.Stored.Ids.Contains(id)) keep.emplace_back(id);
  }
  int32_t error = 0;
  if (!SaveFetchedIds(AccountKey(session.User.Pop), AccountKey, keep, error)) {
    WriteLog("ERROR: Could not write " + std::string(kFetchedIdsFile) +
             ", error no: " + NumToStr(error));
    return false;
  }
  session.SaveDue = false;
  session.FetchedSinceSave = 0;
  return true;
}

/// QUIT, which makes the server carry out the deletions, and only while the
/// session is in step; otherwise the connection is just closed, and the server
/// deletes nothing. The reply to QUIT is read when messages were marked: only a
/// positive one says that they are gone.
void EndSession(PopSession& session, bool loggedIn) {
  if (!InStep(session)) {
    // Every "Message deleted from server" of this session is void.
    if (loggedIn && DeleteMode(session.User))
      WriteLog("ERROR: Session ended without QUIT, so that no message is deleted from the server");
  } else {
    SendCommand(session, "QUIT");
    if (!session.Marked.empty()) {
      const std::string reply = NextLine(session);
      if (!IsPositive(reply)) {
        std::string text = ReplyText(session, reply, 5);
        if (!text.empty()) text = ", server responce: " + text;
        WriteLog("ERROR: The server did not confirm the deletions at QUIT, " +
                 NumToStr(static_cast<int64_t>(session.Marked.size())) +
                 " fetched messages may still be on it" + text);
      }
    }
  }
  WriteLog("Connection finished");
}

/// Reads a multi-line reply (after its positive first line) to its end; true
/// when one of its lines begins with the word `word`.
bool ReadListing(PopSession& session, const std::string& word) {
  bool found = false;
  for (;;) {
    const std::string line = NextLine(session);
    if (!InStep(session) || line == ".") break;
    const std::string first = UpperCase(line.substr(0, line.find(' ')));
    if (first == word) found = true;
  }
  return found;
}

/// CAPA, STLS, the handshake, and CAPA again under TLS, whose answer is the one
/// that counts: what came before was in the clear. False (logged) when the
/// session cannot go on; it is then either to be ended with QUIT, or abandoned.
bool UpgradeToTls(PopSession& session, std::unique_ptr<TTlsStream>& tls, const std::string& host,
                  int port, const std::string& server) {
  SendCommand(session, "CAPA");
  const bool offered = IsPositive(NextLine(session)) && ReadListing(session, "STLS");
  if (!offered) {
    // Going on in the clear would send the password there.
    WriteLog("ERROR: The pop server " + server + " does not offer STLS");
    return false;
  }
  if (!InStep(session)) {
    WriteLog("ERROR: Connection to server lost");
    return false;
  }
  if (!Command(session, "STLS", "STLS is not accepted")) return false;
  if (session.Reader->Unread() > 0) {
    // Whatever follows the reply came in the clear, maybe from someone on the
    // path; read under TLS it would pass for the server's word.
    WriteLog("ERROR: The pop server " + server +
             " sent data behind its STLS reply, connection dropped");
    session.Abandoned = true;
    return false;
  }
  DropReader(session);
  tls = StartServerTls(session.Socket, host, port, server, "pop");
  if (!tls) {
    session.Abandoned = true;
    return false;
  }
  session.Io = tls.get();
  // The server speaks only when asked: the reader reads once when made.
  SendCommand(session, "CAPA");
  session.Reader = CreateTextReader(*session.Io);
  if (IsPositive(NextLine(session))) ReadListing(session, "");
  if (!InStep(session)) {
    WriteLog("ERROR: Connection to server lost");
    return false;
  }
  return true;
}

/// Whether `reply` is a continuation ("+ " and a challenge), not "+OK".
bool IsContinuation(const std::string& reply) {
  return reply == "+" || reply.rfind("+ ", 0) == 0;
}

/// SASL XOAUTH2 or OAUTHBEARER (RFC 5034) with the token, sent whether or not
/// the server lists the mechanism. A refused token is renewed once (token
/// helpers refresh on demand) and tried once more.
bool LogInWithToken(PopSession& session, AccountSecret& secret, std::string token,
                    const std::string& login, const std::string& host, int port) {
  const AuthMechanism mechanism = session.User.PopAuth;
  const std::string name = AuthMechanismName(mechanism);
  const std::string refused = "Login with AUTH " + name + " is not accepted";
  for (bool renewed = false;; renewed = true) {
    const std::string response = SaslOAuthResponse(mechanism, login, host, port, token);
    session.Secrets.Add(token);
    session.Secrets.Add(response);
    // A command line has at most 255 octets: a longer initial response (any
    // real token) follows the server's empty challenge.
    const std::string withResponse = "AUTH " + name + " " + response;
    if (withResponse.size() + 2 <= 255) {
      SendCommand(session, withResponse);
    } else {
      SendCommand(session, "AUTH " + name);
      session.Reply = NextLine(session);
      if (!IsContinuation(session.Reply)) {
        std::string text = ReplyText(session, session.Reply, 5);
        WriteLog("ERROR: " + refused + (text.empty() ? "" : ", server responce: " + text));
        return false;
      }
      SendCommand(session, response);
    }
    session.Reply = NextLine(session);
    // The server's error (JSON) waits for an empty answer before the -ERR.
    if (IsContinuation(session.Reply)) {
      SendCommand(session, "");
      session.Reply = NextLine(session);
    }
    if (IsPositive(session.Reply)) return true;
    std::string text = ReplyText(session, session.Reply, 5);
    WriteLog("ERROR: " + refused + (text.empty() ? "" : ", server responce: " + text));
    if (renewed || !InStep(session) || !secret.FromCommand()) return false;
    std::string error;
    if (!secret.Renew(token, error)) {
      WriteLog(error);
      return false;
    }
    WriteLog("Trying the login once more with a new token from `POP Password Command'");
  }
}

/// USER and PASS, or with POP Auth an OAuth2 mechanism; the secret is POP
/// Password or what POP Password Command prints, which runs once per run.
bool LogIn(PopSession& session, const std::string& login, const std::string& host, int port) {
  const std::shared_ptr<AccountSecret> secret = PopSecretFor(session.User);
  std::string password;
  std::string error;
  if (!secret->Get(password, error)) {
    WriteLog(error);
    return false;
  }
  session.Secrets.Add(password);
  if (session.User.PopAuth != AuthMechanism::Password)
    return LogInWithToken(session, *secret, password, login, host, port);
  return Command(session, "USER " + login, "User is not accepted") &&
         Command(session, "PASS " + password, "Password is not accepted");
}

}  // namespace

bool SplitPopServer(const std::string& text, int defaultPort, std::string& host, int& port) {
  if (!SplitHostPort(text, host, port)) return false;
  if (port == 0) port = defaultPort;
  return true;
}

void SetPopPort(int port) {
  popPort = port;
}

void SetPopTlsPort(int port) {
  popTlsPort = port;
}

void SetPopMessageLimit(int64_t bytes) {
  SetFetchMessageLimit(bytes);
}

int64_t PopMessageLimit() {
  return FetchMessageLimit();
}

namespace {

// One POP3 connection for `user`. With `check` set (the server check) the
// session ends with QUIT right after the log-in, which is then all it tells.
bool Poll(TUser& user, PopCheckResult* check) {
  if (user.Pop.empty() || (user.PopPassword.empty() && user.PopPasswordCommand.empty()))
    return false;
  // Reported when the configuration was read.
  if (user.PopSecurity == PopSecurityMode::Invalid || user.PopAuthInvalid || user.PopSecretConflict)
    return false;
  // Reported when the configuration was read: the mail stays on the server.
  if (user.FilesRefused) return false;
  // The host name holds no "@", the user name may: a log-in that is itself an
  // e-mail address is common.
  const size_t at = user.Pop.rfind('@');
  if (at == std::string::npos) {
    WriteLog("ERROR: There is no POP3 user name defined for " + user.Name + "(" + user.Address +
             ")");
    return false;
  }
  TSocket socket;
  if (socket.Status != 0) {
    WriteLog("ERROR: Could not open socket, error no: " + NumToStr(socket.Status));
    return false;
  }
  // As written (with its port, if any): that is what the log names.
  const std::string server = user.Pop.substr(at + 1);
  const bool implicitTls = user.PopSecurity == PopSecurityMode::Tls;
  std::string host;
  int port = 0;
  if (!SplitPopServer(server, implicitTls ? popTlsPort : popPort, host, port)) {
    WriteLog("ERROR: The POP3 server " + server + " of " + user.Name + "(" + user.Address +
             ") is not a host, [IPv6 address] or either of them with :port");
    return false;
  }
  if (check != nullptr) {
    check->Host = host;
    check->Port = port;
  }
  WriteLog("Trying POP3 mail server - " + server);
  if (!socket.Connect(host, port)) {
    WriteLog("ERROR: Could not connect to pop server " + server);
    return false;
  }
  WriteLog("Connected to " + server);

  // Declared after the socket and before the session: the reader goes first,
  // then TLS, then the socket.
  std::unique_ptr<TTlsStream> tls;
  // TLS on a port where servers greet in the clear fails on their greeting.
  const std::string portHint = PopPortHint(port, user.PopSecurity);
  if (implicitTls) {
    tls = StartServerTls(socket, host, port, server, "pop", portHint);
    if (!tls) return false;
  }
  // And a server on the port of TLS from the first byte waits silently for the
  // handshake that a client without TLS never starts.
  const bool silentPort = !implicitTls && !portHint.empty();
  if (silentPort) {
    socket.SetDeadline(SocketTimeout() == 0 ? kTlsPortGreetingWait
                                            : std::min(SocketTimeout(), kTlsPortGreetingWait));
  }
  platform::TStream& io = tls ? static_cast<platform::TStream&>(*tls) : socket;
  PopSession session(user, socket, &io, CreateTextReader(io));
  if (silentPort) {
    socket.SetDeadline(0);
    if (!session.Reader) {
      WriteLog("ERROR: No greeting from the pop server " + server + ": " + portHint);
      return false;
    }
  }
  if (!CheckReply(session, "POP server is not ready")) return false;
  if (user.PopSecurity == PopSecurityMode::Stls &&
      !UpgradeToTls(session, tls, host, port, server)) {
    EndSession(session, false);
    session.Reader.reset();
    return false;
  }

  const bool loggedIn = LogIn(session, user.Pop.substr(0, at), host, port);
  if (check != nullptr) {
    if (loggedIn) check->TlsProtocol = tls ? tls->Protocol() : "";
    EndSession(session, false);
    session.Reader.reset();
    return loggedIn;
  }
  if (loggedIn && Command(session, "STAT", "Could not get statistics")) {
    session.Count = StatCount(session.Reply);
    session.Start = user.PopLastread >= 0 ? user.PopLastread : 0;
    IdListing ids = IdListing::Refused;
    if (user.PopUidl && !DeleteMode(user)) {
      const std::string key = AccountKey(user.Pop);
      switch (LoadFetchedIds(key, AccountKey, kMaxListedIds, kMaxIdBytes, session.Stored)) {
        case FetchedLoad::Unreadable:
          // Without the record of earlier runs, going on would fetch them again.
          EndSession(session, loggedIn);
          session.Reader.reset();
          return false;
        case FetchedLoad::TooLarge:
          WriteLog("WARNING: " + std::string(kFetchedIdsFile) + " holds more unique ids of " + key +
                   " than are kept, messages are counted by their numbers");
          break;
        case FetchedLoad::Loaded:
          ids = ListIds(session);
          break;
      }
    }
    // The new messages: those whose id was not fetched before, or, by number,
    // those above POP Lastread.
    std::vector<int64_t> fresh;
    session.ByIds = ids == IdListing::Used;
    if (session.ByIds) {
      session.Start = 0;
      session.FetchedNow.assign(session.Listed.Size(), false);
      size_t storedOnServer = 0;
      for (int64_t number = 1; number <= session.Count; ++number)
        if (session.Stored.Ids.Contains(IdOf(session, number))) ++storedOnServer;
      session.SaveDue = !session.Stored.Known || session.Stored.Rekeyed ||
                        storedOnServer < session.Stored.Ids.Size();
      // The first run by ids after runs by number: what POP Lastread counts was
      // fetched already, and fetching it again would bring every kept message
      // twice.
      if (!session.Stored.Known)
        for (int64_t number = 1; number <= std::min<int64_t>(user.PopLastread, session.Count);
             ++number)
          MarkFetched(session, number);
      for (int64_t number = 1; number <= session.Count; ++number) {
        const uint32_t slot = session.Slot[static_cast<size_t>(number - 1)];
        if (!session.FetchedNow[slot] && !session.Stored.Ids.Contains(session.Listed[slot]))
          fresh.push_back(number);
      }
    }
    const int64_t total =
        session.ByIds ? static_cast<int64_t>(fresh.size()) : session.Count - session.Start;
    WriteLog(NumToStr(total) + " new messages for " + user.Name);
    NetmailBatch batch(SourceRemoval::AtOnce);
    bool allFetched = ids != IdListing::Failed;
    if (allFetched && total > 0) {
      ListSizes(session);
      if (session.Reader && session.Reader->EndOfData) WriteLog("ERROR: Connection to server lost");
      allFetched = InStep(session);
    }
    for (int64_t i = 0; allFetched && i < total; ++i) {
      const int64_t number = session.ByIds ? fresh[static_cast<size_t>(i)] : session.Start + 1 + i;
      if (RetrieveMessage(session, number, i + 1, total) == Fetch::Failed) {
        allFetched = false;
        break;
      }
      // In keep mode POP Lastread must not move past a message not stored; a
      // session that can no longer QUIT fetches nothing more.
      if (batch.Full()) {
        const bool stored = CommitBatch(session, batch);
        if (session.ByIds && !SaveIds(session)) {
          allFetched = false;
          break;
        }
        if (!stored && (!DeleteMode(user) || !InStep(session))) {
          allFetched = false;
          break;
        }
      }
    }
    // What was fetched before a failure is stored all the same: should the
    // session end without QUIT, the server keeps those messages, and the next
    // run brings them again, which is better than losing them.
    if (!CommitBatch(session, batch)) allFetched = false;
    if (session.ByIds && !SaveIds(session)) allFetched = false;
    // By ids the count follows the server down as well: messages deleted there
    // leave no gap that would hide new ones, should the ids ever be turned off.
    if (allFetched && user.PopLastread >= 0 &&
        (user.PopLastread < session.Count ||
         (session.ByIds && user.PopLastread != session.Count))) {
      user.PopLastread = static_cast<int32_t>(session.Count);
      user.Changed = true;
    }
  }
  EndSession(session, loggedIn);
  // The reader goes before the socket it reads from.
  session.Reader.reset();
  return loggedIn;
}

}  // namespace

void PollUser(TUser& user) {
  Poll(user, nullptr);
}

bool CheckPopServer(TUser& user, PopCheckResult& result) {
  result = PopCheckResult{};
  return Poll(user, &result);
}
