#pragma once
// Character sets: the FidoNet identifiers written in CHRS kludges and in
// [User N] Charset, the MIME names mail declares, and the one converter
// between them. Nothing else in the gateway converts text; the converter's
// only implementation over the C library sits in one file per platform.

#include <memory>
#include <string>
#include <string_view>

namespace charset {

/// One FidoNet character set: its identifier as written in CHRS kludges and
/// in [User N] Charset, and its kludge level (1 for the 7-bit national sets,
/// 2 for the 8-bit sets, 4 for UTF-8).
struct FidoCharset {
  std::string_view Identifier;
  int Level;
  /// The set's name for the converter of this platform; not for mail headers.
  std::string_view ConverterName;
};

/// The set named `identifier` (any letter case, blanks around it ignored).
/// Legacy names stand for the set they always meant: IBMPC for CP437, +7_FIDO
/// and +7 for CP866, MAC for CP10000; the set returned carries its current
/// identifier. nullptr when the name is unknown.
const FidoCharset* FindFidoCharset(std::string_view identifier);

/// Parses the value of a CHRS kludge: "<identifier> <level>", the level
/// optional ("CHRS:" or "^ACHRS:" in front is skipped). nullptr if the
/// identifier is unknown.
const FidoCharset* FromChrsKludge(std::string_view value);

/// The kludge line for `set`, without the leading ^A and line end:
/// "CHRS: CP866 2".
std::string ChrsKludge(const FidoCharset& set);

/// The UTF-8 set, for callers that convert into or out of it.
const FidoCharset& Utf8();

/// True when text in the MIME charset `mimeName` (utf-8, iso-8859-5, koi8-r,
/// windows-1251, us-ascii...; any letter case) can be converted. Names with
/// anything but letters, digits and "-_.:+" are refused.
bool IsKnownMimeCharset(std::string_view mimeName);

/// The length (1 to 4) of the well-formed UTF-8 character at the start of
/// `in`, which is not empty: no overlong forms, no surrogates, nothing above
/// U+10FFFF. 0 when `in` ends inside what is so far a good one; -1 when its
/// first byte starts none.
int Utf8SequenceLength(std::string_view in);

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF). Plain ASCII is valid UTF-8.
bool IsValidUtf8(std::string_view text);

/// IsValidUtf8 over a text that comes in pieces cut anywhere.
class Utf8Check {
 public:
  void Add(std::string_view piece);
  /// True when everything added so far is valid UTF-8 and ends with a
  /// whole character.
  bool Valid() const { return valid_ && tail_.empty(); }

 private:
  std::string tail_;  // the start of a character cut at the end of a piece
  bool valid_ = true;
};

/// The MIME charset to read a text by: `declared` when the converter knows
/// it; otherwise "utf-8" when `isUtf8` (the text is valid UTF-8), else
/// "iso-8859-1", which reads any byte.
std::string_view CharsetToRead(std::string_view declared, bool isUtf8);

/// A short text in the MIME charset `declared` (empty or unknown: by the
/// rule of CharsetToRead) converted into `to`.
std::string ConvertUndeclared(std::string_view declared, std::string_view text,
                              const FidoCharset& to);

/// True when every byte of `text` is below 0x80.
bool IsAscii(std::string_view text);

/// Streaming conversion between two character sets. The input may be cut
/// anywhere: an incomplete multi-byte sequence at the end of one call is kept
/// for the next. A character the target set lacks is transliterated where a
/// close form exists (« and » become ", an em dash becomes -), otherwise it
/// becomes "?"; an invalid input byte becomes "?" and conversion goes on.
/// The result does not depend on the process locale. Never throws on bad
/// input and always consumes all of it.
class Converter {
 public:
  /// From a MIME charset name into `to`; nullptr when the name is unknown.
  static std::unique_ptr<Converter> FromMime(std::string_view mimeCharset, const FidoCharset& to);
  /// From `from` into a MIME charset ("utf-8"); nullptr when it is unknown.
  static std::unique_ptr<Converter> FromFido(const FidoCharset& from, std::string_view mimeTo);
  /// Between two FidoNet sets (never nullptr for sets of the table).
  static std::unique_ptr<Converter> Between(const FidoCharset& from, const FidoCharset& to);

  virtual ~Converter() = default;
  /// Converts `in` and appends the result to `out`.
  virtual void Convert(std::string_view in, std::string& out) = 0;
  /// Ends the text: an incomplete sequence left from the last call is
  /// appended as "?". The converter may then start a new text.
  virtual void Finish(std::string& out) = 0;
};

/// Converts a whole text at once (Convert + Finish).
std::string ConvertAll(Converter& converter, std::string_view text);

}  // namespace charset
