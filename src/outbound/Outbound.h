#pragma once
// Netmail to the Internet: the scan of the netmail directory, the sender lookup,
// the composition of the Internet message and the service requests.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fido/FidoAddress.h"
#include "fido/MsgHeader.h"
#include "smtp/SendMail.h"
#include "util/TDosStream.h"

struct TUser;
class MsgIdCounter;

/// The one netmail being gated.
struct OutMessage {
  std::unique_ptr<TDosStream> NetmailFile;  // open, positioned at the text
  MsgHeader Header;
  std::string ToName;  // empty when the message has Sent
  bool ReceiptRequested = false;
  TUser* Sender = nullptr;  // not owned
  /// The Message-ID serials of the pass the netmail is gated in (not owned);
  /// null for a netmail gated on its own.
  MsgIdCounter* MsgIds = nullptr;
  /// What ComposeAndSend's delivery came to; Setup (with no Stage) when the
  /// message could not be composed.
  DeliveryResult Delivery;
};

/// First pass of ScanMode: gates every netmail for the gateway. Appends the path
/// separator to NetmailPath and raises MessageNumber to the highest number found.
/// The work files each netmail is composed through are kept in memory up to
/// WorkFileMemoryLimit bytes each; a larger one goes to the disk.
void ScanNetmail();
/// 256 KiB: a netmail of text fits many times over; one with attached files
/// has its work files on the disk. Tests set 0 to put every work file there.
inline size_t WorkFileMemoryLimit = 256 * 1024;
/// One netmail file (a bare name inside NetmailPath).
void ProcessNetmail(const std::string& fileName);
/// Corrects the sender's address from INTL, MSGID and FMPT in the first 248
/// bytes of the text; the file position is kept.
void ReadOriginKludges(OutMessage& message, FidoAddress& senderAddress);
/// Composes KESTRO.MSG and KESTRO.ADR and delivers them; true when the SMTP
/// server accepted the message (message.Delivery tells the rest). Work-file
/// errors give false (netmail kept).
bool ComposeAndSend(OutMessage& message);

/// Hands the composed message to the SMTP server; SendMail unless a test
/// installed another (so a test can look at the work files at delivery time).
using DeliveryFunction =
    std::function<bool(const std::string& server, const std::string& from,
                       const std::string& recipientFile, const std::string& messageFile)>;
class ScopedDelivery {
 public:
  explicit ScopedDelivery(DeliveryFunction delivery);
  ~ScopedDelivery();
  ScopedDelivery(const ScopedDelivery&) = delete;
  ScopedDelivery& operator=(const ScopedDelivery&) = delete;

 private:
  DeliveryFunction previous_;
};
