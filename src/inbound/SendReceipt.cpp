// Receipt confirmations: a short message back to the sender of a message that
// asked for one in a Return-Receipt-To header, sent once the netmail of that
// message is stored. A receipt goes only to the message's own sender, and
// never in answer to automatic or bulk mail: otherwise anyone could have the
// gateway mail a third party from the user's own account.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "charset/Charset.h"
#include "config/Config.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "platform/FileApi.h"
#include "smtp/SendMail.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kAddressFile = "KESTRO.ADR";
constexpr const char* kReceiptFile = "KESTRO.RR$";
// The receipt in 7-bit form, for a server that does not take 8-bit text.
constexpr const char* kSevenBitReceiptFile = "KESTRO.RR7";
// How much of a header value a log line quotes.
constexpr size_t kMaxQuoted = 40;
// RFC 5322 allows 998 octets in a line; a longer one must be encoded.
constexpr size_t kMaxLineOctets = 998;

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first word of a header value ("auto-replied" of "auto-replied;
// x=y"), cut short and safe to log.
std::string FirstWord(const std::string& value) {
  const std::string text = Trim(value);
  const size_t end = std::min(text.find_first_of(" \t;("), text.size());
  return HeaderSafe(text.substr(0, std::min(end, kMaxQuoted)));
}

// An address as a log line quotes it: one line, and not longer than an
// address may be.
std::string ForLog(const std::string& address) {
  constexpr size_t kMaxAddress = 254;
  return HeaderSafe(address.substr(0, kMaxAddress));
}

std::string AddressOf(const std::string& value) {
  std::string name, address;
  SplitMailAddress(value, name, address);
  return Trim(address);
}

std::string LocalPart(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(0, at);
}

std::string ExpandMacros(const std::string& line, const std::string& name, const std::string& email,
                         const std::string& fido) {
  std::string text = line;
  size_t position = 0;
  while (position < text.size()) {
    if (text[position] != '$') {
      ++position;
      continue;
    }
    size_t end = position + 1;
    while (end < text.size() && IsAsciiLetter(text[end])) ++end;
    const std::string macro = UpperCase(text.substr(position + 1, end - position - 1));
    const size_t length = end - position;
    if (macro == "RNAME") {
      ReplaceMacro(text, position, length, name);
    } else if (macro == "REMAIL") {
      ReplaceMacro(text, position, length, email);
    } else if (macro == "RFIDO") {
      ReplaceMacro(text, position, length, fido);
    } else {
      position += 2;
    }
  }
  return text;
}

// The body lines of the receipt, each handed to `emit`: the template with
// its macros replaced, or the built-in text. For a user with a Charset the
// lines are in UTF-8. False when the template could not be read to its end
// (logged when `log`).
bool ReceiptBody(const TUser& user, const std::function<void(const std::string&)>& emit, bool log) {
  const charset::FidoCharset* set = user.Charset;
  auto text = [set](const std::string& value) { return set ? TextToUtf8(*set, value) : value; };
  const std::string name = text(user.Name);
  const std::string email = text(user.EMail);
  if (!ReceiptFile.empty()) {
    const charset::FidoCharset* fileSet = set ? &SysopFileCharset(ReceiptFile, *set) : nullptr;
    TextReader reader(ReceiptFile);
    if (reader.IsOpen()) {
      std::string line;
      while (reader.ReadLine(line)) {
        if (fileSet) line = TextToUtf8(*fileSet, line);
        emit(ExpandMacros(line, name, email, text(user.Address)));
      }
      if (reader.Error != 0) {
        if (log)
          WriteLog("ERROR: Could not read receipt template " + ReceiptFile + " (" +
                   platform::ErrorText(reader.Error) + ")");
        return false;
      }
      return true;
    }
  }
  emit("Your message to " + name + " <" + email + "> has been");
  emit("successfully received by Internet<->FidoNet gate and it will be");
  emit("transferred to the recipient as soon as possible");
  emit("");
  emit("Thank you,");
  emit("Internet<->FidoNet Gate");
  return true;
}

// Writes KESTRO.RR$; false (logged) when it is incomplete, so that no
// truncated receipt goes out. There is no To line: SendMail writes the one.
bool WriteReceiptMessage(const TUser& user, const std::string& messageId, TextShape& shape) {
  // A user with a Charset gets the receipt as the rest of that user's mail:
  // UTF-8, declared, its transfer encoding by what the text holds.
  if (user.Charset) {
    ReceiptBody(
        user,
        [&shape](const std::string& line) {
          if (!charset::IsAscii(line)) shape.EightBit = true;
          if (line.size() >= kMaxLineOctets) shape.LongLines = true;
        },
        false);
  }
  TextWriter out(kReceiptFile);
  out.WriteLine("Date: " + MailDate(""));
  out.WriteLine("From: Internet-Fido Gate <" + HeaderSafe(user.EMail) + ">");
  out.WriteLine("Message-ID: " + messageId);
  out.WriteLine("Subject: Mail Received");
  // An answer made by a machine: no auto-responder answers it back.
  out.WriteLine("Auto-Submitted: auto-replied");
  if (user.Charset) {
    out.WriteLine("MIME-Version: 1.0");
    out.WriteLine("Content-Type: text/plain; charset=utf-8");
    out.WriteLine(shape.EightBit ? "Content-Transfer-Encoding: 8bit"
                                 : "Content-Transfer-Encoding: 7bit");
  }
  out.WriteLine("");
  const bool whole = ReceiptBody(
      user, [&out](const std::string& line) { out.WriteLine(line); }, true);
  if (!out.Close()) {
    WriteLog("ERROR: Could not write " + std::string(kReceiptFile) + " (" +
             platform::ErrorText(out.Error) + "), receipt not sent");
    return false;
  }
  return whole;
}

}  // namespace

void ReplaceMacro(std::string& line, size_t& position, size_t length,
                  const std::string& replacement) {
  line.replace(position, length, replacement);
  position += replacement.size();
}

std::string ExpandReceiptMacros(const std::string& line, const TUser& user) {
  return ExpandMacros(line, user.Name, user.EMail, user.Address);
}

bool WriteReceiptAddress(const std::string& value) {
  std::string name, address;
  SplitMailAddress(value, name, address);
  TextWriter out(kAddressFile);
  out.WriteLine(address);
  if (!out.Close()) {
    WriteLog("ERROR: Could not write " + std::string(kAddressFile) + " (" +
             platform::ErrorText(out.Error) + "), receipt not sent");
    return false;
  }
  WriteLog("Sending Receipt Confirmation to <" + address + ">");
  return true;
}

void NoteReceiptField(ReceiptRequest& request, std::string_view name, const std::string& value) {
  if (SameText(name, "Return-Receipt-To")) {
    // Only noted: the receipt says the mail has arrived, so it waits until the
    // netmail is stored, and one is enough however many lines ask for it.
    if (request.To.empty() && !Trim(value).empty()) request.To = value;
  } else if (SameText(name, "From")) {
    if (request.FromAddress.empty()) request.FromAddress = AddressOf(value);
  } else if (SameText(name, "Reply-To")) {
    if (request.ReplyToAddress.empty()) request.ReplyToAddress = AddressOf(value);
  } else if (!request.Automatic.empty()) {
    return;
  } else if (SameText(name, "Auto-Submitted")) {
    // Anything but "no" is a machine's message, whatever its kind.
    const std::string word = FirstWord(value);
    if (!SameText(word, "no"))
      request.Automatic = "the message is automatic (Auto-Submitted: " + word + ")";
  } else if (SameText(name, "Precedence")) {
    const std::string word = FirstWord(value);
    if (SameText(word, "bulk") || SameText(word, "junk") || SameText(word, "list"))
      request.Automatic = "the message is bulk mail (Precedence: " + word + ")";
  } else if (SameText(name, "List-Id")) {
    request.Automatic = "the message comes from a mailing list (List-Id)";
  } else if (SameText(name, "Return-Path")) {
    std::string path = value;
    std::erase_if(path, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (path == "<>") request.Automatic = "the message is a delivery report (Return-Path: <>)";
  }
}

std::string ReceiptRefusal(const ReceiptRequest& request) {
  if (!request.Automatic.empty()) return request.Automatic;
  const std::string local = LocalPart(request.FromAddress);
  if (SameText(local, "MAILER-DAEMON") || SameText(local, "postmaster"))
    return "the message comes from " + ForLog(request.FromAddress);
  // Only the address that sent the message gets the receipt: a
  // Return-Receipt-To naming anyone else would make the gateway a reflector.
  const std::string address = AddressOf(request.To);
  if (address.empty() ||
      (!SameText(address, request.FromAddress) && !SameText(address, request.ReplyToAddress)))
    return "it is not the sender's address (From or Reply-To)";
  return "";
}

void AnswerReceiptRequest(const ReceiptRequest& request, TUser& user, MsgIdCounter& ids) {
  if (request.To.empty()) return;
  const std::string refusal = ReceiptRefusal(request);
  if (refusal.empty()) {
    SendReceipt(request.To, user, ids);
    return;
  }
  WriteLog("WARNING: Receipt to <" + ForLog(AddressOf(request.To)) + "> not sent: " + refusal);
}

void SendReceipt(const std::string& value, TUser& user, MsgIdCounter& ids) {
  std::string messageId;
  TextShape shape;
  if (ReserveMessageId(ids, messageId) && WriteReceiptAddress(value) &&
      WriteReceiptMessage(user, messageId, shape)) {
    MessageTransfer transfer;
    const std::string file =
        user.Charset ? Utf8Transfer(shape, kReceiptFile, kSevenBitReceiptFile, "", transfer)
                     : std::string(kReceiptFile);
    if (!file.empty()) SendMail(SmtpSettingsFor(&user), user.EMail, kAddressFile, file, transfer);
  }
  RemoveFile(kAddressFile);
  RemoveFile(kReceiptFile);
  RemoveFile(kSevenBitReceiptFile);
}
