// PopMode: one POP3 connection per user, each new message fetched into the work
// file and handed to the netmail converter.
#include "_Pop/PopClient.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Config/Config.h"
#include "Logger/Logger.h"
#include "Utils/TDosStream.h"
#include "Utils/TextFile.h"
#include "Utils/TextFunctions.h"
#include "WSocket/TSocket.h"
#include "XReader/TTextReader.h"
#include "_In/Inbound.h"
#include "platform/Platform.h"

namespace {

constexpr char kWorkFile[] = "KESTRO.POP";

int popPort = 110;

/// The state of one user's poll.
struct PopSession {
  TUser& User;
  TSocket& Socket;
  std::unique_ptr<TTextReader> Reader;
  std::string Reply;  // the last reply line
  int64_t Count = 0;  // messages on the server, from STAT
  int64_t Start = 0;  // messages already fetched in keep mode
};

bool DeleteMode(const TUser& user) {
  return user.PopLastread < 0;
}

/// The next line from the server; empty once the connection has ended (or when
/// no reader could be made because the server closed before its greeting).
std::string NextLine(PopSession& session) {
  std::string line;
  if (session.Reader) session.Reader->ReadLine(line);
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
/// line by line. True when the terminating "." arrived; `writeError` gets the
/// first failure of the work file (0 when it is complete on disk).
bool CopyMessage(PopSession& session, TextWriter& work, int32_t& writeError) {
  bool complete = false;
  for (;;) {
    std::string line = NextLine(session);
    if (line == ".") {
      complete = true;
      break;
    }
    // The server doubled the leading dot of every such line so that none could
    // be taken for the end of the message; the message as written has one.
    if (line.size() > 1 && line[0] == '.') line.erase(0, 1);
    work.WriteLine(line);
    if (session.Socket.Status != 0 || !session.Reader || session.Reader->EndOfData) break;
  }
  // Closing flushes what is buffered: only now is a full disk sure to show.
  work.Close();
  writeError = work.Error;
  return complete;
}

bool RetrieveMessage(PopSession& session, int64_t number) {
  TUser& user = session.User;
  WriteLog("Getting message " + NumToStr(number - session.Start) + " of " +
           NumToStr(session.Count - session.Start));
  SendCommand(session, "RETR " + NumToStr(number));
  const std::string reply = NextLine(session);
  if (!IsPositive(reply)) {
    WriteLog("ERROR: Could not retrieve message, server responce:" +
             (reply.size() > 4 ? reply.substr(4) : std::string()));
    return false;
  }

  int32_t writeError = 0;
  bool complete = false;
  {
    TextWriter work(kWorkFile);
    if (!work.IsOpen()) {
      WriteLog("ERROR: Could not create the output file");
      return false;
    }
    complete = CopyMessage(session, work, writeError);
  }
  if (!complete) {
    WriteLog("ERROR: Connection to server lost");
    DeleteFile(kWorkFile);
    return false;
  }
  if (writeError != 0) {
    // A cut-off copy must never become netmail, let alone cost the original.
    WriteLog("ERROR: Could not write the output file " + std::string(kWorkFile) +
             ", error no: " + NumToStr(writeError));
    DeleteFile(kWorkFile);
    return false;
  }

  if (!ConvertMessage(kWorkFile, user)) {
    // The converter has said why. The message stays on the server: in delete
    // mode the next messages may still go through; in keep mode POP Lastread
    // must not move past it, so the poll stops here.
    WriteLog("ERROR: Message " + NumToStr(number) +
             " could not be converted, it stays on the server");
    DeleteFile(kWorkFile);
    return DeleteMode(user);
  }

  if (DeleteMode(user)) {
    SendCommand(session, "DELE " + NumToStr(number));
    if (CheckReply(session, "Could not delete the message from server"))
      WriteLog("Message deleted from server");
  }
  user.Changed = true;
  return true;
}

}  // namespace

void SetPopPort(int port) {
  popPort = port;
}

void PollUser(TUser& user) {
  if (user.Pop.empty() || user.PopPassword.empty()) return;
  const size_t at = user.Pop.find('@');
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

  PopSession session{user, socket, CreateTextReader(socket), {}, 0, 0};
  if (!CheckReply(session, "POP server is not ready")) return;

  if (Command(session, "USER " + user.Pop.substr(0, at), "User is not accepted") &&
      Command(session, "PASS " + user.PopPassword, "Password is not accepted") &&
      Command(session, "STAT", "Could not get statistics")) {
    session.Count = StatCount(session.Reply);
    session.Start = user.PopLastread >= 0 ? user.PopLastread : 0;
    WriteLog(NumToStr(session.Count - session.Start) + " new messages for " + user.Name);
    bool allFetched = true;
    for (int64_t number = session.Start + 1; number <= session.Count; ++number) {
      if (!RetrieveMessage(session, number)) {
        allFetched = false;
        break;
      }
    }
    if (allFetched && user.PopLastread >= 0 && user.PopLastread < session.Count) {
      user.PopLastread = static_cast<int32_t>(session.Count);
      user.Changed = true;
    }
  }
  SendCommand(session, "QUIT");
  WriteLog("Connection finished");
  // The reader goes before the socket it reads from.
  session.Reader.reset();
}

void CheckPopMailboxes() {
  NetmailPath = platform::WithTrailingSeparator(NetmailPath);
  WriteLog("Checking POP3 mailboxes");
  for (const std::unique_ptr<TUser>& user : UserList) PollUser(*user);
}
