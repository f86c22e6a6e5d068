// The converter over the C library's iconv. The only file that includes
// <iconv.h>: another platform puts its own conversion functions behind the
// same interface in a file of its own.
//
// Text goes from its source set into UTF-32 and from there into the target,
// so that each failure is seen on one character: an invalid source byte, or
// one character the target lacks. iconv's own //TRANSLIT is not used, because
// what it produces follows the process locale.

#include <errno.h>
#include <iconv.h>

#include <bit>
#include <cstring>

#include "charset/Charset.h"
#include "charset/PendingSequence.h"
#include "charset/Transliteration.h"

namespace charset {
namespace {

constexpr const char* kUnits = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
// A partial sequence at the end of an input is at most this long in every set
// iconv knows; a longer "incomplete" tail is treated as invalid bytes.
constexpr size_t kMaxPending = 16;
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The converter's name for a MIME charset; empty when the name is one we must
// not hand over. iconv gives meaning to names such as "" or "char" (the
// locale's set) and to "//" suffixes, none of which a mail may choose.
std::string ConverterNameOfMime(std::string_view mimeName) {
  if (mimeName.empty() || mimeName.size() > 40) return {};
  for (char c : mimeName) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return {};
  }
  std::string lower = Lower(mimeName);
  if (lower == "char" || lower == "wchar_t") return {};
  // Names mail programs write that the C library does not know by that name.
  struct Alias {
    const char* Mime;
    const char* Converter;
  };
  static constexpr Alias kAliases[] = {
      {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"ks_c_5601-1987", "CP949"}, {"x-sjis", "SHIFT_JIS"},
      {"iso-8859-8-i", "ISO-8859-8"},     {"x-cp1251", "CP1251"},      {"x-cp1250", "CP1250"},
  };
  for (const Alias& alias : kAliases)
    if (lower == alias.Mime) return alias.Converter;
  return lower;
}

class IconvConverter final : public PendingSequenceConverter {
 public:
  IconvConverter(iconv_t decode, iconv_t encode) : decode_(decode), encode_(encode) {}
  ~IconvConverter() override {
    iconv_close(decode_);
    iconv_close(encode_);
  }
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

 private:
  void Put(char32_t character, std::string& out) override { Encode(&character, 1, out, false); }

  void Restart(std::string& out) override {
    iconv(decode_, nullptr, nullptr, nullptr, nullptr);
    // A stateful target (ISO-2022...) ends in its initial shift state.
    char buffer[64];
    char* outp = buffer;
    size_t outLeft = sizeof buffer;
    iconv(encode_, nullptr, nullptr, &outp, &outLeft);
    out.append(buffer, size_t(outp - buffer));
    iconv(encode_, nullptr, nullptr, nullptr, nullptr);
  }

  size_t Decode(std::string_view in, std::string& out) override {
    char* inp = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char32_t units[1024];
    while (inLeft > 0) {
      char* outp = reinterpret_cast<char*>(units);
      size_t outLeft = sizeof units;
      size_t result = iconv(decode_, &inp, &inLeft, &outp, &outLeft);
      int error = result == size_t(-1) ? errno : 0;
      Encode(units, (sizeof units - outLeft) / sizeof(char32_t), out, false);
      if (error == 0 || error == E2BIG) continue;
      if (error == EINVAL && inLeft <= kMaxPending) return inLeft;
      // An invalid byte (or anything unexpected): one "?" for it, and on.
      Put(U'?', out);
      ++inp;
      --inLeft;
    }
    return 0;
  }

  // Appends `count` characters in the target set. A character the target
  // lacks is replaced by its transliteration, or "?"; `substitute` marks a
  // replacement being written, whose own failures give "?" without another
  // look-up (and a target without even "?" drops them).
  void Encode(const char32_t* units, size_t count, std::string& out, bool substitute) {
    char* inp = reinterpret_cast<char*>(const_cast<char32_t*>(units));
    size_t inLeft = count * sizeof(char32_t);
    char buffer[4096];
    while (inLeft > 0) {
      char* outp = buffer;
      size_t outLeft = sizeof buffer;
      size_t result = iconv(encode_, &inp, &inLeft, &outp, &outLeft);
      int error = result == size_t(-1) ? errno : 0;
      out.append(buffer, size_t(outp - buffer));
      if (error == 0 || error == E2BIG) continue;
      char32_t codePoint;
      std::memcpy(&codePoint, inp, sizeof codePoint);
      inp += sizeof codePoint;
      inLeft -= sizeof codePoint;
      Substitute(codePoint, out, substitute);
    }
  }

  void Substitute(char32_t codePoint, std::string& out, bool nested) {
    if (nested) {
      if (codePoint != U'?') {
        const char32_t unknown = U'?';
        Encode(&unknown, 1, out, true);
      }
      return;
    }
    char32_t units[16];
    size_t count = 0;
    if (auto text = TransliterationOf(codePoint); text && text->size() <= std::size(units)) {
      for (char c : *text) units[count++] = char32_t(static_cast<unsigned char>(c));
    } else {
      units[count++] = U'?';
    }
    Encode(units, count, out, true);
  }

  iconv_t decode_;
  iconv_t encode_;
};

std::unique_ptr<Converter> Open(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return nullptr;
  iconv_t decode = iconv_open(kUnits, from.c_str());
  if (decode == kNoConverter) return nullptr;
  iconv_t encode = iconv_open(to.c_str(), kUnits);
  if (encode == kNoConverter) {
    iconv_close(decode);
    return nullptr;
  }
  return std::make_unique<IconvConverter>(decode, encode);
}

}  // namespace

bool IsKnownMimeCharset(std::string_view mimeName) {
  std::string name = ConverterNameOfMime(mimeName);
  if (name.empty()) return false;
  iconv_t probe = iconv_open(kUnits, name.c_str());
  if (probe == kNoConverter) return false;
  iconv_close(probe);
  return true;
}

std::unique_ptr<Converter> Converter::FromMime(std::string_view mimeCharset,
                                               const FidoCharset& to) {
  return Open(ConverterNameOfMime(mimeCharset), std::string(to.ConverterName));
}

std::unique_ptr<Converter> Converter::FromFido(const FidoCharset& from, std::string_view mimeTo) {
  return Open(std::string(from.ConverterName), ConverterNameOfMime(mimeTo));
}

std::unique_ptr<Converter> Converter::Between(const FidoCharset& from, const FidoCharset& to) {
  return Open(std::string(from.ConverterName), std::string(to.ConverterName));
}

}  // namespace charset
