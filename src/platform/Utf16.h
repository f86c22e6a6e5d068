#pragma once
// Windows' system calls take names and texts in UTF-16; the gateway keeps every
// name in UTF-8. Defined for the Windows build only (FileApi-win32.cpp): code
// that calls these is itself a *-win32.cpp file.

#include <string>
#include <string_view>

namespace platform {

/// UTF-8 to UTF-16; a byte that is no UTF-8 becomes U+FFFD.
std::wstring ToUtf16(std::string_view utf8);
/// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view utf16);

}  // namespace platform
