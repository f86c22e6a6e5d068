#pragma once
// Text encodings of bytes: base64, uuencode and xxencode in groups of 3 bytes and
// 4 characters; quoted-printable pairs; encoded words (=?charset?Q|B?text?=).

#include <cstdint>
#include <string>
#include <string_view>

class TMimeCoder {
 public:
  /// 0 base64, 1 uuencode, 2 xxencode. Call before anything else.
  void Init(int mode);
  /// Length bytes (0..121) into 4*ceil(Length/3) characters, PadChar filling a
  /// short final group. No length character and no line end.
  std::string EncodeBlock(const unsigned char* source, int length) const;
  /// One line of groups into `output` (room for 3*ceil(len/4) bytes). The count of
  /// valid bytes, 0 for an empty text, -1 when a character is outside the
  /// alphabet and the pad character.
  int DecodeLine(std::string_view text, unsigned char* output) const;

  std::string Alphabet;
  unsigned char LineBytes = 0;
  char PadChar = '=';
  unsigned char DecodeTable[256] = {};

 private:
  // DecodeTable spread out by a character's place in its group: the four
  // entries of a group OR together into its three bytes, in the order they lie
  // in memory, and a character outside the alphabet sets the fourth byte.
  // Shared by every coder of the same mode, built once.
  const uint32_t (*groupBits_)[4][256] = nullptr;
};

/// `bytes` in base64, padded, on one line: the SASL answers of the logins.
std::string EncodeBase64(std::string_view bytes);

/// The whole groups of four base64 characters at the start of `text`, decoded
/// into `output` (room for 3 bytes per group) until the first group that holds
/// a character outside the alphabet, "=" included. The count of characters
/// decoded, a multiple of 4.
size_t DecodeBase64Groups(std::string_view text, unsigned char* output);

/// Quoted-printable pair: hex digits in either case; other characters count as 0.
unsigned char HexPairValue(char high, char low);
/// 0-9, A-F, a-f.
bool IsHexDigit(char c);
/// Whether `text` holds "=" and two hexadecimal digits at `at`. Anything else
/// that starts with "=" is no escape and stands for itself (a body line of
/// "=G1" or "=4" keeps those characters), so broken mail loses nothing.
bool IsHexEscape(std::string_view text, size_t at);
/// Quoted-printable text decoded where it lies: every escape ("=" and two
/// hexadecimal digits) becomes its byte; anything else, an "=" that starts no
/// escape included, stands for itself. The decoded size (never more than `size`).
size_t DecodeQuotedPrintableInPlace(char* text, size_t size);

namespace charset {
struct FidoCharset;
}

/// The header line (cut to 255 characters) with every complete encoded word
/// replaced by its decoded text, translated through the configured table of the
/// word's charset when there is one. With `into` the decoded text is converted
/// from the word's charset into that set instead (a charset the converter does
/// not know is read as UTF-8 when the text is valid UTF-8, else as Latin-1).
/// Never fails.
std::string DecodeHeader(const std::string& line, const charset::FidoCharset* into = nullptr);
