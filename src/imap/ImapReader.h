#pragma once
// The IMAP server's responses as untrusted input: lines of bounded length,
// literals of any size handed on in pieces as they arrive (never held whole),
// and the few parts of a response the client acts on parsed without trusting
// a byte of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/TStream.h"

/// A buffered reader of a server's bytes: lines ended by CR LF (a lone LF
/// accepted), and counted runs of bytes.
class ImapReader {
 public:
  explicit ImapReader(platform::TStream& stream) : stream_(stream) {}
  ImapReader(const ImapReader&) = delete;
  ImapReader& operator=(const ImapReader&) = delete;

  enum class Line {
    Ok,       // `line` holds it, without its line end
    TooLong,  // more than maxLength bytes before the line end
    Ended,    // the data ended (or a read failed) before the line end
  };
  Line ReadLine(std::string& line, size_t maxLength);
  /// The next `size` bytes, handed to `sink` in pieces of at most the buffer's
  /// size as they arrive. False when the data ended first, or `sink` said
  /// false (then the rest is left unread).
  bool ReadBytes(int64_t size, const std::function<bool(std::string_view)>& sink);
  /// Bytes received but not read yet. A client that switches the connection
  /// to TLS must throw them away: they arrived in the clear.
  size_t Buffered() const { return count_ - at_; }
  bool Ended() const { return ended_; }

 private:
  bool Fill();

  platform::TStream& stream_;
  char buffer_[16384];
  size_t count_ = 0;
  size_t at_ = 0;
  bool ended_ = false;
};

/// One response: "*" (untagged), "+" (a continuation request) or the tag of
/// a command, and its text after the tag, each literal in it standing as
/// "{N}" (its bytes went to the literal handler).
struct ImapResponse {
  std::string Tag;
  std::string Text;
};

/// Called at each literal of a response with the text so far (ending in
/// "{N}") and N: it must read exactly N bytes from the reader (ReadBytes),
/// or say false, which ends the response unread.
using LiteralHandler = std::function<bool(const std::string& before, int64_t size)>;

enum class ResponseRead {
  Ok,
  TooLong,   // a line, or the text of all lines, beyond maxText
  Ended,     // the data ended within the response
  Refused,   // the literal handler said false
  Malformed  // no tag, or a literal of no size that fits
};

/// Reads one whole response, with its literals; the text together stays
/// within maxText bytes.
ResponseRead ReadResponse(ImapReader& reader, ImapResponse& response, size_t maxText,
                          const LiteralHandler& onLiteral);

/// A literal's size at the end of `text` ("{123}" or "{123+}"); -1 when the
/// text does not end in one, or in one too large for 63 bits.
int64_t TrailingLiteral(std::string_view text);

/// The first word of a response's text ("OK", "NO", "BAD", "BYE",
/// "PREAUTH", "CAPABILITY", a number...), in capitals.
std::string FirstWord(std::string_view text);
/// The number after `code` in a response code at the start of the status
/// text: "OK [UIDVALIDITY 123] ..." gives 123 for "UIDVALIDITY". False when
/// there is none, or it is no number of 1 to 4294967295.
bool ResponseCodeNumber(std::string_view text, std::string_view code, uint32_t& value);
/// "12 EXISTS" -> 12; false for any other text.
bool ExistsCount(std::string_view text, int64_t& count);

/// What a FETCH response says of the message: "12 FETCH (UID 5 RFC822.SIZE
/// 300 BODY[] {300} FLAGS (\\Seen))".
struct FetchItems {
  int64_t Number = 0;  // its sequence number
  uint32_t Uid = 0;    // 0: none given
  int64_t Size = -1;   // RFC822.SIZE; -1: none given
};
/// False when the text is no FETCH response; unknown items are passed over.
bool ParseFetch(std::string_view text, FetchItems& items);
/// Whether the text before a literal ends in the name of the whole message's
/// item: "BODY[]" or "RFC822" (any letter case), then a blank.
bool LiteralIsWholeMessage(std::string_view before);

/// An IMAP quoted string of `text` ("\"" and "\\" escaped); false when it
/// holds a byte a quoted string cannot (CR, LF, NUL, 8-bit).
bool QuoteImapString(std::string_view text, std::string& quoted);
/// A folder name as IMAP spells it: the modified UTF-7 of RFC 3501 for what
/// is not printable ASCII (the name read as UTF-8), and "&" as "&-".
std::string ImapFolderName(std::string_view utf8);
