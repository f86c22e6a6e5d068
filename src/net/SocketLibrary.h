#pragma once
// The socket library of this platform, behind the export names and calling
// conventions the gateway binds (WinSock.h). One implementation per platform:
// SocketLibrary-win32.cpp loads Windows' ws2_32.dll and calls through the
// entry points it finds there; SocketLibrary-posix.cpp serves the same names
// from the BSD socket calls, with the system's errno values turned into their
// Winsock counterparts. Either way failures are -1 and a Winsock error code
// for WSAGetLastError.

#include <cstdint>
#include <string>
#include <vector>

#include "net/WinSock.h"

namespace winsock {

/// Opens the socket library `name` ("ws2_32.dll", "wsock32.dll"): a handle
/// (positive), or 0 when this system has no such library.
intptr_t OpenSystemSocketLibrary(const std::string& name);

/// The export `name` of the socket library, or null when it has none. Opens
/// the library when no handle was opened yet.
EntryPoint SystemSocketExport(const std::string& name);

/// The Winsock code for an errno value (the errno itself when it has none); on
/// Windows, where the socket calls give Winsock codes already, the value itself.
int32_t WinsockErrorCode(int error);

/// How often the library's WSAStartup has run in this process (tests).
int StartupCalls();

/// Adds one result of a name lookup to `addresses` unless it is listed there
/// already: the system gives an address once per socket type and protocol,
/// and a connection needs to try it once. `family` is kAfInet (4 `bytes`) or
/// kAfInet6 (16 `bytes`, with the zone's `scopeId`).
void AddAddressOnce(std::vector<SocketAddress>& addresses, int family, const void* bytes,
                    uint32_t scopeId = 0);

}  // namespace winsock
