#pragma once
// The pieces of one composition that the service requests and the attachment
// writer share with ComposeAndSend. Internal to the outbound pass; the
// receipts of the inbound pass write their mail with the same pieces.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/Outbound.h"
#include "util/TextFile.h"

class MsgIdCounter;
struct MessageTransfer;
namespace charset {
struct FidoCharset;
}

constexpr const char* kWorkCopyFile = "KESTRO.$$$";
constexpr const char* kMessageFile = "KESTRO.MSG";
constexpr const char* kRecipientFile = "KESTRO.ADR";
/// For a sender with a Charset: the work copy in UTF-8, and the message in
/// 7-bit form for a server that does not take 8-bit text.
constexpr const char* kUtf8WorkFile = "KESTRO.UTF";
constexpr const char* kSevenBitFile = "KESTRO.7BT";

/// What the UTF-8 text holds, for its transfer encoding.
struct TextShape {
  bool EightBit = false;   // a byte of 0x80 or above
  bool LongLines = false;  // a line of 998 octets or more
};

/// The open work files of one ComposeAndSend. `Failure` holds the first fault
/// that must keep the netmail from going out (a read or write error), already
/// worded for the log; empty while all is well.
struct Composition {
  OutMessage& Message;
  std::unique_ptr<TextReader> Work;  // reset once the text is no longer needed
  TextWriter& Out;
  TextWriter& Recipients;
  std::string Boundary;
  int BodyLines = 0;
  std::string Failure;
  /// The set the netmail is written in when the sender has a Charset (the
  /// text is then UTF-8 mail); null for the byte-for-byte composition.
  const charset::FidoCharset* TextSet = nullptr;
  /// With a TextSet: the shape of the UTF-8 text that goes out.
  TextShape Shape = {};

  void Fail(const std::string& what, const std::string& file, int32_t error);
  bool Failed() const { return !Failure.empty(); }
};

/// The "@REPORT" answer: recipient, subject and the counter lines; the rest of
/// the netmail text is read and ignored.
void WriteReport(Composition& c);
/// The "@HELP" answer: recipient, subject and the help file (or the apology).
/// With a TextSet the work text is the answer's text, already in UTF-8
/// (WriteHelpText), and is copied as it is.
void WriteHelp(Composition& c);
/// For a sender with a Charset: the help file, or the apology when there is
/// none, into the UTF-8 file `to`, read by SysopFileCharset. False with
/// `error` set when a file could not be read or written.
bool WriteHelpText(const charset::FidoCharset& userSet, const std::string& to, TextShape& shape,
                   int32_t& error);
/// With a TextSet: "MIME-Version: 1.0" and the labels of UTF-8 text in the
/// shape of c.Shape. Nothing without one.
void WriteUtf8Labels(Composition& c);
/// Every configured user's address but the sender's, for "@BROADCAST".
void WriteBroadcastList(Composition& c);
/// The attached files listed in the subject: MIME parts (sets Boundary) or
/// uuencoded blocks, by the sender's Encode. A path is honoured only for Local
/// netmail; netmail from the network attaches files of InboundPath by base
/// name; the gateway's own files never go. Each file left out gets a WARNING
/// line; nothing is written when no file is left.
void WriteAttachments(Composition& c);

// The mail of a sender with a Charset: UTF-8 text, MIME labels and encoded
// header words.

/// The set the netmail text is written in: its own CHRS kludge when it has one
/// that names a known set, else `userSet`. Only the kludge lines at the start
/// of `workFile` are read.
const charset::FidoCharset& NetmailCharset(const std::string& workFile,
                                           const charset::FidoCharset& userSet);

/// The set a text file of the sysop's (the help file, the receipt template)
/// is read in for a user with a Charset: UTF-8 when it holds 8-bit text that
/// is all valid UTF-8, the user's `userSet` otherwise (and when it cannot be
/// read).
const charset::FidoCharset& SysopFileCharset(const std::string& file,
                                             const charset::FidoCharset& userSet);
/// Converts the file `from` (in `set`) into the UTF-8 file `to`, in bounded
/// memory. False with `error` set when a file could not be read or written.
bool ConvertFileToUtf8(const charset::FidoCharset& set, const std::string& from,
                       const std::string& to, TextShape& shape, int32_t& error);
/// A short text (a name, the subject) from `set` into UTF-8.
std::string TextToUtf8(const charset::FidoCharset& set, const std::string& text);

// What every message the gateway sends carries.

/// The stored date as an RFC 5322 date with weekday and numeric zone: "Fri,
/// 07 Mar 1997 14:22:05 +0300", the zone the local one at that time. Read
/// are "07 Mar 97  14:22:05" and SEAdog's "Fri  7 Mar 97 14:22" (any number
/// of blanks, seconds or none, the stored weekday ignored); the two-digit
/// year is the one nearest to today (of two as near, the earlier). Any other
/// text, and a day or time that does not exist, give the time now: MailDate("")
/// is the date of a message made now.
std::string MailDate(const std::string& storedDate);
/// A Message-ID made on this host from a serial that is never handed out
/// twice: "<1A2B3C4D.2.5020.1.0@gate.example>".
std::string MessageIdText(uint32_t serial);
/// A new Message-ID from `ids` into `messageId`. False, the ERROR line
/// logged, when its serial could not be reserved: the message must not go.
bool ReserveMessageId(MsgIdCounter& ids, std::string& messageId);

// The mail of a sender with a Charset, continued.

/// "Name <address>" for a From or Reply-To line: a plain name as a quoted
/// string, any other as one run of UTF-8 encoded words with its blanks inside
/// them, folded so that no line passes 78 characters (the address goes on a
/// line of its own when it would). `lead` is what the line holds before it.
std::string MailboxText(const std::string& utf8Name, const std::string& address, size_t lead);
/// The Subject value: plain text unchanged, any other as UTF-8 encoded words.
std::string SubjectText(const std::string& utf8Subject, size_t lead);
/// A file name as MIME parameters: `name="x"` when it is plain ASCII,
/// otherwise the RFC 2231 form `name*=utf-8''%D0%9F...`. `attribute` is
/// "name" or "filename".
std::string FileNameParameter(const std::string& attribute, const std::string& utf8Name);

/// Writes `from` to `to` with every text part (Content-Transfer-Encoding 8bit
/// or 7bit) in quoted-printable; base64 parts and the rest stay as they are.
/// `boundary` is the multipart boundary, empty for a message of one part.
bool WriteSevenBitCopy(const std::string& from, const std::string& to, const std::string& boundary,
                       int32_t& error);
/// How a composed message with UTF-8 text of this shape travels: the name of
/// the file to send (`messageFile`, or its 7-bit copy `sevenBitFile` when a
/// line is too long for any server), with `transfer` set for 8-bit text.
/// Empty, the ERROR line logged, when the 7-bit copy could not be written.
std::string Utf8Transfer(const TextShape& shape, const std::string& messageFile,
                         const std::string& sevenBitFile, const std::string& boundary,
                         MessageTransfer& transfer);
/// Quoted-printable text written a piece at a time: lines of at most 76
/// characters with soft line breaks, a blank at the end of a line escaped.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(TextWriter& out) : out_(out) {}
  /// More of the current line.
  void Write(std::string_view piece);
  /// The current line ends here.
  void EndLine();

 private:
  void Emit(std::string_view token);
  TextWriter& out_;
  std::string line_;
  char heldBlank_ = 0;  // a blank or tab not yet known not to end its line
};
