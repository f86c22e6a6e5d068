#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Platform.h"

namespace platform {

const char kPathSeparator = '/';

namespace {

std::string LookUpMachineName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string name = host;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    if (found && found->ai_canonname && found->ai_canonname[0] != '\0') {
      name = found->ai_canonname;
    }
    freeaddrinfo(found);
  }
  return name;
}

}  // namespace

std::string MachineName() {
  // The resolver may have to ask the network; one answer serves the whole run.
  static const std::string name = LookUpMachineName();
  return name;
}

}  // namespace platform
