#include <windows.h>

#include "platform/Platform.h"
#include "platform/Utf16.h"

namespace platform {

const char kPathSeparator = '\\';

namespace {

std::string LookUpMachineName() {
  // The DNS name with its domain, as the system's network settings give it;
  // no resolver is asked, so this needs no socket library.
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(sizeof name / sizeof name[0]);
  if (GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size) && size > 0) {
    return ToUtf8(std::wstring_view(name, size));
  }
  size = static_cast<DWORD>(sizeof name / sizeof name[0]);
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size) && size > 0) {
    return ToUtf8(std::wstring_view(name, size));
  }
  return "";
}

}  // namespace

std::string MachineName() {
  static const std::string name = LookUpMachineName();
  return name;
}

}  // namespace platform
