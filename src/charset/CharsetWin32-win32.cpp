// The converter over Windows' code pages (MultiByteToWideChar and
// WideCharToMultiByte). The only file of the character set layer that includes
// <windows.h>: another platform puts its own conversion functions behind the
// same interface in a file of its own.
//
// Text goes from its source set into code points and from there into the
// target, one character at a time, so that each failure is seen on one
// character: an invalid source byte, or one character the target lacks. The
// system's own "best fit" replacements are not used: they differ between
// Windows versions, and the same mail must give the same netmail on every node.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "charset/Charset.h"
#include "charset/PendingSequence.h"
#include "charset/Transliteration.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace charset {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;
// Decoded from bytes that stand for no character (a shift sequence).
constexpr char32_t kNothing = 0xFFFFFFFE;
// A partial sequence at the end of an input is at most this long in every set
// known here; a longer "incomplete" tail is treated as invalid bytes.
constexpr size_t kMaxPending = 4;

struct Override {
  unsigned char Byte;
  char32_t CodePoint;
};

// The national ISO 646 sets: ASCII with a few positions given other letters.
// No Windows code page covers most of them.
constexpr Override kFinnish[] = {{0x24, 0x00A4}, {0x5B, 0x00C4}, {0x5C, 0x00D6}, {0x5D, 0x00C5},
                                 {0x7B, 0x00E4}, {0x7C, 0x00F6}, {0x7D, 0x00E5}, {0x7E, 0x203E}};
constexpr Override kFrench[] = {{0x23, 0x00A3}, {0x40, 0x00E0}, {0x5B, 0x00B0}, {0x5C, 0x00E7},
                                {0x5D, 0x00A7}, {0x60, 0x00B5}, {0x7B, 0x00E9}, {0x7C, 0x00F9},
                                {0x7D, 0x00E8}, {0x7E, 0x00A8}};
constexpr Override kCanadian[] = {{0x40, 0x00E0}, {0x5B, 0x00E2}, {0x5C, 0x00E7}, {0x5D, 0x00EA},
                                  {0x5E, 0x00EE}, {0x60, 0x00F4}, {0x7B, 0x00E9}, {0x7C, 0x00F9},
                                  {0x7D, 0x00E8}, {0x7E, 0x00FB}};
constexpr Override kGerman[] = {{0x40, 0x00A7}, {0x5B, 0x00C4}, {0x5C, 0x00D6}, {0x5D, 0x00DC},
                                {0x7B, 0x00E4}, {0x7C, 0x00F6}, {0x7D, 0x00FC}, {0x7E, 0x00DF}};
constexpr Override kItalian[] = {{0x23, 0x00A3}, {0x40, 0x00A7}, {0x5B, 0x00B0}, {0x5C, 0x00E7},
                                 {0x5D, 0x00E9}, {0x60, 0x00F9}, {0x7B, 0x00E0}, {0x7C, 0x00F2},
                                 {0x7D, 0x00E8}, {0x7E, 0x00EC}};
constexpr Override kNorwegian[] = {{0x5B, 0x00C6}, {0x5C, 0x00D8}, {0x5D, 0x00C5}, {0x7B, 0x00E6},
                                   {0x7C, 0x00F8}, {0x7D, 0x00E5}, {0x7E, 0x203E}};
constexpr Override kPortuguese[] = {{0x40, 0x00A7}, {0x5B, 0x00C3}, {0x5C, 0x00C7}, {0x5D, 0x00D5},
                                    {0x7B, 0x00E3}, {0x7C, 0x00E7}, {0x7D, 0x00F5}, {0x7E, 0x00B0}};
constexpr Override kSpanish[] = {{0x23, 0x00A3}, {0x40, 0x00A7}, {0x5B, 0x00A1}, {0x5C, 0x00D1},
                                 {0x5D, 0x00BF}, {0x7B, 0x00B0}, {0x7C, 0x00F1}, {0x7D, 0x00E7}};
constexpr Override kSwedish[] = {{0x24, 0x00A4}, {0x5B, 0x00C4}, {0x5C, 0x00D6}, {0x5D, 0x00C5},
                                 {0x7B, 0x00E4}, {0x7C, 0x00F6}, {0x7D, 0x00E5}, {0x7E, 0x203E}};
constexpr Override kBritish[] = {{0x23, 0x00A3}, {0x7E, 0x203E}};
constexpr Override kSwedishNames[] = {
    {0x24, 0x00A4}, {0x40, 0x00C9}, {0x5B, 0x00C4}, {0x5C, 0x00D6}, {0x5D, 0x00C5}, {0x5E, 0x00DC},
    {0x60, 0x00E9}, {0x7B, 0x00E4}, {0x7C, 0x00F6}, {0x7D, 0x00E5}, {0x7E, 0x00FC}};
// CP848 is CP866 with the Ukrainian letters in place of four pairs of signs.
constexpr Override kUkrainian866[] = {{0xF2, 0x0490}, {0xF3, 0x0491}, {0xF4, 0x0404},
                                      {0xF5, 0x0454}, {0xF6, 0x0406}, {0xF7, 0x0456},
                                      {0xF8, 0x0407}, {0xF9, 0x0457}};

// ISO-2022-JP, which Japanese mail is mostly written in, switches between
// ASCII and two-byte JIS X 0208 by escape sequences. The system converts it
// only whole; it is decoded here, each JIS pair through Shift_JIS (932).
constexpr unsigned kIso2022Jp = 50220;

// How a set is made: a code page of the system (0: plain ASCII), with some
// bytes given other characters.
struct SetSpec {
  const char* Name;  // lower case
  unsigned CodePage;
  const Override* Overrides = nullptr;
  size_t OverrideCount = 0;
};

template <size_t N>
SetSpec With(const char* name, unsigned codePage, const Override (&overrides)[N]) {
  return {name, codePage, overrides, N};
}

// Every name, FidoNet converter names and MIME names alike, in lower case.
const std::vector<SetSpec>& Specs() {
  static const std::vector<SetSpec> specs = {
      {"utf-8", CP_UTF8},
      {"utf8", CP_UTF8},
      {"us-ascii", 0},
      {"ascii", 0},
      {"us", 0},
      {"ansi_x3.4-1968", 0},
      {"iso646-us", 0},
      With("iso646-fi", 0, kFinnish),
      With("iso646-fr", 0, kFrench),
      With("iso646-ca", 0, kCanadian),
      With("iso646-de", 0, kGerman),
      With("iso646-it", 0, kItalian),
      With("iso646-no", 0, kNorwegian),
      With("iso646-pt", 0, kPortuguese),
      With("iso646-es", 0, kSpanish),
      With("iso646-se", 0, kSwedish),
      With("iso646-gb", 0, kBritish),
      With("iso646-se2", 0, kSwedishNames),
      With("ibm848", 866, kUkrainian866),
      With("cp848", 866, kUkrainian866),
      {"cp437", 437},
      {"ibm437", 437},
      {"cp850", 850},
      {"ibm850", 850},
      {"cp852", 852},
      {"ibm852", 852},
      {"cp866", 866},
      {"ibm866", 866},
      {"cp1250", 1250},
      {"windows-1250", 1250},
      {"x-cp1250", 1250},
      {"cp1251", 1251},
      {"windows-1251", 1251},
      {"x-cp1251", 1251},
      {"cp1252", 1252},
      {"windows-1252", 1252},
      {"windows-1253", 1253},
      {"windows-1254", 1254},
      {"windows-1255", 1255},
      {"windows-1256", 1256},
      {"windows-1257", 1257},
      {"windows-1258", 1258},
      {"macintosh", 10000},
      {"x-mac-roman", 10000},
      {"x-mac-cyrillic", 10007},
      {"koi8-r", 20866},
      {"koi8-u", 21866},
      {"iso-8859-1", 28591},
      {"latin1", 28591},
      {"iso-8859-2", 28592},
      {"iso-8859-3", 28593},
      {"iso-8859-4", 28594},
      {"iso-8859-5", 28595},
      {"iso-8859-6", 28596},
      {"iso-8859-7", 28597},
      {"iso-8859-8", 28598},
      {"iso-8859-8-i", 28598},
      {"iso-8859-9", 28599},
      {"iso-8859-13", 28603},
      {"iso-8859-15", 28605},
      {"shift_jis", 932},
      {"x-sjis", 932},
      {"gb2312", 936},
      {"gbk", 936},
      {"euc-kr", 949},
      {"ks_c_5601-1987", 949},
      {"big5", 950},
      {"iso-2022-jp", kIso2022Jp},
      {"csiso2022jp", kIso2022Jp},
  };
  return specs;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

const SetSpec* FindSpec(std::string_view name) {
  if (name.empty() || name.size() > 40) return nullptr;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return nullptr;
  }
  const std::string lower = Lower(name);
  for (const SetSpec& spec : Specs())
    if (lower == spec.Name) return &spec;
  return nullptr;
}

// The characters of the 256 bytes of a single-byte set, and the way back.
struct ByteTable {
  char32_t Characters[256];
  std::unordered_map<char32_t, unsigned char> Bytes;
};

// One character set: decodes one character at a time, encodes one code point.
class Codec {
 public:
  /// Null when this system lacks the set's code page.
  static std::unique_ptr<Codec> Make(const SetSpec& spec) {
    auto codec = std::unique_ptr<Codec>(new Codec(spec.CodePage));
    if (spec.CodePage == CP_UTF8) return codec;
    if (spec.CodePage == kIso2022Jp) return IsValidCodePage(932) ? std::move(codec) : nullptr;
    auto table = std::make_shared<ByteTable>();
    if (spec.CodePage == 0) {
      for (unsigned b = 0; b < 256; ++b) table->Characters[b] = b < 0x80 ? b : kInvalid;
    } else {
      CPINFO info;
      if (!IsValidCodePage(spec.CodePage) || !GetCPInfo(spec.CodePage, &info)) return nullptr;
      if (info.MaxCharSize > 2) return nullptr;  // stateful sets are not handled
      codec->doubleByte_ = info.MaxCharSize == 2;
      for (unsigned b = 0; b < 256; ++b) {
        const char byte = char(b);
        wchar_t wide[2];
        const int n = MultiByteToWideChar(spec.CodePage, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2);
        table->Characters[b] = n == 1 ? char32_t(wide[0]) : kInvalid;
        if (codec->doubleByte_ && IsDBCSLeadByteEx(spec.CodePage, BYTE(b)))
          table->Characters[b] = kInvalid;
      }
    }
    for (size_t i = 0; i < spec.OverrideCount; ++i)
      table->Characters[spec.Overrides[i].Byte] = spec.Overrides[i].CodePoint;
    for (unsigned b = 0; b < 256; ++b) {
      const char32_t c = table->Characters[b];
      if (c != kInvalid) table->Bytes.emplace(c, static_cast<unsigned char>(b));
    }
    codec->table_ = std::move(table);
    return codec;
  }

  /// Reads one character from the front of `in`: the bytes it took (at
  /// least 1), or 0 when `in` ends inside a sequence that may yet be whole.
  /// `character` is kInvalid for a byte that starts no character.
  size_t Decode(std::string_view in, char32_t& character) {
    const auto first = static_cast<unsigned char>(in[0]);
    if (codePage_ == CP_UTF8) return DecodeUtf8(in, character);
    if (codePage_ == kIso2022Jp) return DecodeIso2022Jp(in, character);
    if (doubleByte_ && IsDBCSLeadByteEx(codePage_, first)) {
      if (in.size() < 2) return 0;
      wchar_t wide[2];
      const int n = MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, in.data(), 2, wide, 2);
      character = n == 1 ? char32_t(wide[0]) : kInvalid;
      return n == 1 ? 2 : 1;
    }
    character = table_->Characters[first];
    return 1;
  }

  /// Whether this set can be written (ISO-2022-JP is only read).
  bool Writable() const { return codePage_ != kIso2022Jp; }

  /// Back to the initial shift state, for a new text.
  void Reset() { jis_ = Jis::Ascii; }

  /// Appends `character` in this set; false when the set lacks it.
  bool Encode(char32_t character, std::string& out) const {
    if (codePage_ == CP_UTF8 || doubleByte_) {
      wchar_t wide[2];
      int units = 1;
      if (character >= 0x10000) {
        wide[0] = wchar_t(0xD800 + ((character - 0x10000) >> 10));
        wide[1] = wchar_t(0xDC00 + ((character - 0x10000) & 0x3FF));
        units = 2;
      } else {
        wide[0] = wchar_t(character);
      }
      char bytes[8];
      BOOL usedDefault = FALSE;
      const int n =
          codePage_ == CP_UTF8
              ? WideCharToMultiByte(CP_UTF8, 0, wide, units, bytes, sizeof bytes, nullptr, nullptr)
              : WideCharToMultiByte(codePage_, WC_NO_BEST_FIT_CHARS, wide, units, bytes,
                                    sizeof bytes, nullptr, &usedDefault);
      if (n <= 0 || usedDefault) return false;
      out.append(bytes, size_t(n));
      return true;
    }
    const auto found = table_->Bytes.find(character);
    if (found == table_->Bytes.end()) return false;
    out.push_back(char(found->second));
    return true;
  }

 private:
  explicit Codec(unsigned codePage) : codePage_(codePage) {}

  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
  // U+10FFFF. A bad sequence gives one invalid byte, and decoding goes on
  // with the next.
  static size_t DecodeUtf8(std::string_view in, char32_t& character) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char c = p[0];
    if (c < 0x80) {
      character = c;
      return 1;
    }
    const int length = Utf8SequenceLength(in);
    if (length == 0) return 0;
    if (length < 0) {
      character = kInvalid;
      return 1;
    }
    wchar_t wide[2];
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), int(length), wide, 2);
    if (n == 1) {
      character = wide[0];
    } else if (n == 2) {
      character = 0x10000 + ((char32_t(wide[0]) - 0xD800) << 10) + (char32_t(wide[1]) - 0xDC00);
    } else {
      character = kInvalid;
      return 1;
    }
    return length;
  }

  size_t DecodeIso2022Jp(std::string_view in, char32_t& character) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    if (p[0] == 0x1B) {
      if (in.size() < 3) {
        // Wait for the whole escape, unless what there is already fits none.
        const bool maybe = in.size() < 2 || p[1] == '(' || p[1] == '$';
        if (maybe) return 0;
        character = kInvalid;
        return 1;
      }
      const std::string_view escape = in.substr(0, 3);
      if (escape == "\x1B(B")
        jis_ = Jis::Ascii;
      else if (escape == "\x1B(J")
        jis_ = Jis::Roman;
      else if (escape == "\x1B$@" || escape == "\x1B$B")
        jis_ = Jis::Kanji;
      else {
        character = kInvalid;
        return 1;
      }
      character = kNothing;
      return 3;
    }
    if (p[0] >= 0x80) {
      character = kInvalid;
      return 1;
    }
    if (jis_ != Jis::Kanji || p[0] < 0x21 || p[0] == 0x7F) {
      character = p[0];
      if (jis_ == Jis::Roman && p[0] == 0x5C) character = 0x00A5;
      if (jis_ == Jis::Roman && p[0] == 0x7E) character = 0x203E;
      return 1;
    }
    if (in.size() < 2) return 0;
    const unsigned j1 = p[0], j2 = p[1];
    if (j2 < 0x21 || j2 > 0x7E) {
      character = kInvalid;
      return 1;
    }
    // The JIS row and cell as Shift_JIS bytes.
    const char sjis[2] = {
        char(((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0)),
        char(j2 + ((j1 & 1) ? (j2 >= 0x60 ? 0x20 : 0x1F) : 0x7E)),
    };
    wchar_t wide[2];
    const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, sjis, 2, wide, 2);
    character = n == 1 ? char32_t(wide[0]) : kInvalid;
    return n == 1 ? 2 : 1;
  }

  enum class Jis { Ascii, Roman, Kanji };

  unsigned codePage_;
  Jis jis_ = Jis::Ascii;
  bool doubleByte_ = false;
  std::shared_ptr<const ByteTable> table_;
};

class Win32Converter final : public PendingSequenceConverter {
 public:
  Win32Converter(std::unique_ptr<Codec> from, std::unique_ptr<Codec> to)
      : from_(std::move(from)), to_(std::move(to)) {}

 private:
  void Restart(std::string&) override { from_->Reset(); }

  size_t Decode(std::string_view in, std::string& out) override {
    while (!in.empty()) {
      char32_t character = kInvalid;
      size_t used = from_->Decode(in, character);
      if (used == 0) {
        if (in.size() <= kMaxPending) return in.size();
        used = 1;
        character = kInvalid;
      }
      // An invalid byte (or anything unexpected): one "?" for it, and on.
      if (character != kNothing) Put(character == kInvalid ? U'?' : character, out);
      in.remove_prefix(used);
    }
    return 0;
  }

  // Appends `character` in the target set: itself, or its transliteration,
  // or "?". The parts of a transliteration that the target lacks become "?",
  // and a target without even "?" drops them.
  void Put(char32_t character, std::string& out) override {
    if (to_->Encode(character, out)) return;
    const auto text = TransliterationOf(character);
    if (!text) {
      to_->Encode(U'?', out);
      return;
    }
    for (char c : *text) {
      const char32_t ascii = static_cast<unsigned char>(c);
      if (!to_->Encode(ascii, out) && ascii != U'?') to_->Encode(U'?', out);
    }
  }

  std::unique_ptr<Codec> from_;
  std::unique_ptr<Codec> to_;
};

std::unique_ptr<Converter> Open(std::string_view from, std::string_view to) {
  const SetSpec* fromSpec = FindSpec(from);
  const SetSpec* toSpec = FindSpec(to);
  if (!fromSpec || !toSpec) return nullptr;
  std::unique_ptr<Codec> decoder = Codec::Make(*fromSpec);
  std::unique_ptr<Codec> encoder = decoder ? Codec::Make(*toSpec) : nullptr;
  if (!encoder || !encoder->Writable()) return nullptr;
  return std::make_unique<Win32Converter>(std::move(decoder), std::move(encoder));
}

}  // namespace

bool IsKnownMimeCharset(std::string_view mimeName) {
  const SetSpec* spec = FindSpec(mimeName);
  return spec && Codec::Make(*spec) != nullptr;
}

std::unique_ptr<Converter> Converter::FromMime(std::string_view mimeCharset,
                                               const FidoCharset& to) {
  return Open(mimeCharset, to.ConverterName);
}

std::unique_ptr<Converter> Converter::FromFido(const FidoCharset& from, std::string_view mimeTo) {
  return Open(from.ConverterName, mimeTo);
}

std::unique_ptr<Converter> Converter::Between(const FidoCharset& from, const FidoCharset& to) {
  return Open(from.ConverterName, to.ConverterName);
}

}  // namespace charset
