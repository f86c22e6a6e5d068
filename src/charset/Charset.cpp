// The parts of the character set layer that do not depend on the platform:
// the table of FidoNet identifiers, kludge parsing and UTF-8 validation.

#include "charset/Charset.h"

#include <iterator>

#include "charset/PendingSequence.h"

namespace charset {
namespace {

// Every identifier FidoNet software writes in a CHRS kludge. The 7-bit
// national sets are the ISO 646 variants of their countries. DUTCH and SWISS
// have no converter on common platforms; they differ from ASCII only in a few
// punctuation positions, so ASCII reads them with those few signs wrong
// rather than refusing the whole text.
constexpr FidoCharset kSets[] = {
    {"ASCII", 1, "ISO646-US"},    {"DUTCH", 1, "ISO646-US"},    {"FINNISH", 1, "ISO646-FI"},
    {"FRENCH", 1, "ISO646-FR"},   {"CANADIAN", 1, "ISO646-CA"}, {"GERMAN", 1, "ISO646-DE"},
    {"ITALIAN", 1, "ISO646-IT"},  {"NORWEIG", 1, "ISO646-NO"},  {"PORTU", 1, "ISO646-PT"},
    {"SPANISH", 1, "ISO646-ES"},  {"SWEDISH", 1, "ISO646-SE"},  {"SWISS", 1, "ISO646-US"},
    {"UK", 1, "ISO646-GB"},       {"ISO-11", 1, "ISO646-SE2"},  {"CP437", 2, "CP437"},
    {"CP850", 2, "CP850"},        {"CP852", 2, "CP852"},        {"CP848", 2, "IBM848"},
    {"CP866", 2, "CP866"},        {"CP1250", 2, "CP1250"},      {"CP1251", 2, "CP1251"},
    {"CP1252", 2, "CP1252"},      {"CP10000", 2, "MACINTOSH"},  {"LATIN-1", 2, "ISO-8859-1"},
    {"LATIN-2", 2, "ISO-8859-2"}, {"LATIN-5", 2, "ISO-8859-9"}, {"LATIN-9", 2, "ISO-8859-15"},
    {"KOI8-R", 2, "KOI8-R"},      {"KOI8-U", 2, "KOI8-U"},      {"UTF-8", 4, "UTF-8"},
};

// Names older software wrote for sets that now have identifiers of their own.
struct Alias {
  std::string_view Name;
  std::string_view Identifier;
};
constexpr Alias kAliases[] = {
    {"IBMPC", "CP437"},
    {"+7_FIDO", "CP866"},
    {"+7", "CP866"},
    {"MAC", "CP10000"},
};

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

const FidoCharset* FindFidoCharset(std::string_view identifier) {
  identifier = Trim(identifier);
  for (const Alias& alias : kAliases)
    if (SameLetters(alias.Name, identifier)) identifier = alias.Identifier;
  for (const FidoCharset& set : kSets)
    if (SameLetters(set.Identifier, identifier)) return &set;
  return nullptr;
}

const FidoCharset* FromChrsKludge(std::string_view value) {
  value = Trim(value);
  if (!value.empty() && value.front() == '\x01') value.remove_prefix(1);
  if (value.size() >= 5 && SameLetters(value.substr(0, 5), "CHRS:")) value.remove_prefix(5);
  value = Trim(value);
  size_t end = 0;
  while (end < value.size() && !IsBlank(value[end])) ++end;
  // The level after the name is informative only: a wrong level does not
  // change which set the text is in.
  return FindFidoCharset(value.substr(0, end));
}

std::string ChrsKludge(const FidoCharset& set) {
  return "CHRS: " + std::string(set.Identifier) + " " + std::to_string(set.Level);
}

const FidoCharset& Utf8() {
  return kSets[std::size(kSets) - 1];
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

int Utf8SequenceLength(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (size_t(i) >= in.size()) return 0;
    const unsigned char lowest = i == 1 ? low : 0x80, highest = i == 1 ? high : 0xBF;
    if (p[i] < lowest || p[i] > highest) return -1;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const int length = Utf8SequenceLength(text);
    if (length <= 0) return false;
    text.remove_prefix(size_t(length));
  }
  return true;
}

void Utf8Check::Add(std::string_view piece) {
  if (!valid_ || piece.empty()) return;
  std::string joined;
  if (!tail_.empty()) {
    joined = tail_ + std::string(piece);
    piece = joined;
    tail_.clear();
  }
  // Hold back an incomplete character at the end: the next piece may finish it.
  size_t start = piece.size();
  size_t back = 0;
  while (start > 0 && back < 4) {
    --start;
    ++back;
    const auto byte = static_cast<unsigned char>(piece[start]);
    if ((byte & 0xC0) != 0x80) {
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) {
        tail_.assign(piece.substr(start));
        piece = piece.substr(0, start);
      }
      break;
    }
  }
  if (!IsValidUtf8(piece)) valid_ = false;
}

std::string_view CharsetToRead(std::string_view declared, bool isUtf8) {
  if (!declared.empty() && IsKnownMimeCharset(declared)) return declared;
  return isUtf8 ? "utf-8" : "iso-8859-1";
}

std::string ConvertUndeclared(std::string_view declared, std::string_view text,
                              const FidoCharset& to) {
  auto converter = Converter::FromMime(CharsetToRead(declared, IsValidUtf8(text)), to);
  return converter ? ConvertAll(*converter, text) : std::string(text);
}

std::string ConvertAll(Converter& converter, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  converter.Convert(text, out);
  converter.Finish(out);
  return out;
}

void PendingSequenceConverter::Convert(std::string_view in, std::string& out) {
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(in);
    in = joined;
  }
  const size_t kept = Decode(in, out);
  pending_.assign(in.substr(in.size() - kept));
}

void PendingSequenceConverter::Finish(std::string& out) {
  if (!pending_.empty()) {
    pending_.clear();
    Put(U'?', out);
  }
  Restart(out);
}

}  // namespace charset
