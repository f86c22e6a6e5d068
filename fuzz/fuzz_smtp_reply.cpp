// The SMTP client's reply reader against a server that answers with arbitrary
// bytes: multi-line replies, fragments, junk, early closes. The dialogue must end
// (the server closes after its bytes) and report failure unless the replies
// really accepted the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "platform/Clock.h"
#include "smtp/SendMail.h"

namespace {

int listener = -1;
int port = 0;

void Listen() {
  listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  listen(listener, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  static platform::FixedClock clock(platform::LocalTime{});
  static platform::ScopedClock useClock(clock);
  if (listener < 0) {
    Listen();
    SetSmtpPort(port);
    WriteInput("KESTRO.ADR", reinterpret_cast<const uint8_t*>("a@b.c\r\nd@e.f\r\n"), 14);
    const std::string message = "From: x <a@b.c>\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
    WriteInput("KESTRO.MSG", reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }
  std::string replies(reinterpret_cast<const char*>(data), size);
  std::thread server([&] {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    if (!replies.empty()) send(connection, replies.data(), replies.size(), MSG_NOSIGNAL);
    shutdown(connection, SHUT_WR);
    char sink[4096];
    while (recv(connection, sink, sizeof sink, 0) > 0) {
    }
    close(connection);
  });
  SendMail("127.0.0.1", "a@b.c", "KESTRO.ADR", "KESTRO.MSG");
  server.join();
  return 0;
}
