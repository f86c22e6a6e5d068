// Receipt confirmations: a short message back to whoever asked for one in a
// Return-Receipt-To header, sent once the netmail of that message is stored.
#include <string>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/Clock.h"
#include "platform/FileApi.h"
#include "smtp/SendMail.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kAddressFile = "KESTRO.ADR";
constexpr const char* kReceiptFile = "KESTRO.RR$";

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string ReceiptDate() {
  const platform::LocalTime t = platform::Clk().Now();
  static const char* const kDays = "SunMonTueWedThuFriSat";
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string day = (t.WeekDay >= 0 && t.WeekDay <= 6) ? std::string(kDays + 3 * t.WeekDay, 3)
                                                             : std::string("???");
  const std::string month = (t.Month >= 1 && t.Month <= 12)
                                ? std::string(kMonths + 3 * (t.Month - 1), 3)
                                : std::string("???");
  return day + ", " + NumToStr(t.Day) + " " + month + " " + NumToStr(t.Year) + " " +
         NumToStr(t.Hour) + ":" + PadNumber(t.Minute, 2, '0') + ":" + PadNumber(t.Second, 2, '0');
}

void WriteBody(TextWriter& out, const TUser& user, bool& templateFailed) {
  if (!ReceiptFile.empty()) {
    TextReader reader(ReceiptFile);
    if (reader.IsOpen()) {
      std::string line;
      while (reader.ReadLine(line)) out.WriteLine(ExpandReceiptMacros(line, user));
      if (reader.Error != 0) {
        WriteLog("ERROR: Could not read receipt template " + ReceiptFile + " (" +
                 platform::ErrorText(reader.Error) + ")");
        templateFailed = true;
      }
      return;
    }
  }
  out.WriteLine("Your message to " + user.Name + " <" + user.EMail + "> has been");
  out.WriteLine("successfully received by Internet<->FidoNet gate and it will be");
  out.WriteLine("transferred to the recipient as soon as possible");
  out.WriteLine("");
  out.WriteLine("Thank you,");
  out.WriteLine("Internet<->FidoNet Gate");
}

// Writes KESTRO.RR$; false (logged) when it is incomplete, so that no
// truncated receipt goes out.
bool WriteReceiptMessage(const std::string& value, const TUser& user) {
  TextWriter out(kReceiptFile);
  out.WriteLine("To: " + Trim(value));
  out.WriteLine("Date: " + ReceiptDate());
  out.WriteLine("From: Internet-Fido Gate <" + user.EMail + ">");
  out.WriteLine("Subject: Mail Received");
  out.WriteLine("");
  bool templateFailed = false;
  WriteBody(out, user, templateFailed);
  if (!out.Close()) {
    WriteLog("ERROR: Could not write " + std::string(kReceiptFile) + " (" +
             platform::ErrorText(out.Error) + "), receipt not sent");
    return false;
  }
  return !templateFailed;
}

}  // namespace

void ReplaceMacro(std::string& line, size_t& position, size_t length,
                  const std::string& replacement) {
  line.replace(position, length, replacement);
  position += replacement.size();
}

std::string ExpandReceiptMacros(const std::string& line, const TUser& user) {
  std::string text = line;
  size_t position = 0;
  while (position < text.size()) {
    if (text[position] != '$') {
      ++position;
      continue;
    }
    size_t end = position + 1;
    while (end < text.size() && IsAsciiLetter(text[end])) ++end;
    const std::string name = UpperCase(text.substr(position + 1, end - position - 1));
    const size_t length = end - position;
    if (name == "RNAME") {
      ReplaceMacro(text, position, length, user.Name);
    } else if (name == "REMAIL") {
      ReplaceMacro(text, position, length, user.EMail);
    } else if (name == "RFIDO") {
      ReplaceMacro(text, position, length, user.Address);
    } else {
      position += 2;
    }
  }
  return text;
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

void SendReceipt(const std::string& value, TUser& user) {
  if (WriteReceiptAddress(value) && WriteReceiptMessage(value, user)) {
    SendMail(SmtpSettingsFor(&user), user.EMail, kAddressFile, kReceiptFile);
  }
  RemoveFile(kAddressFile);
  RemoveFile(kReceiptFile);
}
