// The netmail writer: one Internet message file into one numbered netmail.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "fido/FidoAddress.h"
#include "fido/MsgHeader.h"
#include "inbound/AttachmentSaver.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kWorkFileName = "KESTRO.$$$";
constexpr uint16_t kNewNetmailAttribute = kAttrLocal | kAttrKillSent;
constexpr size_t kMaxFromUserName = 34;
constexpr size_t kMaxToUserName = 35;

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

std::string KludgeLines(const InMessage& state, const TUser& user, uint32_t msgId) {
  const FidoAddress& to = user.Fido;
  const FidoAddress& from = GateAddress;
  std::string text;
  text += "\x01INTL " + FormatFidoAddress(to.Zone, to.Net, to.Node, 0) + " " +
          FormatFidoAddress(from.Zone, from.Net, from.Node, 0) + "\r\n";
  text += "\x01MSGID: " + GateAddressText + " " + HexLong(msgId) + "\r\n";
  if (from.Point != 0)
    text +=
        "\x01"
        "FMPT " +
        NumToStr(from.Point) + "\r\n";
  if (to.Point != 0) text += "\x01TOPT " + NumToStr(to.Point) + "\r\n";
  // The reader's editor learns the set from the kludge, not from a table.
  if (user.Charset) text += "\x01" + charset::ChrsKludge(*user.Charset) + "\r\n";
  if (!state.ReplyAddr.empty()) {
    text += "\x01REPLYADDR: " + state.ReplyAddr + "\r\n";
    text += "\x01REPLY-TO: UUCP\r\n";
  }
  return text;
}

// The header and kludges a netmail's text follows.
std::string NetmailHead(const InMessage& state, const TUser& user, uint32_t msgId) {
  const auto header = NewNetmailHeader(state, user).ToBytes();
  std::string head(reinterpret_cast<const char*>(header.data()), kMsgHeaderSize);
  head += KludgeLines(state, user, msgId);
  return head;
}

const std::string kTearLine("---\r\n\0", 6);

// Writes the complete netmail under its temporary name and starts writing it
// to disk; the open file, or null (removed and logged) on failure.
std::unique_ptr<TDosStream> WriteNewNetmail(const std::string& tempPath, const InMessage& state,
                                            const TUser& user, uint32_t msgId, int64_t& textSize,
                                            const std::string& messagePath) {
  TDosStream work(kWorkFileName, ModeRead);
  if (work.Error != 0) {
    ConversionFailed("Could not open work file", kWorkFileName, work.Error, messagePath);
    return nullptr;
  }
  textSize = work.GetSize();

  auto netmail = std::make_unique<TDosStream>(tempPath, ModeCreate);
  if (netmail->Error != 0) {
    ConversionFailed("Could not create netmail file", tempPath, netmail->Error, messagePath);
    return nullptr;
  }
  netmail->StartWritebackEvery(kWritebackStep);
  const std::string head = NetmailHead(state, user, msgId);
  netmail->Write(head.data(), static_cast<int32_t>(head.size()));
  const int64_t expected = netmail->GetPosition() + textSize;
  if (netmail->Error == 0) netmail->CopyFrom(work, textSize);
  bool ok = false;
  if (work.Error != 0) {
    ConversionFailed("Could not read work file", kWorkFileName, work.Error, messagePath);
  } else if (netmail->Error != 0) {
    ConversionFailed("Could not write netmail file", tempPath, netmail->Error, messagePath);
  } else if (netmail->GetPosition() != expected) {
    ConversionFailed("Could not copy work file", kWorkFileName, EIO, messagePath);
  } else {
    netmail->Write(kTearLine.data(), static_cast<int32_t>(kTearLine.size()));
    if (netmail->Error != 0) {
      ConversionFailed("Could not write netmail file", tempPath, netmail->Error, messagePath);
    } else {
      ok = true;
    }
  }
  if (!ok) {
    netmail.reset();
    RemoveFile(tempPath);
    return nullptr;
  }
  netmail->StartWriteback();
  return netmail;
}

// A message whose text needs no step over all of it once read: its text goes
// straight into the netmail as it is made, mapped by the user's table on its
// way, with no work file to write, read back and remove. The netmail's header
// and kludges take the message's header fields, which are final before the
// first byte of text: the MIME reading writes the text once the whole message
// is read, the line-by-line reading (without a header copy) once the body
// begins. So the netmail is opened no earlier. Stored, staged or failed as
// ConvertMessage says.
bool ConvertStraight(std::unique_ptr<TDosStream> source, const std::string& path, TUser& user) {
  std::optional<NetmailBatch> own;
  NetmailBatch* batch = NetmailBatch::Current();
  if (!batch) batch = &own.emplace(SourceRemoval::AtCommit);
  InMessage state;
  std::string tempPath;
  std::string failure = "Could not write netmail file";  // what failed, and in which file
  std::string failedFile;
  auto open = [&](int32_t& error, std::string& lead) -> std::unique_ptr<TDosStream> {
    uint32_t msgId = 0;
    if (!batch->MsgIds().Next(msgId, error)) {
      failure = "Could not reserve a MSGID in";
      failedFile = kMsgIdFile;
      return nullptr;
    }
    tempPath = platform::WithTrailingSeparator(NetmailPath) + batch->NextTempName();
    failedFile = tempPath;
    auto netmail = std::make_unique<TDosStream>(tempPath, ModeCreate);
    if (netmail->Error != 0) {
      failure = "Could not create netmail file";
      error = netmail->Error;
      tempPath.clear();
      return nullptr;
    }
    netmail->StartWritebackEvery(kWritebackStep);
    lead = NetmailHead(state, user, msgId);
    return netmail;
  };
  // The MIME reading puts the text of a user with a Charset into it; other
  // text is mapped by the user's table.
  TextWriter text(open, !user.Charset && user.Table ? user.Table->Inbound : nullptr);
  InitInMessage(state, user, text);
  std::string chrs;
  // Files it saves are removed again unless the netmail is handed on below.
  AttachmentSaver attachments(MimeEnabled ? user.Files : std::string());
  int32_t spoolError = 0;
  const bool readOk = MimeEnabled ? FeedMimeMessage(*source, state, attachments, chrs, spoolError)
                                  : FeedMessage(*source, state);
  const int32_t readError = source->Error;
  source.reset();
  std::unique_ptr<TDosStream> netmail;
  if (readOk) netmail = text.Release(kTearLine);
  if (!netmail) {
    // A message that could not be read has no netmail made for it now.
    text.Discard();
    if (!tempPath.empty()) RemoveFile(tempPath);
    if (spoolError != 0)
      return ConversionFailed("Could not write work file", kMimeSpoolName, spoolError, path);
    if (!readOk) return ConversionFailed("Could not read message", path, readError, path);
    return ConversionFailed(failure, failedFile, text.Error, path);
  }
  // The message leaves its source only with every attachment safe on the disk.
  if (!attachments.Commit(path)) {
    netmail.reset();
    RemoveFile(tempPath);
    return false;
  }
  if (state.MimeDefects > 0)
    WriteLog("WARNING: Broken MIME structure in message " + path +
             "; the text that could be read is kept");
  netmail->StartWriteback();
  batch->Add(std::move(netmail), tempPath, path, user, text.Size(), state.Receipt,
             attachments.TakeFiles());
  if (own) return own->Commit().front().Stored;
  // The copy of a message its server still keeps is not needed any more.
  if (batch->Removal() == SourceRemoval::AtOnce && !RemoveFile(path)) MessageNotDeleted(path);
  return true;
}

}  // namespace

bool MessageNotFound(const std::string& path) {
  platform::Con().Beep();
  WriteLog("WARNING: Could not find message " + path);
  return false;
}

void MessageNotDeleted(const std::string& path) {
  WriteLog("WARNING: Could not delete POP message " + path);
}

bool ConversionFailed(const std::string& action, const std::string& file, int32_t error,
                      const std::string& messagePath) {
  WriteLog("ERROR: " + action + " " + file + " (" + platform::ErrorText(error) + "); message " +
           messagePath + " kept");
  return false;
}

bool ConvertMessage(const std::string& path, TUser& user) {
  auto source = std::make_unique<TDosStream>(path, ModeRead);
  if (source->Error != 0) return MessageNotFound(path);

  // Only the line-by-line reading for a user with a Charset (whose text is
  // converted once all of it is known) or with the header copied (written
  // before the header fields are known) goes through the work file.
  if (MimeEnabled || (!user.Charset && user.FullInfo == 0))
    return ConvertStraight(std::move(source), path, user);

  InMessage state;
  {
    TextWriter work(kWorkFileName);
    if (!work.IsOpen()) {
      return ConversionFailed("Could not create work file", kWorkFileName, work.Error, path);
    }
    InitInMessage(state, user, work);
    bool readOk = FeedMessage(*source, state);
    int32_t readError = source->Error;
    source.reset();
    bool workOk = work.Close();
    if (!readOk || !workOk) {
      RemoveFile(kWorkFileName);
      if (!readOk) return ConversionFailed("Could not read message", path, readError, path);
      return ConversionFailed("Could not write work file", kWorkFileName, work.Error, path);
    }
  }

  int32_t error = 0;
  if (user.Charset) {
    if (!ConvertWorkFileToCharset(kWorkFileName, state.DeclaredCharset, *user.Charset, error)) {
      RemoveFile(kWorkFileName);
      return ConversionFailed("Could not convert work file", kWorkFileName, error, path);
    }
  } else if (!TranslateUserFileIn(user, kWorkFileName, &error)) {
    RemoveFile(kWorkFileName);
    return ConversionFailed("Could not translate work file", kWorkFileName, error, path);
  }

  const NetmailBatch* batch = NetmailBatch::Current();
  const bool removeAtOnce = batch != nullptr && batch->Removal() == SourceRemoval::AtOnce;
  if (!StoreWorkFileAsNetmail(state, user, path)) return false;
  // The copy of a message its server still keeps is not needed any more.
  if (removeAtOnce && !RemoveFile(path)) MessageNotDeleted(path);
  return true;
}

bool StoreWorkFileAsNetmail(const InMessage& state, TUser& user, const std::string& path,
                            AttachmentSaver* attachments) {
  // Called on its own, the message is stored before the call returns.
  std::optional<NetmailBatch> own;
  NetmailBatch* batch = NetmailBatch::Current();
  if (!batch) batch = &own.emplace(SourceRemoval::AtCommit);
  uint32_t msgId = 0;
  int32_t error = 0;
  if (!batch->MsgIds().Next(msgId, error)) {
    RemoveFile(kWorkFileName);
    return ConversionFailed("Could not reserve a MSGID in", kMsgIdFile, error, path);
  }
  const std::string tempPath = platform::WithTrailingSeparator(NetmailPath) + batch->NextTempName();
  int64_t textSize = 0;
  std::unique_ptr<TDosStream> netmail =
      WriteNewNetmail(tempPath, state, user, msgId, textSize, path);
  RemoveFile(kWorkFileName);
  if (!netmail) return false;
  batch->Add(std::move(netmail), tempPath, path, user, textSize, state.Receipt,
             attachments ? attachments->TakeFiles() : std::vector<std::string>{});
  if (own) return own->Commit().front().Stored;
  return true;
}
