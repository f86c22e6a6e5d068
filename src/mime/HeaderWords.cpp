/*
 * Turns raw mail header values into UTF-8 text, parameter lists and file names. DecodeWords
 * unfolds its input, gathers the bytes of neighbouring encoded words and converts them as one
 * group when the charset changes or other text follows. ParseHeaderParameters cuts a field at its
 * semicolons in SplitParameters, and JoinParameters then assembles the RFC 2231 pieces of each
 * name before ToUtf8 converts them. SafeFileName stands apart and decodes nothing, so a parameter
 * has to be decoded before it is passed in. The functions share no state, and malformed input is
 * kept as text or skipped.
 */
#include "mime/HeaderWords.h"

#include <algorithm>
#include <map>

#include "charset/Charset.h"

namespace mime {
namespace {

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}
// Wider than IsWsp: CR and LF count too, so line ends left in a value are trimmed and skipped like
// spaces. Unfold needs the narrow test to tell a fold from other line ends.
bool IsBlankOrEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Changes ASCII letters only, whatever the locale; bytes from 0x80 up pass through, so lowering
// UTF-8 text cannot damage a character.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = Lower(c);
  return result;
}
// Returns -1 for a byte that is no digit; callers test for that before calculating with the
// result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlankOrEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrEnd(text.back())) text.remove_suffix(1);
  return text;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 of an encoded word. Missing padding is forgiven (mailers leave it
// out); a character outside the alphabet, or padding followed by more text,
// makes the word malformed.
bool DecodeBase64(std::string_view text, std::string& bytes) {
  // Each character adds 6 bits, and a byte is taken as soon as 8 are there. "QUI=" gives 16, 20
  // and 8: after two characters 12 bits are held and "A" comes out with 4 left, after the third 10
  // are held and "B" comes out with 2 left. Those last bits are dropped.
  uint32_t bits = 0;
  int count = 0;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    int value = Base64Value(text[i]);
    if (value < 0) return false;
    // Bits already written are not cleared; they drift off the top of the unsigned value, and the
    // 0xFF mask below hides the rest.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// Returns bytes still in the charset of the word, not UTF-8: "caf=E9" ends in the single byte 0xE9
// (14 * 16 + 9).
std::string DecodeQ(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      // A "=" without two hexadecimal digits stands for itself.
      bytes += c;
    }
  }
  return bytes;
}

// The charset of an encoded word or of an RFC 2231 value without its language
// ("utf-8*en" is utf-8), in lower case.
std::string CharsetName(std::string_view name) {
  size_t star = name.find('*');
  if (star != std::string_view::npos) name = name.substr(0, star);
  return LowerCase(TrimBlanks(name));
}

// Charset is in lower case so that DecodeWords can compare words by plain equality. Bytes stay
// unconverted because a character may continue in the next word.
struct EncodedWord {
  size_t End = 0;  // just after "?="
  std::string Charset;
  std::string Bytes;
};

// An encoded word starting at `at` ("=?"), well formed and in a charset we
// can convert.
bool ReadEncodedWord(std::string_view text, size_t at, EncodedWord& word) {
  // For "=?utf-8?Q?a?=" at 0 the charset ends at 7, the encoding letter is at 8, the text runs
  // from 10 to 11 and End is 13.
  size_t charsetEnd = at + 2;
  while (charsetEnd < text.size() && text[charsetEnd] != '?' && text[charsetEnd] != '=' &&
         !IsBlankOrEnd(text[charsetEnd]))
    ++charsetEnd;
  // Rejects an empty charset as well as one that is cut short by a blank, a "=" or the end of the
  // value.
  if (charsetEnd >= text.size() || text[charsetEnd] != '?' || charsetEnd == at + 2) return false;
  std::string_view charsetText = text.substr(at + 2, charsetEnd - at - 2);
  if (charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?') return false;
  char encoding = Lower(text[charsetEnd + 1]);
  if (encoding != 'b' && encoding != 'q') return false;
  size_t textStart = charsetEnd + 3;
  // The text ends at its first "?", which must be that of "?="; stopping
  // there, and at a blank, keeps a header full of "=?" a linear scan.
  size_t close = textStart;
  while (close < text.size() && text[close] != '?' && !IsBlankOrEnd(text[close])) ++close;
  if (close + 1 >= text.size() || text[close] != '?' || text[close + 1] != '=') return false;
  std::string_view encoded = text.substr(textStart, close - textStart);
  word.Charset = CharsetName(charsetText);
  // Tested before any decoding: an unknown charset makes the caller keep the word as written
  // instead of converting it wrongly.
  if (word.Charset.empty() || !charset::IsKnownMimeCharset(word.Charset)) return false;
  word.Bytes.clear();
  if (encoding == 'b') {
    if (!DecodeBase64(encoded, word.Bytes)) return false;
  } else {
    word.Bytes = DecodeQ(encoded);
  }
  word.End = close + 2;
  return true;
}

// Bytes in `charsetName` (known, or empty for undeclared) as UTF-8.
std::string ToUtf8(std::string_view charsetName, std::string_view bytes) {
  // An empty name, or a charset for which no converter is obtained, falls back to guessing between
  // UTF-8 and Latin-1, so there is a result in either case.
  if (!charsetName.empty()) {
    if (auto converter = charset::Converter::FromMime(charsetName, charset::Utf8()))
      return charset::ConvertAll(*converter, bytes);
  }
  return Utf8OrLatin1(bytes);
}

// Decoded bytes may contain line ends, "=0A" in Q text for instance, which Unfold could not see
// because it ran earlier.
void AppendOneLine(std::string_view text, std::string& out) {
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// True for empty text too; DecodeWords relies on this to join words that touch without a blank.
bool IsAllWsp(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsBlankOrEnd);
}

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  size_t length = 0;
  // Tries the shortest length first. The start of a multi-byte character is not valid UTF-8 by
  // itself, so the first length that passes is exactly one character.
  for (size_t n = 1; n <= 4 && at + n <= text.size(); ++n) {
    if (charset::IsValidUtf8(text.substr(at, n))) {
      length = n;
      break;
    }
  }
  return length;
}

}  // namespace

std::string Unfold(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\r' && c != '\n') {
      result += c;
      continue;
    }
    size_t next = i + 1;
    if (c == '\r' && next < value.size() && value[next] == '\n') ++next;
    // A line end before a space or tab simply goes, one before other text becomes a space, and one
    // at the very end leaves nothing.
    if (next < value.size() && !IsWsp(value[next])) result += ' ';
    // The loop's own increment then lands on `next`, which puts CR LF behind us as a single line
    // end.
    i = next - 1;
  }
  return result;
}

std::string Utf8OrLatin1(std::string_view text) {
  if (charset::IsValidUtf8(text)) return std::string(text);
  // Character by character: one stray byte (a name cut inside a character, a
  // Latin-1 letter in a UTF-8 subject) must not turn the rest of the text
  // into Latin-1 mojibake.
  std::string result;
  // The worst case is Latin-1 bytes only, each of which grows to two.
  result.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : charset::Utf8SequenceLength(text.substr(i));
    if (length > 0) {
      result.append(text.substr(i, static_cast<size_t>(length)));
      i += static_cast<size_t>(length);
    } else {
      // Latin-1 values equal their code points, so two bytes always suffice: 0xE9 becomes 0xC3
      // 0xA9.
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return result;
}

// `plainStart` marks the end of the last accepted word; the text from there to the next one is
// copied when that word is found. For "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" the blank is dropped, the
// group holds C3 A9 and the final flush converts it to one character.
std::string DecodeWords(std::string_view folded) {
  const std::string unfolded = Unfold(folded);
  std::string_view value = unfolded;
  std::string result;
  std::string groupCharset, groupBytes;  // adjacent words not yet converted
  auto flush = [&] {
    // An empty charset means that no group is open; ReadEncodedWord never accepts a word without
    // one.
    if (groupCharset.empty()) return;
    AppendOneLine(ToUtf8(groupCharset, groupBytes), result);
    groupCharset.clear();
    groupBytes.clear();
  };
  size_t plainStart = 0;
  bool afterWord = false;
  size_t at = value.find("=?");
  while (at != std::string_view::npos) {
    EncodedWord word;
    if (!ReadEncodedWord(value, at, word)) {
      // `plainStart` stays put, so the rejected "=?" remains part of the plain text ahead of the
      // next word.
      at = value.find("=?", at + 2);
      continue;
    }
    std::string_view plain = value.substr(plainStart, at - plainStart);
    // Blanks between two encoded words are no part of the text.
    if (!(afterWord && IsAllWsp(plain))) {
      // The group must go out before the plain text that follows it, or the two would change
      // places.
      flush();
      AppendOneLine(Utf8OrLatin1(plain), result);
    }
    if (groupCharset != word.Charset) flush();
    groupCharset = word.Charset;
    groupBytes += word.Bytes;
    afterWord = true;
    plainStart = word.End;
    at = value.find("=?", plainStart);
  }
  flush();
  AppendOneLine(Utf8OrLatin1(value.substr(plainStart)), result);
  return result;
}

// The given name is lowered to match the stored names. An absent parameter and an empty one look
// alike here; Has tells them apart.
std::string HeaderParameters::Get(std::string_view name) const {
  std::string key = LowerCase(name);
  for (const auto& [n, v] : Parameters)
    if (n == key) return v;
  return {};
}

bool HeaderParameters::Has(std::string_view name) const {
  std::string key = LowerCase(name);
  return std::any_of(Parameters.begin(), Parameters.end(),
                     [&](const auto& p) { return p.first == key; });
}

std::string HeaderParameters::GetText(std::string_view name) const {
  return DecodeWords(Get(name));
}

namespace {

struct RawParameter {
  std::string Name;  // lower case, with any "*" suffix
  std::string Value;
};

// Puts the part before the first ";" into `value` and returns the rest as written, with duplicates
// and "*" suffixes left for JoinParameters.
std::vector<RawParameter> SplitParameters(std::string_view text, std::string& value) {
  std::vector<RawParameter> result;
  size_t i = text.find(';');
  value = LowerCase(TrimBlanks(text.substr(0, i)));
  if (i == std::string_view::npos) return result;
  ++i;
  while (i < text.size()) {
    while (i < text.size() && (IsBlankOrEnd(text[i]) || text[i] == ';')) ++i;
    size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    // The ";" itself is skipped at the top of the next round, so a piece without "=" cannot stall
    // the loop.
    if (i >= text.size() || text[i] == ';') continue;  // no "=": not a parameter
    std::string name = LowerCase(TrimBlanks(text.substr(nameStart, i - nameStart)));
    ++i;
    while (i < text.size() && IsBlankOrEnd(text[i])) ++i;
    std::string parameterValue;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Steps over the backslash so that the next character is taken literally, a quote
        // included; a backslash at the very end stands for itself.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        parameterValue += text[i++];
      }
      // Without a closing quote this moves one past the end; the index is only compared after
      // that, never used to read.
      ++i;
      // Whatever follows the closing quote up to ";" is junk.
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      size_t start = i;
      while (i < text.size() && text[i] != ';') ++i;
      parameterValue = std::string(TrimBlanks(text.substr(start, i - start)));
    }
    if (!name.empty()) result.push_back({std::move(name), std::move(parameterValue)});
  }
  return result;
}

// As in DecodeQ, a "%" without two hexadecimal digits stays, and the result is raw bytes in the
// sender's charset.
std::string PercentDecode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// "charset'language'text": the charset, and the rest.
std::string_view SplitExtended(std::string_view value, std::string& charsetName) {
  size_t first = value.find('\'');
  // Both apostrophes are required. With fewer, the whole value counts as text and `charsetName` is
  // left alone; further apostrophes belong to the text.
  size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return value;
  charsetName = CharsetName(value.substr(0, first));
  return value.substr(second + 1);
}

// Extended is set for names that end in "*": only their values are percent-decoded.
struct Segment {
  bool Extended = false;
  std::string Value;
};

}  // namespace

HeaderParameters ParseHeaderParameters(std::string_view value) {
  HeaderParameters result;
  std::vector<RawParameter> split = SplitParameters(value, result.Value);
  std::vector<std::pair<std::string, std::string>> raw;
  for (RawParameter& p : split) raw.emplace_back(std::move(p.Name), std::move(p.Value));
  result.Parameters = JoinParameters(raw);
  return result;
}

// Names come out in the order of their first appearance, one entry each. "name*0*" =
// "utf-8''%E2%82" and "name*1*" = "%AC.txt" yield the bytes E2 82 AC followed by ".txt", converted
// together as one value, so a character may straddle two pieces.
std::vector<std::pair<std::string, std::string>> JoinParameters(
    const std::vector<std::pair<std::string, std::string>>& written) {
  std::vector<std::pair<std::string, std::string>> result;
  std::vector<RawParameter> raw;
  for (const auto& [name, value] : written) raw.push_back({LowerCase(name), value});
  // RFC 2231 pieces by base name: index -1 for "name*", k for "name*k[*]".
  std::vector<std::string> order;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<int, Segment>> pieces;
  for (RawParameter& p : raw) {
    std::string base = p.Name;
    size_t star = p.Name.find('*');
    if (star != std::string::npos) base = p.Name.substr(0, star);
    if (base.empty()) continue;
    if (std::find(order.begin(), order.end(), base) == order.end()) order.push_back(base);
    if (star == std::string::npos) {
      // `emplace` keeps the first entry of a name, which is how later duplicates are dropped; the
      // same holds for pieces below.
      plain.emplace(base, std::move(p.Value));
      continue;
    }
    std::string_view rest = std::string_view(p.Name).substr(star + 1);
    Segment segment;
    int index = -1;
    if (rest.empty()) {
      segment.Extended = true;
    } else {
      if (rest.back() == '*') {
        segment.Extended = true;
        rest.remove_suffix(1);
      }
      // At most three digits, so `std::stoi` can neither throw nor overflow. "name*x" and "name**"
      // are ignored.
      if (rest.empty() || rest.size() > 3 ||
          !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      index = std::stoi(std::string(rest));
    }
    segment.Value = std::move(p.Value);
    pieces[base].emplace(index, std::move(segment));
  }
  for (const std::string& base : order) {
    auto found = pieces.find(base);
    // Pieces are usable only with a whole value (-1) or a first piece (0); otherwise the plain
    // parameter of that name is used, if there is one. When usable pieces exist they win over the
    // plain form.
    if (found == pieces.end() || (found->second.count(-1) == 0 && found->second.count(0) == 0)) {
      auto p = plain.find(base);
      if (p != plain.end()) result.emplace_back(base, p->second);
      continue;
    }
    const std::map<int, Segment>& segments = found->second;
    std::string charsetName, bytes;
    if (segments.count(-1) != 0) {
      const Segment& whole = segments.at(-1);
      bytes = PercentDecode(SplitExtended(whole.Value, charsetName));
    } else {
      // Continuations run from 0 without a gap.
      for (int k = 0;; ++k) {
        auto s = segments.find(k);
        if (s == segments.end()) break;
        std::string_view text = s->second.Value;
        if (s->second.Extended) {
          // Only the first piece carries the charset prefix; in later ones an apostrophe is
          // ordinary text.
          if (k == 0) text = SplitExtended(text, charsetName);
          bytes += PercentDecode(text);
        } else {
          bytes += text;
        }
      }
    }
    bool known = !charsetName.empty() && charset::IsKnownMimeCharset(charsetName);
    result.emplace_back(base, ToUtf8(known ? charsetName : "", bytes));
  }
  return result;
}

namespace {

bool IsReservedDeviceName(std::string_view name) {
  // Only the part before the first dot matters, since Windows reserves "con.txt" just like "con".
  std::string stem = LowerCase(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" ||
      stem == "conout$")
    return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

std::string_view TrimDotsAndBlanks(std::string_view text) {
  auto edge = [](char c) { return c == '.' || c == ' '; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  return text;
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view CutBetweenCharacters(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: "a" + C3 A9 with limit 2 is cut to "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Returns an empty string when nothing but dots and blanks remains, which tells SafeFileName to
// try the next candidate.
std::string SafeOrEmpty(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string cleaned;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(name, i);
      // C1 control characters are as unwelcome in a file name as C0 ones.
      bool control = length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
      if (length == 0 || control) {
        cleaned += '_';
        i += length == 0 ? 1 : length;
      } else {
        cleaned.append(name.substr(i, length));
        i += length;
      }
      continue;
    }
    bool bad = c < 0x20 || c == 0x7F ||
               std::string_view("<>:\"|?*").find(char(c)) != std::string_view::npos;
    cleaned += bad ? '_' : char(c);
    ++i;
  }
  std::string result(TrimDotsAndBlanks(cleaned));
  if (result.empty()) return result;
  if (IsReservedDeviceName(result)) result.insert(0, "_");
  if (result.size() > kMaxFileNameBytes) {
    std::string extension;
    size_t dot = result.rfind('.');
    // At most 16 bytes with the dot count as an extension. For 130 letters plus ".txt" the
    // extension takes 4 bytes, the stem is cut to 116 and the name has 120.
    if (dot != std::string::npos && result.size() - dot <= 16) extension = result.substr(dot);
    std::string_view stem = CutBetweenCharacters(
        std::string_view(result).substr(
            0, dot == std::string::npos || extension.empty() ? result.size() : dot),
        kMaxFileNameBytes - extension.size());
    stem = TrimDotsAndBlanks(stem);
    result = std::string(stem) + extension;
    result = std::string(TrimDotsAndBlanks(result));
  }
  return result;
}

}  // namespace

// The fallback passes through the same cleaning and may end up empty as well, hence the fixed name
// as a last resort.
std::string SafeFileName(std::string_view name, std::string_view fallback) {
  std::string result = SafeOrEmpty(name);
  if (result.empty()) result = SafeOrEmpty(fallback);
  if (result.empty()) result = "attachment";
  return result;
}

}  // namespace mime
