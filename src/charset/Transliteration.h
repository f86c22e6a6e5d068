#pragma once
// The close forms used when a target character set lacks a character. Kept as
// our own table rather than the C library's, whose choices follow the process
// locale: the same mail must give the same netmail on every node.

#include <optional>
#include <string_view>

namespace charset {

/// The ASCII stand-in for `codePoint` ("\"" for «, "e" for é, "" for a
/// zero-width space); nothing when there is none and "?" must do.
std::optional<std::string_view> TransliterationOf(char32_t codePoint);

}  // namespace charset
