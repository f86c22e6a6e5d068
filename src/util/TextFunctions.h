#pragma once
// Small text and number helpers shared by every module. Texts are 8-bit byte
// strings; case folding touches the letters a-z only, whatever the locale.

#include <cstdint>
#include <string>
#include <string_view>

inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Upper case of a-z only.
std::string UpperCase(std::string_view text);
/// Equal without regard to the case of a-z.
bool SameText(std::string_view a, std::string_view b);
/// Removes characters of code 32 and below from both ends.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

/// Splits an address header ("To: John <j@x.org>", "j@x.org (John)", ...) into
/// a display name and an address; either falls back to the other when empty.
void SplitMailAddress(const std::string& header, std::string& name, std::string& address);

/// 1-based position of the first `c` in `text`, 0 when absent.
int CharPos(char c, std::string_view text);
inline void AppendChar(std::string& text, char c) {
  text += c;
}
/// Not empty and all "0".."9".
bool IsDigits(std::string_view text);
/// Not empty and all printable ASCII without blanks (codes 33 to 126): a word
/// that can stand as the argument of a protocol command line.
bool IsPrintableWord(std::string_view text);
/// The decimal value of `text` without surrounding blanks when it passes IsDigits,
/// else 0. Values beyond 32 bits wrap.
int32_t DigitsValue(std::string_view text);
/// Right-aligned in `width` (never cut); a fill other than blank replaces the
/// leading blanks (PadNumber(5, 2, '0') == "05").
std::string PadNumber(int64_t value, int width, char fill);
std::string NumToStr(int64_t value);
std::string HexByte(uint8_t value);
std::string HexWord(uint16_t value);
std::string HexLong(uint32_t value);
inline int64_t MinInt(int64_t a, int64_t b) {
  return a < b ? a : b;
}

/// Replaces CR and LF by blanks: text that becomes one header line must never
/// split into two (a subject must not be able to inject header lines).
std::string HeaderSafe(std::string_view text);

/// Splits a server as written in the configuration: "host", "host:port",
/// "[IPv6]" or "[IPv6]:port" (an unbracketed text with more than one colon is
/// an IPv6 address without a port). Blanks around it are ignored; port 0 when
/// none is given. False for an empty host, an unclosed bracket, or a port that
/// is empty or outside 1-65535.
bool SplitHostPort(const std::string& text, std::string& host, int& port);
