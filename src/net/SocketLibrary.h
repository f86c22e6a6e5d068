#pragma once
// The socket library of this platform: the BSD socket calls behind the export
// names and calling conventions the gateway binds (WinSock.h). Failures are
// reported the Winsock way, -1 and an error code for WSAGetLastError, with the
// system's errno values turned into their Winsock counterparts.

#include <cstdint>
#include <string>

#include "net/WinSock.h"

namespace winsock {

/// The export `name` of the library, or null when it has none.
EntryPoint PosixSocketExport(const std::string& name);

/// The Winsock code for an errno value (the errno itself when it has none).
int32_t WinsockErrorCode(int error);

/// How often the library's WSAStartup has run in this process (tests).
int StartupCalls();

}  // namespace winsock
