#pragma once
// Header field values of Internet mail made readable: unfolding, encoded words
// (=?charset?B|Q?text?=), parameters of Content-Type and Content-Disposition
// with their continuations and charsets, and file names that are safe to
// create. Every result is UTF-8; nothing here fails on bad input.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mime {

/// The value with its folds taken out: a line end (CR LF, LF or CR) followed
/// by a space or tab is removed, the space or tab stays. Other line ends
/// become a space.
std::string Unfold(std::string_view value);

/// Text outside encoded words as UTF-8: its well-formed UTF-8 characters as
/// they are, every other byte read as Latin-1.
std::string Utf8OrLatin1(std::string_view text);

/// The value, unfolded, with every well-formed encoded word replaced by its text in
/// UTF-8. Blanks between two encoded words vanish; the bytes of adjacent
/// words in one charset are joined before conversion, so a character split
/// between two words survives. A word that is malformed, in an unknown
/// charset, or with B text that is not base64 stays as it stands. CR and LF
/// in decoded text become spaces, so the value stays one line. Text outside
/// encoded words goes through Utf8OrLatin1.
std::string DecodeWords(std::string_view value);

/// The value of a Content-Type or Content-Disposition field, split.
struct HeaderParameters {
  /// The part before the first ";", trimmed, a-z in lower case
  /// ("text/plain", "attachment").
  std::string Value;
  /// Parameter names in lower case with their values: quotes and
  /// backslashes taken out, RFC 2231 continuations joined and decoded (an
  /// extended value converted from its charset to UTF-8). Later duplicates of
  /// a name are dropped.
  std::vector<std::pair<std::string, std::string>> Parameters;

  /// The parameter's value; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// The value as human text in UTF-8: encoded words in it decoded (mailers
  /// still put them in quoted file names), then Utf8OrLatin1.
  std::string GetText(std::string_view name) const;
};

/// Splits an unfolded field value. Never fails: what cannot be read as a
/// parameter is skipped.
HeaderParameters ParseHeaderParameters(std::string_view value);
/// The second half of ParseHeaderParameters for a caller that has split the
/// field itself: parameters as written (names with any "*" suffix, values
/// unquoted) into HeaderParameters::Parameters form.
std::vector<std::pair<std::string, std::string>> JoinParameters(
    const std::vector<std::pair<std::string, std::string>>& written);

/// A name under which a file can be created in a directory on Linux and on
/// Windows, made from a name that a sender chose: only the part after the last
/// "/" or "\"; control characters, invalid UTF-8 and the characters
/// <>:"|?*/\ replaced by "_"; dots and blanks at either end removed; names
/// that Windows reserves (CON, NUL, COM1 ...) prefixed with "_"; at most
/// kMaxFileNameBytes bytes, cut between characters and keeping a short
/// extension. `fallback` (itself made safe) when nothing is left.
constexpr size_t kMaxFileNameBytes = 120;
std::string SafeFileName(std::string_view name, std::string_view fallback = "attachment");

}  // namespace mime
