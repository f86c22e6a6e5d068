// Placeholder until the socket layer lands.
#include "WinSock/WinSock.h"

namespace winsock {
// No name resolves, and the wrappers below return fixed failure values without using their
// arguments.
void* BindSocketFunction(const std::string&) { return nullptr; }
int32_t WSAStartup(uint16_t) { return WSASYSNOTREADY; }
int socket(int, int, int) { return -1; }
int connect(int, uint32_t, uint16_t, int) { return -1; }
int32_t recv(int, void*, int32_t, int) { return -1; }
int32_t send(int, const void*, int32_t) { return -1; }
int closesocket(int) { return -1; }
int32_t WSAGetLastError() { return WSASYSNOTREADY; }
uint16_t htons(uint16_t) { return 0; }
uint32_t inet_addr(const std::string&) { return 0xFFFFFFFFu; }
// Leaves the address unwritten, so a caller must test the result before using it.
bool gethostbyname(const std::string&, uint32_t&) { return false; }
void SimulateMissingLibrary(bool) {}
void SimulateMissingFunction(const std::string&) {}
}  // namespace winsock
