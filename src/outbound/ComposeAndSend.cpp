#include <cerrno>
#include <utility>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "inbound/MsgIdCounter.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
#include "platform/FileApi.h"
#include "smtp/SendMail.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kMailer = "Kestro (v1.4)";
// Longest piece of a text line held at once: ordinary lines of any length are
// copied piece by piece, so memory does not grow with the message.
constexpr size_t kPieceSize = 4096;

// Empty: SendMail with the sender's own SMTP settings.
DeliveryFunction& Delivery() {
  static DeliveryFunction delivery;
  return delivery;
}

void DeleteWorkFiles() {
  RemoveFile(kMessageFile);
  RemoveFile(kRecipientFile);
  RemoveFile(kWorkCopyFile);
  RemoveFile(kUtf8WorkFile);
  RemoveFile(kSevenBitFile);
}

// The labels of the UTF-8 text of a sender with a Charset.
void WriteTextLabels(Composition& c, bool eightBit) {
  c.Out.WriteLine("Content-Type: text/plain; charset=utf-8");
  c.Out.WriteLine(eightBit ? "Content-Transfer-Encoding: 8bit" : "Content-Transfer-Encoding: 7bit");
}

// "@TO: Name <address>" anywhere in the text.
void TakeRecipientLine(Composition& c, const std::string& line) {
  std::string address = line.substr(4);
  size_t start = address.find_first_not_of(' ');
  address.erase(0, start == std::string::npos ? address.size() : start);
  size_t open = address.find('<');
  if (open != std::string::npos) address.erase(0, open + 1);
  size_t close = address.find('>');
  if (close != std::string::npos) address.resize(close);
  if (!address.empty()) c.Recipients.WriteLine(HeaderSafe(address));
}

// "@KLUDGES OFF" (or any other word) switches the user's full headers.
void TakeSwitchLine(Composition& c, const std::string& line) {
  TUser& sender = *c.Message.Sender;
  sender.FullInfo = UpperCase(Trim(line.substr(8))) == "OFF" ? 0 : 1;
  sender.Changed = true;
}

// "TO: a@b, Name <c@d>" before the first body line.
void TakeRecipientList(Composition& c, const std::string& line) {
  std::string text = line.substr(3);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string name, address;
    SplitMailAddress(text.substr(0, comma), name, address);
    if (address.find('@') != std::string::npos) c.Recipients.WriteLine(HeaderSafe(address));
    text.erase(0, comma == std::string::npos ? text.size() : comma + 1);
  }
}

// The rest of the current line after `piece`, which did not end it.
std::string RestOfLine(TextReader& work, bool endsLine) {
  std::string rest, piece;
  while (!endsLine && work.ReadPiece(piece, kPieceSize, endsLine)) rest += piece;
  return rest;
}

void WriteBody(Composition& c) {
  if (!c.Work) return;
  TextReader& work = *c.Work;
  std::string piece;
  bool endsLine = false;
  while (!c.Out.Error && work.ReadPiece(piece, kPieceSize, endsLine)) {
    if (!piece.empty()) {
      const char first = piece[0];
      if (first == '\0') break;
      if (first == '\x01') {
        RestOfLine(work, endsLine);
        continue;
      }
      if (first == '@' && piece.size() >= 4 && UpperCase(piece.substr(1, 3)) == "TO:") {
        TakeRecipientLine(c, piece + RestOfLine(work, endsLine));
        continue;
      }
      if (first == '@' && piece.size() >= 8 && UpperCase(piece.substr(1, 7)) == "KLUDGES") {
        TakeSwitchLine(c, piece + RestOfLine(work, endsLine));
        continue;
      }
      if ((first == 'T' || first == 't') && c.BodyLines == 0 && piece.size() >= 3 &&
          UpperCase(piece.substr(0, 3)) == "TO:") {
        TakeRecipientList(c, piece + RestOfLine(work, endsLine));
        continue;
      }
    }
    c.Out.Write(piece);
    while (!endsLine && work.ReadPiece(piece, kPieceSize, endsLine)) c.Out.Write(piece);
    c.Out.WriteLine("");
    ++c.BodyLines;
  }
  if (work.Error != 0) c.Fail("read", kWorkCopyFile, work.Error);
}

// The subject and the MIME lines of an ordinary message from a sender with a
// Charset: the text is UTF-8 and says so, in every layout.
void WriteUtf8SubjectAndMime(Composition& c, bool eightBit) {
  const MsgHeader& header = c.Message.Header;
  const std::string lead = "Subject: ";
  c.Out.WriteLine(lead +
                  SubjectText(TextToUtf8(*c.TextSet, HeaderSafe(header.subject)), lead.size()));
  const bool attached = (header.Attribute & kAttrFileAttached) != 0;
  if (attached && c.Message.Sender->Encode != 0) {
    // Uuencoded files travel inside the text.
    c.Out.WriteLine("MIME-Version: 1.0");
    WriteTextLabels(c, eightBit);
    WriteAttachments(c);
  } else {
    if (attached) WriteAttachments(c);
    if (c.Boundary.empty()) {
      c.Out.WriteLine("MIME-Version: 1.0");
      WriteTextLabels(c, eightBit);
    }
  }
  c.Out.WriteLine("");
}

// The subject and the MIME lines of an ordinary message.
void WriteSubjectAndMime(Composition& c) {
  const TUser& sender = *c.Message.Sender;
  const MsgHeader& header = c.Message.Header;
  // A CR or LF in the stored subject must not start a header line of its own;
  // an encoded subject holds none but those of its own folding.
  const std::string lead = "Subject: ";
  c.Out.WriteLine(lead + EncodeHeaderText(sender, HeaderSafe(header.subject), lead.size()));
  if (header.Attribute & kAttrFileAttached) {
    WriteAttachments(c);
  } else if (sender.Table) {
    c.Out.WriteLine("MIME-version: 1.0");
    c.Out.WriteLine("Content-type: text/plain; charset=" + HeaderSafe(sender.Table->Charset));
    c.Out.WriteLine("Content-transfer-encoding: 8bit");
  }
  c.Out.WriteLine("");
}

void WriteRecipientName(Composition& c) {
  const std::string& toName = c.Message.ToName;
  const std::string upper = UpperCase(toName);
  if (upper == "@BROADCAST") {
    WriteBroadcastList(c);
  } else if (upper == "@" || upper == "@UUCP" || upper == "@GATE" || upper == "UUCP" ||
             upper == "@REPORT" || upper == "@HELP") {
    return;
  } else {
    c.Recipients.WriteLine(HeaderSafe(toName));
  }
}

// The netmail text from the current position, without its closing NUL, into the
// work copy, translated for the Internet. False (logged) when it is not whole.
bool MakeWorkCopy(OutMessage& m) {
  TDosStream& netmail = *m.NetmailFile;
  int64_t count = netmail.GetSize() - netmail.GetPosition() - 1;
  if (count < 0) count = 0;
  {
    TDosStream copy(kWorkCopyFile, ModeCreatePrivate);
    if (copy.Error != 0) return false;
    copy.CopyFrom(netmail, count);
    int32_t error = copy.Error;
    if (error == 0 && copy.GetSize() != count) error = EIO;
    if (error != 0) {
      WriteLog("ERROR: cannot copy the netmail text to " + std::string(kWorkCopyFile) + ": " +
               platform::ErrorText(error));
      return false;
    }
  }
  int32_t error = 0;
  // A sender with a Charset has the text converted into UTF-8 later, by the
  // set the netmail names; the table is not used for it.
  if (m.Sender->Charset) return true;
  if (!TranslateUserFileOut(*m.Sender, kWorkCopyFile, &error)) {
    WriteLog("ERROR: cannot translate " + std::string(kWorkCopyFile) + ": " +
             platform::ErrorText(error));
    return false;
  }
  return true;
}

}  // namespace

void WriteUtf8Labels(Composition& c) {
  if (!c.TextSet) return;
  c.Out.WriteLine("MIME-Version: 1.0");
  WriteTextLabels(c, c.Shape.EightBit);
}

ScopedDelivery::ScopedDelivery(DeliveryFunction delivery)
    : previous_(std::exchange(Delivery(), std::move(delivery))) {}
ScopedDelivery::~ScopedDelivery() {
  Delivery() = std::move(previous_);
}

void Composition::Fail(const std::string& what, const std::string& file, int32_t error) {
  if (Failed()) return;
  Failure = "ERROR: cannot " + what + " " + file + ": " + platform::ErrorText(error);
}

bool ComposeAndSend(OutMessage& m) {
  const TUser& sender = *m.Sender;
  if (!MakeWorkCopy(m)) return false;
  const std::string upper = UpperCase(m.ToName);
  // The report and the help text answer the sender; they are made now.
  const bool answer = upper == "@REPORT" || upper == "@HELP";

  // A sender with a Charset writes UTF-8 mail: the text is converted first,
  // so that its shape decides the transfer encoding before the header is out.
  const charset::FidoCharset* textSet = nullptr;
  TextShape shape;
  std::string workFile = kWorkCopyFile;
  if (sender.Charset) {
    textSet = &NetmailCharset(kWorkCopyFile, *sender.Charset);
    int32_t error = 0;
    // The help answer's text is the help file, not the request's.
    const bool help = upper == "@HELP";
    if (help ? !WriteHelpText(*sender.Charset, kUtf8WorkFile, shape, error)
             : !ConvertFileToUtf8(*textSet, kWorkCopyFile, kUtf8WorkFile, shape, error)) {
      WriteLog("ERROR: cannot convert the " + std::string(help ? "help" : "netmail") +
               " text into " + kUtf8WorkFile + ": " + platform::ErrorText(error));
      DeleteWorkFiles();
      return false;
    }
    workFile = kUtf8WorkFile;
    if (upper == "@REPORT") {
      // Counter lines in ASCII; the request's text is not sent.
      shape = TextShape();
    } else if (!answer && (m.Header.Attribute & kAttrFileAttached) && sender.Encode != 0 &&
               !charset::IsAscii(m.Header.subject)) {
      // Uuencoded files go inside the text under their names in UTF-8.
      shape.EightBit = true;
    }
  }
  std::string messageId;
  {
    // One counter serves a whole pass: a counter of its own would write
    // KESTRO.MID, synced, for every netmail.
    MsgIdCounter own;
    if (!ReserveMessageId(m.MsgIds ? *m.MsgIds : own, messageId)) {
      DeleteWorkFiles();
      return false;
    }
  }

  auto work = std::make_unique<TextReader>(workFile);
  if (!work->IsOpen()) return false;
  TextWriter out(kMessageFile);
  if (!out.IsOpen()) return false;
  TextWriter recipients(kRecipientFile);
  if (!recipients.IsOpen()) return false;
  Composition c{m, std::move(work), out, recipients, {}, 0, {}};
  c.TextSet = textSet;
  c.Shape = shape;

  const std::string name = HeaderSafe(sender.Name);
  const std::string email = HeaderSafe(sender.EMail);
  const std::string date = MailDate(answer ? std::string() : m.Header.DateTime);
  if (textSet) {
    const std::string utf8Name = TextToUtf8(*textSet, name);
    out.WriteLine("From: " + MailboxText(utf8Name, email, 6));
    out.WriteLine("Date: " + date);
    out.WriteLine("Reply-To: " + MailboxText(utf8Name, email, 10));
  } else {
    out.WriteLine("From: \"" + name + "\" <" + email + ">");
    out.WriteLine("Date: " + date);
    out.WriteLine("Reply-To: \"" + name + "\" <" + email + ">");
  }
  out.WriteLine("Message-ID: " + messageId);
  out.WriteLine("X-Mailer: " + std::string(kMailer));
  // Answers are marked as such, so that no auto-responder answers them back.
  if (answer) out.WriteLine("Auto-Submitted: auto-replied");
  if (m.ReceiptRequested) out.WriteLine("Return-Receipt-To: " + email);

  if (upper == "@REPORT") {
    WriteReport(c);
  } else if (upper == "@HELP") {
    WriteHelp(c);
  } else if (textSet) {
    WriteUtf8SubjectAndMime(c, shape.EightBit);
  } else {
    WriteSubjectAndMime(c);
  }
  WriteRecipientName(c);
  if (!c.Boundary.empty()) {
    out.WriteLine("--" + c.Boundary);
    if (textSet) {
      WriteTextLabels(c, shape.EightBit);
    } else {
      out.WriteLine(sender.Table
                        ? "Content-type: text/plain; charset=" + HeaderSafe(sender.Table->Charset)
                        : std::string("Content-type: text/plain"));
      out.WriteLine("Content-transfer-encoding: 8bit");
    }
    out.WriteLine("");
  }
  WriteBody(c);
  if (!c.Boundary.empty()) out.WriteLine("--" + c.Boundary + "--");
  c.Work.reset();

  // A message cut short by a full disk or a read error must never go out as if
  // it were whole: the netmail stays for the next run.
  if (!out.Close()) c.Fail("write", kMessageFile, out.Error);
  if (!recipients.Close()) c.Fail("write", kRecipientFile, recipients.Error);
  if (c.Failed()) {
    WriteLog(c.Failure);
    DeleteWorkFiles();
    return false;
  }

  std::string messageFile = kMessageFile;
  MessageTransfer transfer;
  if (textSet) {
    messageFile = Utf8Transfer(shape, kMessageFile, kSevenBitFile, c.Boundary, transfer);
    if (messageFile.empty()) {
      DeleteWorkFiles();
      return false;
    }
  }

  if (Delivery()) {
    const bool delivered = Delivery()(sender.Smtp.empty() ? SmtpServer : sender.Smtp, sender.EMail,
                                      kRecipientFile, messageFile);
    m.Delivery.Message = delivered ? Outcome::Delivered : Outcome::Temporary;
  } else {
    m.Delivery =
        DeliverMail(SmtpSettingsFor(&sender), sender.EMail, kRecipientFile, messageFile, transfer);
  }
  DeleteWorkFiles();
  return m.Delivery.Message == Outcome::Delivered;
}
