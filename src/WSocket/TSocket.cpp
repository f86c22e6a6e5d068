// Placeholder until the socket layer lands.
#include "WSocket/TSocket.h"

#include "WinSock/WinSock.h"

// Status is 10091 from construction on, so PollUser logs the error and returns before it calls
// Connect.
TSocket::TSocket() { Status = winsock::WSASYSNOTREADY; }
TSocket::~TSocket() = default;
bool TSocket::Connect(const std::string&, int) { return false; }
int32_t TSocket::Read(void*, int32_t) { return 0; }
int32_t TSocket::Write(const void*, int32_t) { return -1; }
int32_t TSocket::Seek(int32_t offset, int) { return Position = offset; }
void SetSocketTimeout(int) {}
// In milliseconds, so one minute, whatever SetSocketTimeout was given.
int SocketTimeout() { return 60000; }
size_t LiveSocketCount() { return 0; }
