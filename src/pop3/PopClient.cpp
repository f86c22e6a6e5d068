// PopMode: one POP3 connection per user, each new message fetched into the work
// file and handed to the netmail converter.
#include "pop3/PopClient.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "net/TSocket.h"
#include "net/TTextReader.h"
#include "platform/Platform.h"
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

// A message must keep arriving at this rate on average, over windows of twice
// the socket time-out: a server trickling bytes just often enough to beat each
// time-out would otherwise hold the run for days.
constexpr int64_t kMinBytesPerSecond = 1024;

// The most new messages noted as too large from one LIST: a few numbers of
// memory each, and no server holds that many real ones.
constexpr size_t kMaxOversized = 65536;

int popPort = 110;
// The most one message may take. Mail providers refuse messages far smaller
// (25 to 150 MB): a message listed larger is left where it is, and one that
// grows beyond it on the wire is taken for a server streaming without end.
int64_t popMessageLimit = int64_t{256} * 1024 * 1024;

/// The state of one user's poll.
struct PopSession {
  TUser& User;
  TSocket& Socket;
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
  // The new messages the server listed as larger than popMessageLimit, in
  // ascending order.
  std::vector<int64_t> Oversized;
};

bool DeleteMode(const TUser& user) {
  return user.PopLastread < 0;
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
  session.Socket.Write(line.data(), static_cast<int32_t>(line.size()));
}

bool CheckReply(PopSession& session, const std::string& errorText) {
  session.Reply = NextLine(session);
  if (IsPositive(session.Reply)) return true;
  std::string text = session.Reply.size() > 5 ? session.Reply.substr(5) : std::string();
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
/// popMessageLimit, which leaves the rest of it unread and the session ended;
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
    if (received > popMessageLimit) {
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

/// Asks the sizes of all messages with one LIST, a single round trip however
/// many there are, and notes the new ones over the bound. A server that refuses
/// LIST leaves only the bound on the wire. Every line of the listing is read, to
/// its end, so that the next reply is the next command's; a listing longer than
/// the count STAT gave cannot be followed and ends the session.
void ListSizes(PopSession& session) {
  SendCommand(session, "LIST");
  if (!IsPositive(NextLine(session))) return;
  int64_t lines = 0;
  for (;;) {
    const std::string line = NextLine(session);
    if (!InStep(session) || line == ".") break;
    if (++lines > session.Count) {
      WriteLog("ERROR: The server lists more than " + NumToStr(session.Count) +
               " messages, connection dropped");
      DropReader(session);
      break;
    }
    int64_t number = 0;
    int64_t size = 0;
    // Memory stays bounded whatever the server lists; a message beyond these is
    // still stopped by the bound on the wire.
    if (ParseScanLine(line, number, size) && number > session.Start && number <= session.Count &&
        size > popMessageLimit && session.Oversized.size() < kMaxOversized)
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

Fetch RetrieveMessage(PopSession& session, int64_t number) {
  TUser& user = session.User;
  WriteLog("Getting message " + NumToStr(number - session.Start) + " of " +
           NumToStr(session.Count - session.Start));
  // A message listed over the bound is left alone before a byte of it is sent.
  // Cutting it off during RETR would leave the rest of it unread, and the
  // session could not be ended with QUIT.
  if (std::binary_search(session.Oversized.begin(), session.Oversized.end(), number)) {
    WriteLog("ERROR: Message " + NumToStr(number) + " is larger than " + NumToStr(popMessageLimit) +
             " bytes, it stays on the server");
    // Fetching it again would fail again, run after run; in keep mode stopping
    // here would also fetch every message before it again each time. So keep
    // mode moves on past it, and says so.
    if (!DeleteMode(user))
      WriteLog("WARNING: Message " + NumToStr(number) +
               " is skipped for good: POP Lastread moves past it");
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
               (reply.size() > 4 ? reply.substr(4) : std::string()));
      work.Close();
      DeleteFile(kWorkFile);
      return Fetch::Failed;
    }
    complete = CopyMessage(session, work, writeError, tooLarge, tooSlow);
  }
  if (tooSlow) {
    WriteLog("ERROR: Message " + NumToStr(number) + " arrives slower than " +
             NumToStr(kMinBytesPerSecond) + " bytes a second, it stays on the server");
    DeleteFile(kWorkFile);
    return Fetch::Failed;
  }
  if (tooLarge) {
    WriteLog("ERROR: Message " + NumToStr(number) + " is larger than " + NumToStr(popMessageLimit) +
             " bytes, it stays on the server");
    DeleteFile(kWorkFile);
    return Fetch::Failed;
  }
  if (!complete) {
    WriteLog("ERROR: Connection to server lost");
    DeleteFile(kWorkFile);
    return Fetch::Failed;
  }
  if (writeError != 0) {
    // A cut-off copy must never become netmail, let alone cost the original.
    WriteLog("ERROR: Could not write the output file " + std::string(kWorkFile) +
             ", error no: " + NumToStr(writeError));
    DeleteFile(kWorkFile);
    return Fetch::Failed;
  }

  if (!ConvertMessage(kWorkFile, user)) {
    // The converter has said why. The message stays on the server: in delete
    // mode the next messages may still go through; in keep mode POP Lastread
    // must not move past it, so the poll stops here.
    WriteLog("ERROR: Message " + NumToStr(number) +
             " could not be converted, it stays on the server");
    DeleteFile(kWorkFile);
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
        std::string text = reply.size() > 5 ? reply.substr(5) : std::string();
        if (!text.empty()) text = ", server responce: " + text;
        WriteLog("ERROR: The server did not confirm the deletions at QUIT, " +
                 NumToStr(static_cast<int64_t>(session.Marked.size())) +
                 " fetched messages may still be on it" + text);
      }
    }
  }
  WriteLog("Connection finished");
}

}  // namespace

void SetPopPort(int port) {
  popPort = port;
}

void SetPopMessageLimit(int64_t bytes) {
  popMessageLimit = bytes;
}

int64_t PopMessageLimit() {
  return popMessageLimit;
}

void PollUser(TUser& user) {
  if (user.Pop.empty() || user.PopPassword.empty()) return;
  // The host name holds no "@", the user name may: a log-in that is itself an
  // e-mail address is common.
  const size_t at = user.Pop.rfind('@');
  if (at == std::string::npos) {
    WriteLog("ERROR: There is no POP3 user name defined for " + user.Name + "(" + user.Address +
             ")");
    return;
  }
  TSocket socket;
  if (socket.Status != 0) {
    WriteLog("ERROR: Could not open socket, error no: " + NumToStr(socket.Status));
    return;
  }
  const std::string host = user.Pop.substr(at + 1);
  WriteLog("Trying POP3 mail server - " + host);
  if (!socket.Connect(host, popPort)) {
    WriteLog("ERROR: Could not connect to pop server " + host);
    return;
  }
  WriteLog("Connected to " + host);

  PopSession session{user, socket, CreateTextReader(socket), {}, 0, 0, {}, {}, false, {}};
  if (!CheckReply(session, "POP server is not ready")) return;

  const bool loggedIn =
      Command(session, "USER " + user.Pop.substr(0, at), "User is not accepted") &&
      Command(session, "PASS " + user.PopPassword, "Password is not accepted");
  if (loggedIn && Command(session, "STAT", "Could not get statistics")) {
    session.Count = StatCount(session.Reply);
    session.Start = user.PopLastread >= 0 ? user.PopLastread : 0;
    WriteLog(NumToStr(session.Count - session.Start) + " new messages for " + user.Name);
    NetmailBatch batch(SourceRemoval::AtOnce);
    bool allFetched = true;
    if (session.Count > session.Start) {
      ListSizes(session);
      if (session.Reader && session.Reader->EndOfData) WriteLog("ERROR: Connection to server lost");
      allFetched = InStep(session);
    }
    for (int64_t number = session.Start + 1; allFetched && number <= session.Count; ++number) {
      if (RetrieveMessage(session, number) == Fetch::Failed) {
        allFetched = false;
        break;
      }
      // In keep mode POP Lastread must not move past a message not stored; a
      // session that can no longer QUIT fetches nothing more.
      if (batch.Full() && !CommitBatch(session, batch) && (!DeleteMode(user) || !InStep(session))) {
        allFetched = false;
        break;
      }
    }
    // What was fetched before a failure is stored all the same: should the
    // session end without QUIT, the server keeps those messages, and the next
    // run brings them again, which is better than losing them.
    if (!CommitBatch(session, batch)) allFetched = false;
    if (allFetched && user.PopLastread >= 0 && user.PopLastread < session.Count) {
      user.PopLastread = static_cast<int32_t>(session.Count);
      user.Changed = true;
    }
  }
  EndSession(session, loggedIn);
  // The reader goes before the socket it reads from.
  session.Reader.reset();
}

void CheckPopMailboxes() {
  NetmailPath = platform::WithTrailingSeparator(NetmailPath);
  WriteLog("Checking POP3 mailboxes");
  for (const std::unique_ptr<TUser>& user : UserList) PollUser(*user);
}
