#include "util/TextFunctions.h"

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

namespace {
bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 32;
}
}  // namespace

std::string TrimLeft(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlankOrControl(text[begin])) ++begin;
  return std::string(text.substr(begin));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlankOrControl(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string Trim(std::string_view text) {
  return TrimLeft(TrimRight(text));
}

void SplitMailAddress(const std::string& header, std::string& name, std::string& address) {
  std::string copy = header;
  size_t colon = copy.find(':');
  if (colon != std::string::npos) copy.erase(0, colon + 1);

  name.clear();
  address.clear();
  size_t open = copy.find('<');
  size_t quote = copy.find('"');
  size_t paren = copy.find('(');
  if (open != std::string::npos) {
    size_t close = copy.find('>', open + 1);
    size_t end = close == std::string::npos ? copy.size() : close + 1;
    address = copy.substr(open + 1, (close == std::string::npos ? copy.size() : close) - open - 1);
    name = Trim(copy.substr(0, open) + copy.substr(end));
  } else if (quote != std::string::npos) {
    size_t close = copy.find('"', quote + 1);
    size_t end = close == std::string::npos ? copy.size() : close + 1;
    name = copy.substr(quote + 1, (close == std::string::npos ? copy.size() : close) - quote - 1);
    address = Trim(copy.substr(0, quote) + copy.substr(end));
  } else if (paren != std::string::npos) {
    size_t close = copy.find(')', paren + 1);
    size_t end = close == std::string::npos ? copy.size() : close + 1;
    name = copy.substr(paren + 1, (close == std::string::npos ? copy.size() : close) - paren - 1);
    address = Trim(copy.substr(0, paren) + copy.substr(end));
  } else {
    address = Trim(copy);
  }
  if (address.empty()) address = name;
  if (name.empty()) name = address;
}

int CharPos(char c, std::string_view text) {
  size_t at = text.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsPrintableWord(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code <= 32 || code >= 127) return false;
  }
  return true;
}

int32_t DigitsValue(std::string_view text) {
  std::string trimmed = Trim(text);
  if (!IsDigits(trimmed)) return 0;
  uint32_t value = 0;
  for (char c : trimmed) value = value * 10 + static_cast<uint32_t>(c - '0');
  return static_cast<int32_t>(value);
}

std::string PadNumber(int64_t value, int width, char fill) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) >= width) return digits;
  return std::string(static_cast<size_t>(width) - digits.size(), fill) + digits;
}

std::string NumToStr(int64_t value) {
  return std::to_string(value);
}

std::string HexByte(uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 15]};
}

std::string HexWord(uint16_t value) {
  return HexByte(static_cast<uint8_t>(value >> 8)) + HexByte(static_cast<uint8_t>(value));
}

std::string HexLong(uint32_t value) {
  return HexWord(static_cast<uint16_t>(value >> 16)) + HexWord(static_cast<uint16_t>(value));
}

std::string HeaderSafe(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return result;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  host = Trim(text);
  port = 0;
  std::string portText;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty()) return false;
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    portText = rest.substr(1);
  } else {
    const size_t colon = host.find(':');
    // Two colons or more: an IPv6 address written without brackets, no port.
    if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos) {
      return !host.empty();
    }
    portText = host.substr(colon + 1);
    host.resize(colon);
    if (host.empty()) return false;
  }
  if (portText.empty() || portText.size() > 5) return false;
  int value = 0;
  for (char c : portText) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}
