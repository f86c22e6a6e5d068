#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "config/Config.h"
#include "fido/NetmailDir.h"
#include "inbound/MsgIdCounter.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "outbound/DeliveryStatus.h"
#include "outbound/Outbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/FileRemover.h"
#include "platform/Platform.h"
#include "platform/ScratchFiles.h"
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

// The state of the pass that is running; null outside ScanNetmail.
DeliveryState* passState = nullptr;
// The Message-ID serials of the running pass, or null.
MsgIdCounter* passMsgIds = nullptr;
// Where the running pass hands the netmails it sent for removal, or null.
platform::FileRemover* passRemovals = nullptr;

// A netmail left in place would go out again on every run; Sent keeps the
// scan off it.
void KeepSentNetmailOffTheScan(const std::string& path, int32_t error) {
  WriteLog("ERROR: cannot delete " + path + ": " + platform::ErrorText(error));
  if (!MarkSent(path, error)) {
    WriteLog("ERROR: cannot mark " + path + " as sent: " + platform::ErrorText(error));
  }
}

void KeepSentNetmailsOffTheScan(const std::vector<platform::FileRemover::Failure>& failures) {
  for (const platform::FileRemover::Failure& failure : failures)
    KeepSentNetmailOffTheScan(failure.Path, failure.Error);
}

// Whether anything of the netmail's fate is kept between runs: only with the
// keys that ask for it, so that a node without them sees no new file.
bool KeepsDeliveryState() {
  return BounceEnabled || !SysopName.empty();
}

int64_t Now() {
  return LocalSeconds(platform::Clk().Now());
}

// The sysop named by [General] Sysop (LoadConfig has dropped a name that
// would read as an Internet recipient).
bool SysopReachable() {
  return !SysopName.empty() && SysopName.find('@') == std::string::npos &&
         UpperCase(SysopName) != "UUCP";
}

std::string BlankPassword(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (size_t at; (at = text.find(password)) != std::string::npos;)
    text.replace(at, password.size(), "********");
  return text;
}

// A setup problem: the sysop hears of it once a day; the netmail stays.
void ReportSetupProblem(const OutMessage& m, const std::string& path, DeliveryState& state,
                        const std::string& key) {
  state.Keep(key);
  const DeliveryResult& r = m.Delivery;
  if (!SysopReachable() || r.Stage.empty()) return;
  const SmtpSettings settings = SmtpSettingsFor(m.Sender);
  // The problem as the sysop would tell it apart: where, which step, which
  // reply code, and which login.
  const std::string code = r.Reply.substr(0, 3);
  const std::string problem = r.Server + " " + r.Stage + " " +
                              (IsDigits(code) ? code : std::string("-")) + " " + settings.User;
  const int64_t now = Now();
  int64_t since = now;
  if (!state.SysopNoticeDue(problem, now, since)) return;
  DeliveryResult shown = r;
  shown.Reply = BlankPassword(shown.Reply, settings.Password);
  if (!WriteSysopNotice(shown, settings.User, since, path)) return;
  state.SysopTold(problem, now);
  WriteLog("Notice of the failed " + r.Stage + " at the SMTP server " + r.Server +
           " written to the sysop " + SysopName + " (" + GateAddressText + ")");
}

// Ends a netmail that cannot be delivered: a notice to its author, then the
// Sent attribute (the netmail is kept, and no scan takes it again). When the
// notice cannot be stored, the netmail stays as it is for the next run.
// True when the netmail is ended.
bool EndUndeliverable(OutMessage& m, NoticeReason reason, const std::string& authorName,
                      const FidoAddress& author, const std::string& path) {
  if (!WriteAuthorNotice(m, reason, authorName, author, path)) {
    WriteLog("ERROR: The notice for the undeliverable netmail " + path +
             " could not be written, the netmail is kept as it is");
    return false;
  }
  m.NetmailFile.reset();
  const std::string to = authorName + " (" +
                         FormatFidoAddress(author.Zone, author.Net, author.Node, author.Point) +
                         ")";
  int32_t error = 0;
  if (!MarkSent(path, error)) {
    WriteLog("ERROR: Netmail " + path + " is undeliverable, notice written to " + to +
             ", but the netmail cannot be marked sent: " + platform::ErrorText(error));
    return true;
  }
  WriteLog("Netmail " + path + " is undeliverable, notice written to " + to +
           ", the netmail is marked sent");
  return true;
}

// Turns what the delivery came to into the netmail's fate and the counters:
// delivered (counted, deleted), kept for a later run, or ended with a notice.
void SettleDelivery(OutMessage& m, const std::string& fileName, const FidoAddress& author,
                    int64_t textSize, DeliveryState& state, const std::string& key) {
  const std::string path = NetmailPath + fileName;
  DeliveryResult& r = m.Delivery;
  if (r.Message != Outcome::Delivered) {
    if (r.Message == Outcome::Setup) {
      ReportSetupProblem(m, path, state, key);
      return;
    }
    if (!BounceEnabled) return;
    if (r.Message == Outcome::Temporary) {
      const int64_t now = Now();
      const int64_t first = state.FirstFailure(key, fileName, now);
      if (now - first < static_cast<int64_t>(RetryDays) * 24 * 60 * 60) {
        WriteLog("Netmail " + path + " is kept for a later run, it has failed since " +
                 StateTimeText(first));
        return;
      }
      WriteLog("Netmail " + path + " has failed since " + StateTimeText(first) + ", for " +
               NumToStr(RetryDays) + " days or more");
      // A notice that could not be written leaves the netmail, and its time,
      // as they were: the next run tries again.
      if (EndUndeliverable(m, NoticeReason::KeptFailing, m.Header.fromUserName, author, path)) {
        state.Forget(key);
      }
    } else if (EndUndeliverable(m, NoticeReason::Refused, m.Header.fromUserName, author, path)) {
      state.Forget(key);
    } else {
      state.Keep(key);
    }
    return;
  }
  state.Forget(key);
  // Refused recipients of a message the others got: the author hears of them.
  // The notice is written before the netmail is gone, as it quotes it.
  if (BounceEnabled && !r.Refused.empty()) {
    if (WriteAuthorNotice(m, NoticeReason::Refused, m.Header.fromUserName, author, path)) {
      WriteLog("Notice of " + NumToStr(static_cast<int64_t>(r.Refused.size())) +
               " refused recipient(s) of netmail " + path + " written to " + m.Header.fromUserName +
               " (" + FormatFidoAddress(author.Zone, author.Net, author.Node, author.Point) + ")");
    } else {
      WriteLog("ERROR: The notice of the refused recipients of netmail " + path +
               " could not be written");
    }
  }
  TUser& sender = *m.Sender;
  sender.BytesOut += static_cast<int32_t>(textSize);
  sender.MsgsOut += 1;
  sender.Changed = true;
  // The file is held until the server has the message; only then may it go.
  m.NetmailFile.reset();
  if (passRemovals != nullptr) {
    passRemovals->Remove(path);
    return;
  }
  int32_t error = 0;
  if (!RemoveFile(path, &error)) KeepSentNetmailOffTheScan(path, error);
}

}  // namespace

void ScanNetmail() {
  NetmailPath = platform::WithTrailingSeparator(NetmailPath);
  DeliveryState state;
  const bool keepState = KeepsDeliveryState();
  if (keepState) {
    state.Load();
    passState = &state;
  }
  platform::Console& console = platform::Con();
  // A sent netmail is removed on a second thread while the next one goes out:
  // on a disk with online discard a removal waits for the device, about as
  // long as the SMTP dialogue of a message. It removes through the file layer
  // beneath the work files below, which are this thread's alone.
  platform::FileRemover removals;
  passRemovals = &removals;
  // Each netmail is composed through a few work files, made, read once and
  // removed; on the disk that cost more than the SMTP dialogue of a message.
  platform::ScratchFiles workFiles(
      platform::Files(),
      {kWorkCopyFile, kMessageFile, kRecipientFile, kUtf8WorkFile, kSevenBitFile},
      WorkFileMemoryLimit);
  platform::ScopedFileApi useWorkFiles(workFiles);
  // The netmail of users with SMTP Session=Shared goes over one connection
  // per server for the whole pass; the others keep one each.
  SharedSmtpSessions sessions;
  MsgIdCounter msgIds;
  passMsgIds = &msgIds;
  int counter = 1;
  for (const std::string& name : ListNetmailFiles(NetmailPath)) {
    // Shown at once on a terminal; a redirected console is not flushed per message.
    console.Write("\r" + std::to_string(counter) + "  ");
    const int32_t number = MessageNumberOf(name);
    if (number <= 0) continue;
    if (MessageNumber < number) MessageNumber = number;
    ProcessNetmail(name);
    KeepSentNetmailsOffTheScan(removals.TakeFailures());
    ++counter;
  }
  // Every sent netmail is gone (or marked) before the pass ends.
  KeepSentNetmailsOffTheScan(removals.Wait());
  passRemovals = nullptr;
  passState = nullptr;
  passMsgIds = nullptr;
  if (keepState) state.Save(Now());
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

  // The gateway's own notice to an author signed with an Internet address
  // is that author's netmail, never mail to send out, nor to answer.
  if (IsGatewayNotice(header)) return;

  message.Sender = FindSender(senderName, senderAddress);
  if (!message.Sender) {
    char address[64];
    std::snprintf(address, sizeof address, " (%d:%d/%d.%d)", senderAddress.Zone, senderAddress.Net,
                  senderAddress.Node, senderAddress.Point);
    const std::string line = senderName + address + " is not defined in the config";
    platform::Con().WriteLine(line);
    WriteLog(line);
    // Told once, and marked, instead of being logged on every run for ever.
    if (BounceEnabled) {
      EndUndeliverable(message, NoticeReason::UnknownSender, senderName, senderAddress,
                       NetmailPath + fileName);
    }
    return;
  }
  WriteLog("Sending message from " + message.Sender->EMail + " to " + message.ToName);

  // A file holding only a header would otherwise count as -2 bytes.
  int64_t textSize = file.GetSize() - kUncountedBytes;
  if (textSize < 0) textSize = 0;

  // Called on its own (not from ScanNetmail), the netmail keeps its state alone.
  std::optional<DeliveryState> own;
  DeliveryState* state = passState;
  if (state == nullptr) {
    state = &own.emplace();
    if (KeepsDeliveryState()) state->Load();
  }
  const std::string key = KeepsDeliveryState() ? NetmailKey(header, file) : std::string();

  message.MsgIds = passMsgIds;
  ComposeAndSend(message);
  SettleDelivery(message, fileName, senderAddress, textSize, *state, key);
  if (own && KeepsDeliveryState()) own->Save(Now());
}
