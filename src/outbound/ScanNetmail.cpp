#include <array>
#include <cerrno>
#include <cstdio>

#include "config/Config.h"
#include "fido/NetmailDir.h"
#include "log/Logger.h"
#include "outbound/Outbound.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

namespace {

constexpr int64_t kKludgeWindow = 248;
// The header and the two bytes that are never counted as text.
constexpr int64_t kUncountedBytes = 192;

// The text after the first blank at or after `from`, up to the first CR, LF or
// blank, or the end of the window.
std::string WordAfterBlank(const std::string& window, size_t from) {
  size_t blank = window.find(' ', from);
  if (blank == std::string::npos) return {};
  size_t start = blank + 1;
  size_t end = window.find_first_of("\r\n ", start);
  return window.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TUser* FindSender(const std::string& senderName, const FidoAddress& senderAddress) {
  const std::string upperName = UpperCase(senderName);
  for (auto& user : UserList) {
    // Signed with the user's Internet address: the Fido address is not compared.
    if (UpperCase(user->EMail) == upperName) return user.get();
    if (UpperCase(user->Name) == upperName && user->Fido == senderAddress) return user.get();
  }
  return nullptr;
}

// Sets Sent in the stored header of `path`, leaving every other byte as it is.
// False with the system's code in `error` when the file cannot be changed.
bool MarkSent(const std::string& path, int32_t& error) {
  TDosStream file(path, ModeReadWrite);
  unsigned char word[2] = {0, 0};
  if (file.Error == 0) file.Seek(kMsgAttributeOffset);
  if (file.Error == 0 && file.Read(word, 2) != 2 && file.Error == 0) file.Error = EIO;
  if (file.Error == 0) {
    const uint16_t attribute = static_cast<uint16_t>(word[0] | (word[1] << 8)) | kAttrSent;
    word[0] = static_cast<unsigned char>(attribute & 0xFF);
    word[1] = static_cast<unsigned char>(attribute >> 8);
    file.Seek(kMsgAttributeOffset);
    if (file.Error == 0) file.Write(word, 2);
  }
  error = file.Error;
  return error == 0;
}

}  // namespace

void ScanNetmail() {
  NetmailPath = platform::WithTrailingSeparator(NetmailPath);
  platform::Console& console = platform::Con();
  int counter = 1;
  for (const std::string& name : ListNetmailFiles(NetmailPath)) {
    // Shown at once on a terminal; a redirected console is not flushed per message.
    console.Write("\r" + std::to_string(counter) + "  ");
    const int32_t number = MessageNumberOf(name);
    if (number <= 0) continue;
    if (MessageNumber < number) MessageNumber = number;
    ProcessNetmail(name);
    ++counter;
  }
}

void ReadOriginKludges(OutMessage& message, FidoAddress& senderAddress) {
  TDosStream& file = *message.NetmailFile;
  const int64_t start = file.GetPosition();
  const int64_t left = file.GetSize() - start;
  std::string window(
      static_cast<size_t>(left < kKludgeWindow ? (left > 0 ? left : 0) : kKludgeWindow), '\0');
  const int32_t got = file.Read(window.data(), static_cast<int32_t>(window.size()));
  window.resize(static_cast<size_t>(got > 0 ? got : 0));

  const size_t intl = window.find("\x01INTL ");
  if (intl != std::string::npos) {
    // INTL destination origin: only the origin's zone is taken.
    size_t at = window.find(' ', intl);
    std::string origin;
    if (at != std::string::npos) {
      size_t afterDestination = window.find(' ', at + 1);
      if (afterDestination != std::string::npos) {
        size_t end = window.find_first_of("\r\n ", afterDestination + 1);
        origin = window.substr(afterDestination + 1, end == std::string::npos
                                                         ? std::string::npos
                                                         : end - afterDestination - 1);
      }
    }
    FidoAddress parsed = senderAddress;
    if (ParseFidoAddress(origin, parsed)) senderAddress.Zone = parsed.Zone;
  } else {
    const size_t msgid = window.find("\x01MSGID: ");
    if (msgid != std::string::npos) {
      FidoAddress parsed = senderAddress;
      if (ParseFidoAddress(WordAfterBlank(window, msgid), parsed)) {
        senderAddress.Zone = parsed.Zone;
        senderAddress.Point = parsed.Point;
      }
    }
  }
  const size_t fmpt = window.find(
      "\x01"
      "FMPT ");
  if (fmpt != std::string::npos) {
    senderAddress.Point = static_cast<uint16_t>(DigitsValue(WordAfterBlank(window, fmpt)));
  }
  file.Seek(start);
}

void ProcessNetmail(const std::string& fileName) {
  OutMessage message;
  message.NetmailFile = std::make_unique<TDosStream>(NetmailPath + fileName, ModeRead);
  TDosStream& file = *message.NetmailFile;
  if (file.Error != 0) return;
  std::array<unsigned char, kMsgHeaderSize> bytes{};
  if (file.Read(bytes.data(), kMsgHeaderSize) != kMsgHeaderSize || file.Error != 0) return;
  message.Header = MsgHeader::FromBytes(bytes);
  const MsgHeader& header = message.Header;

  message.ToName = (header.Attribute & kAttrSent) ? std::string() : header.toUserName;
  if (message.ToName.find('@') == std::string::npos && UpperCase(message.ToName) != "UUCP") return;

  const std::string senderName = header.fromUserName;
  message.ReceiptRequested = (header.Attribute & kAttrReturnReceiptRequest) != 0;
  FidoAddress senderAddress{header.origZone, header.origNet, header.origNode, header.origPoint};
  ReadOriginKludges(message, senderAddress);

  message.Sender = FindSender(senderName, senderAddress);
  if (!message.Sender) {
    char address[64];
    std::snprintf(address, sizeof address, " (%d:%d/%d.%d)", senderAddress.Zone, senderAddress.Net,
                  senderAddress.Node, senderAddress.Point);
    const std::string line = senderName + address + " is not defined in the config";
    platform::Con().WriteLine(line);
    WriteLog(line);
    return;
  }
  WriteLog("Sending message from " + message.Sender->EMail + " to " + message.ToName);

  // A file holding only a header would otherwise count as -2 bytes.
  int64_t textSize = file.GetSize() - kUncountedBytes;
  if (textSize < 0) textSize = 0;

  if (!ComposeAndSend(message)) return;
  TUser& sender = *message.Sender;
  sender.BytesOut += static_cast<int32_t>(textSize);
  sender.MsgsOut += 1;
  sender.Changed = true;
  // The file is held until the server has the message; only then may it go.
  message.NetmailFile.reset();
  const std::string path = NetmailPath + fileName;
  int32_t error = 0;
  if (RemoveFile(path, &error)) return;
  // A netmail left in place would go out again on every run; Sent keeps the
  // scan off it.
  WriteLog("ERROR: cannot delete " + path + ": " + platform::ErrorText(error));
  if (!MarkSent(path, error)) {
    WriteLog("ERROR: cannot mark " + path + " as sent: " + platform::ErrorText(error));
  }
}
