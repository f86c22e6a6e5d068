// The netmail writer: one Internet message file into one numbered netmail.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>

#include "Config/Config.h"
#include "Config/Xlt.h"
#include "Logger/Logger.h"
#include "Utils/FidoAddress.h"
#include "Utils/TextFunctions.h"
#include "_In/Inbound.h"
#include "netmail/MsgHeader.h"
#include "netmail/NetmailDir.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"

const char* const kNewNetmailName = "KESTRO.NM$";

namespace {

constexpr const char* kWorkFileName = "KESTRO.$$$";
constexpr uint16_t kNewNetmailAttribute = kAttrLocal | kAttrKillSent;
constexpr size_t kMaxFromUserName = 34;
constexpr size_t kMaxToUserName = 35;
// Numbers found taken by the listing are skipped for free; this bounds only the
// renames that another program beat us to, so that a directory we cannot
// store into ends the attempt with one clear line instead of looping.
constexpr int kMaxStoreAttempts = 1000;

// One line for the sysop: what failed, on which file, why, and that the message
// is still where it was.
bool Failed(const std::string& action, const std::string& file, int32_t error,
            const std::string& messagePath) {
  WriteLog("ERROR: " + action + " " + file + " (" + platform::ErrorText(error) + "); message " +
           messagePath + " kept");
  return false;
}

MsgHeader NewNetmailHeader(const InMessage& state, const TUser& user) {
  MsgHeader h;
  if (!state.ReplyAddr.empty()) {
    h.fromUserName = state.ReplyAddr.substr(0, kMaxFromUserName);
  } else if (!state.FromName.empty()) {
    h.fromUserName = state.FromName;
  } else {
    h.fromUserName = "@UUCP";
  }
  h.toUserName = user.Name.substr(0, kMaxToUserName);
  h.subject = state.Subject;
  h.DateTime = state.DateText.empty() ? FidoDateNow() : FidoDateFromHeader(state.DateText);
  h.destNode = user.Fido.Node;
  h.origNode = GateAddress.Node;
  h.origNet = GateAddress.Net;
  h.destNet = user.Fido.Net;
  h.destZone = user.Fido.Zone;
  h.origZone = GateAddress.Zone;
  h.destPoint = user.Fido.Point;
  h.origPoint = GateAddress.Point;
  h.Attribute = kNewNetmailAttribute;
  return h;
}

std::string KludgeLines(const InMessage& state, const TUser& user) {
  const FidoAddress& to = user.Fido;
  const FidoAddress& from = GateAddress;
  std::string text;
  text += "\x01INTL " + FormatFidoAddress(to.Zone, to.Net, to.Node, 0) + " " +
          FormatFidoAddress(from.Zone, from.Net, from.Node, 0) + "\r\n";
  text +=
      "\x01MSGID: " + GateAddressText + " " + HexLong(MsgIdSerial(platform::Clk().Now())) + "\r\n";
  if (from.Point != 0)
    text +=
        "\x01"
        "FMPT " +
        NumToStr(from.Point) + "\r\n";
  if (to.Point != 0) text += "\x01TOPT " + NumToStr(to.Point) + "\r\n";
  if (!state.ReplyAddr.empty()) {
    text += "\x01REPLYADDR: " + state.ReplyAddr + "\r\n";
    text += "\x01REPLY-TO: UUCP\r\n";
  }
  return text;
}

// Writes the complete netmail under its temporary name and forces it to disk.
// On failure the partial file is removed and the failure logged.
bool WriteNewNetmail(const std::string& tempPath, const InMessage& state, const TUser& user,
                     int64_t& textSize, const std::string& messagePath) {
  TDosStream work(kWorkFileName, ModeRead);
  if (work.Error != 0)
    return Failed("Could not open work file", kWorkFileName, work.Error, messagePath);
  textSize = work.GetSize();

  bool ok = false;
  {
    TDosStream netmail(tempPath, ModeCreate);
    if (netmail.Error != 0) {
      return Failed("Could not create netmail file", tempPath, netmail.Error, messagePath);
    }
    const auto header = NewNetmailHeader(state, user).ToBytes();
    const std::string kludges = KludgeLines(state, user);
    const std::string tearLine("---\r\n\0", 6);
    int64_t expected = kMsgHeaderSize + static_cast<int64_t>(kludges.size()) + textSize;
    netmail.Write(header.data(), kMsgHeaderSize);
    if (netmail.Error == 0) netmail.Write(kludges.data(), static_cast<int32_t>(kludges.size()));
    if (netmail.Error == 0) netmail.CopyFrom(work, textSize);
    if (work.Error != 0) {
      Failed("Could not read work file", kWorkFileName, work.Error, messagePath);
    } else if (netmail.Error != 0) {
      Failed("Could not write netmail file", tempPath, netmail.Error, messagePath);
    } else if (netmail.GetPosition() != expected) {
      Failed("Could not copy work file", kWorkFileName, EIO, messagePath);
    } else {
      netmail.Write(tearLine.data(), static_cast<int32_t>(tearLine.size()));
      if (netmail.Error == 0) netmail.Sync();
      if (netmail.Error != 0) {
        Failed("Could not write netmail file", tempPath, netmail.Error, messagePath);
      } else {
        ok = true;
      }
    }
  }
  if (!ok) DeleteFile(tempPath);
  return ok;
}

// Gives the finished netmail the next free number. A number is taken when a
// file of that number exists in any letter case; the rename itself never
// replaces a file, so a message another program stored meanwhile is safe.
bool StoreNewNetmail(const std::string& directory, const std::string& tempPath,
                     const std::string& messagePath) {
  const std::unordered_set<int32_t> taken = NetmailNumbersInUse(directory);
  int attempts = 0;
  for (;;) {
    if (MessageNumber == std::numeric_limits<int32_t>::max() || attempts >= kMaxStoreAttempts) {
      DeleteFile(tempPath);
      WriteLog("ERROR: No free netmail number in " + directory + "; message " + messagePath +
               " kept");
      return false;
    }
    ++MessageNumber;
    if (taken.count(MessageNumber) != 0) continue;
    ++attempts;
    const std::string finalPath = directory + NetmailFileName(MessageNumber);
    int32_t error = 0;
    if (platform::Files().RenameNoReplace(tempPath, finalPath, error)) return true;
    if (error == EEXIST) continue;
    DeleteFile(tempPath);
    return Failed("Could not store netmail file", finalPath, error, messagePath);
  }
}

void AddToCounter(int32_t& counter, int64_t amount) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(amount));
}

}  // namespace

bool ConvertMessage(const std::string& path, TUser& user) {
  auto source = std::make_unique<TDosStream>(path, ModeRead);
  if (source->Error != 0) {
    platform::Con().Beep();
    WriteLog("WARNING: Could not find message " + path);
    return false;
  }

  InMessage state;
  {
    TextWriter work(kWorkFileName);
    if (!work.IsOpen()) {
      return Failed("Could not create work file", kWorkFileName, work.Error, path);
    }
    InitInMessage(state, user, work);
    bool readOk = FeedMessage(*source, state);
    int32_t readError = source->Error;
    source.reset();
    bool workOk = work.Close();
    if (!readOk || !workOk) {
      DeleteFile(kWorkFileName);
      if (!readOk) return Failed("Could not read message", path, readError, path);
      return Failed("Could not write work file", kWorkFileName, work.Error, path);
    }
  }

  int32_t error = 0;
  if (!TranslateUserFileIn(user, kWorkFileName, &error)) {
    DeleteFile(kWorkFileName);
    return Failed("Could not translate work file", kWorkFileName, error, path);
  }

  const std::string directory = platform::WithTrailingSeparator(NetmailPath);
  const std::string tempPath = directory + kNewNetmailName;
  int64_t textSize = 0;
  bool stored = WriteNewNetmail(tempPath, state, user, textSize, path) &&
                StoreNewNetmail(directory, tempPath, path);
  DeleteFile(kWorkFileName);
  if (!stored) return false;

  // Counted only once the netmail is safe: a message kept for the next run must
  // not be counted twice.
  AddToCounter(user.BytesIn, textSize);
  AddToCounter(user.MsgsIn, 1);
  user.Changed = true;

  if (!DeleteFile(path)) WriteLog("WARNING: Could not delete POP message " + path);
  return true;
}
