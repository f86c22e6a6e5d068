/*
 * Turns address text into numbers and back. The parser takes one token at a time, a run of digits
 * and the character ending it, and that character decides which part the number fills. Parts go
 * straight into the caller's address, whose old values serve as defaults.
 */
#include "fido/FidoAddress.h"

bool ParseFidoAddress(const std::string& text, FidoAddress& address) {
  // Reset before the early return, so an empty text or a bare "@domain" also clears the point.
  address.Point = 0;
  const std::string source = text.substr(0, text.find('@'));
  if (source.empty()) return true;

  enum Terminator { kNone, kColon, kSlash, kDot };
  // Delimiters must come in the order ":", "/", "." with none skipped.
  auto rank = [](Terminator t) { return static_cast<int>(t); };
  Terminator previous = kNone;
  size_t i = 0;
  while (i < source.size()) {
    uint32_t value = 0;
    int digits = 0;
    while (i < source.size() && digits < 5 && source[i] >= '0' && source[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(source[i] - '0');
      ++digits;
      ++i;
    }
    // One terminator character is consumed with every token: a delimiter, any
    // other byte, or a sixth digit in a row. The end of the text is a none too.
    Terminator terminator = kNone;
    if (i < source.size()) {
      char c = source[i];
      if (c == ':')
        terminator = kColon;
      else if (c == '/')
        terminator = kSlash;
      else if (c == '.')
        terminator = kDot;
      ++i;
    }
    // Five digits reach 99999, so larger numbers wrap: 70000 becomes 4464.
    const uint16_t number = static_cast<uint16_t>(value & 0xFFFF);
    // "1:2.3" fails here, a dot after a colon, with Zone already 1 but the 2 not stored. A text
    // may start at any delimiter.
    if (terminator != kNone && previous != kNone && rank(terminator) != rank(previous) + 1) {
      return false;
    }
    switch (terminator) {
      case kColon:
        if (digits > 0) address.Zone = number;
        address.Net = 0;
        address.Node = 0;
        break;
      case kSlash:
        if (digits > 0) address.Net = number;
        address.Node = 0;
        break;
      case kDot:
        if (digits > 0) address.Node = number;
        break;
      case kNone:
        if (previous == kDot) {
          address.Point = number;
        } else if (previous == kColon) {
          // A number straight after the colon needs its slash: "2:5020" is refused.
          return false;
        } else if (digits > 0) {
          address.Node = number;
        }
        break;
    }
    previous = terminator;
  }
  return true;
}

std::string FormatFidoAddress(unsigned zone, unsigned net, unsigned node, unsigned point) {
  std::string text = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
  if (point != 0) text += "." + std::to_string(point);
  return text;
}
