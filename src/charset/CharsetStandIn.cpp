// A small converter over iconv, kept until the full character set module lands.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "charset/Charset.h"

namespace charset {

namespace {

const FidoCharset kSets[] = {
    {"CP866", 2, "CP866"},        {"CP437", 2, "CP437"},        {"CP850", 2, "CP850"},
    {"CP852", 2, "CP852"},        {"CP1251", 2, "CP1251"},      {"KOI8-R", 2, "KOI8-R"},
    {"KOI8-U", 2, "KOI8-U"},      {"LATIN-1", 2, "ISO-8859-1"}, {"LATIN-2", 2, "ISO-8859-2"},
    {"LATIN-5", 2, "ISO-8859-9"}, {"UTF-8", 4, "UTF-8"},
};

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

class IconvConverter : public Converter {
 public:
  IconvConverter(iconv_t cd, iconv_t plain) : cd_(cd), plain_(plain) {}
  ~IconvConverter() override {
    iconv_close(cd_);
    if (plain_ != reinterpret_cast<iconv_t>(-1)) iconv_close(plain_);
  }
  void Convert(std::string_view in, std::string& out) override {
    held_.append(in);
    Run(out, false);
  }
  void Finish(std::string& out) override {
    Run(out, true);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  void Run(std::string& out, bool final) {
    char* src = held_.data();
    size_t left = held_.size();
    char buffer[4096];
    while (left > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      out.append(buffer, dst - buffer);
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EINVAL && !final) break;
      // An invalid byte, or a character the target has no form for.
      out += '?';
      ++src;
      --left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    held_.erase(0, held_.size() - left);
  }
  iconv_t cd_;
  iconv_t plain_;
  std::string held_;
};

std::unique_ptr<Converter> Make(std::string_view from, std::string_view to) {
  std::string target = std::string(to) + "//TRANSLIT";
  iconv_t cd = iconv_open(target.c_str(), std::string(from).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return std::make_unique<IconvConverter>(cd, reinterpret_cast<iconv_t>(-1));
}

}  // namespace

const FidoCharset* FindFidoCharset(std::string_view identifier) {
  while (!identifier.empty() && identifier.front() == ' ') identifier.remove_prefix(1);
  while (!identifier.empty() && identifier.back() == ' ') identifier.remove_suffix(1);
  if (Same(identifier, "IBMPC")) identifier = "CP437";
  if (Same(identifier, "+7_FIDO")) identifier = "CP866";
  for (const FidoCharset& set : kSets)
    if (Same(set.Identifier, identifier)) return &set;
  return nullptr;
}

const FidoCharset* FromChrsKludge(std::string_view value) {
  size_t blank = value.find(' ');
  return FindFidoCharset(value.substr(0, blank));
}

std::string ChrsKludge(const FidoCharset& set) {
  return "CHRS: " + std::string(set.Identifier) + " " + std::to_string(set.Level);
}

const FidoCharset& Utf8() {
  return kSets[10];
}

bool IsKnownMimeCharset(std::string_view mimeName) {
  if (mimeName.empty()) return false;
  for (char c : mimeName)
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("-_.:+", c))) return false;
  iconv_t cd = iconv_open("UTF-8", std::string(mimeName).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    size_t n = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4)) return false;
    if (i + n >= text.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2) {
      unsigned char d = text[i + 1];
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;
    }
    if (n == 3) {
      unsigned char d = text[i + 1];
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return false;
    }
    i += n + 1;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::unique_ptr<Converter> Converter::FromMime(std::string_view mimeCharset,
                                               const FidoCharset& to) {
  if (!IsKnownMimeCharset(mimeCharset)) return nullptr;
  return Make(mimeCharset, to.ConverterName);
}

std::unique_ptr<Converter> Converter::FromFido(const FidoCharset& from, std::string_view mimeTo) {
  return Make(from.ConverterName, mimeTo);
}

std::unique_ptr<Converter> Converter::Between(const FidoCharset& from, const FidoCharset& to) {
  return Make(from.ConverterName, to.ConverterName);
}

std::string ConvertAll(Converter& converter, std::string_view text) {
  std::string out;
  converter.Convert(text, out);
  converter.Finish(out);
  return out;
}

}  // namespace charset
