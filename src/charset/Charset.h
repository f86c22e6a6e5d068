#pragma once
// Character sets: the FidoNet identifiers written in CHRS kludges and in
// [User N] Charset, the MIME names mail declares, and the one converter
// between them.

#include <memory>
#include <string>
#include <string_view>

namespace charset {

/// One FidoNet character set: its CHRS identifier, its kludge level and its
/// name for the converter of this platform.
struct FidoCharset {
  std::string_view Identifier;
  int Level;
  std::string_view ConverterName;
};

/// The set named `identifier` (any letter case); nullptr when unknown.
const FidoCharset* FindFidoCharset(std::string_view identifier);
/// Parses "<identifier> <level>"; nullptr if the identifier is unknown.
const FidoCharset* FromChrsKludge(std::string_view value);
/// "CHRS: CP866 2", without ^A and line end.
std::string ChrsKludge(const FidoCharset& set);
const FidoCharset& Utf8();
bool IsKnownMimeCharset(std::string_view mimeName);
bool IsValidUtf8(std::string_view text);
bool IsAscii(std::string_view text);

/// Streaming conversion; the input may be cut anywhere. Unconvertible
/// characters are transliterated or become "?"; invalid bytes become "?".
class Converter {
 public:
  static std::unique_ptr<Converter> FromMime(std::string_view mimeCharset, const FidoCharset& to);
  static std::unique_ptr<Converter> FromFido(const FidoCharset& from, std::string_view mimeTo);
  static std::unique_ptr<Converter> Between(const FidoCharset& from, const FidoCharset& to);

  virtual ~Converter() = default;
  virtual void Convert(std::string_view in, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};

std::string ConvertAll(Converter& converter, std::string_view text);

}  // namespace charset
