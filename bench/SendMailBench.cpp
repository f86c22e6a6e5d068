// Delivers many small messages to a loopback SMTP server, one SendMail each, and
// prints the rate. Each delivery runs the whole dialogue (connect, greeting,
// HELO, MAIL, RCPT, DATA, text, QUIT), so the rate shows what a reply wait
// costs: with no fixed sleeps it is a few round trips per message.
//
//   SendMailBench [count] [--aiosmtpd]
// Without --aiosmtpd the server is a minimal sink in this process (127.0.0.200),
// so the figure is the client's own; with it, Debian's aiosmtpd on 127.0.0.201:25.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "platform/Console.h"
#include "smtp/SendMail.h"

namespace {

// Answers every command at once: 220 greeting, 354 to DATA, 250 at the end of
// the text, 221 to QUIT, 250 to anything else.
class SinkServer {
 public:
  explicit SinkServer(const char* address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ::inet_addr(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SinkServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Serve(fd);
      ::close(fd);
    }
  }
  static void Reply(int fd, const char* text) { ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }
  void Serve(int fd) {
    Reply(fd, "220 sink ready\r\n");
    std::string pending;
    bool inData = false;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      for (;;) {
        if (inData) {
          size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) {
            if (pending.size() > 4) pending.erase(0, pending.size() - 4);
            break;
          }
          pending.erase(0, end + 5);
          inData = false;
          Reply(fd, "250 queued\r\n");
          continue;
        }
        size_t lf = pending.find('\n');
        if (lf == std::string::npos) break;
        std::string command = pending.substr(0, 4);
        pending.erase(0, lf + 1);
        if (command == "DATA") {
          inData = true;
          // The text may follow DATA directly; the end marker then starts
          // after its CR LF.
          pending.insert(0, "\r\n");
          Reply(fd, "354 go ahead\r\n");
        } else if (command == "QUIT") {
          Reply(fd, "221 bye\r\n");
          return;
        } else {
          Reply(fd, "250 ok\r\n");
        }
      }
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  bool aiosmtpd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--aiosmtpd") {
      aiosmtpd = true;
    } else {
      count = std::atoi(argv[i]);
    }
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kestro-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  LogFileName = "KESTRO.LOG";
  std::ofstream(dir / "KESTRO.ADR", std::ios::binary) << "user@example.org\r\n";
  std::ofstream(dir / "KESTRO.MSG", std::ios::binary)
      << "From: Sysop <sysop@fido.example>\r\nDate: Sun, 01 Mar 2026 12:00:00 +0000\r\n"
         "Subject: benchmark\r\nX-Mailer: bench\r\n\r\nA short message.\r\n.dot line\r\n"
         "Regards\r\n";

  platform::NullConsole console;
  platform::ScopedConsole quiet(console);
  std::string server = "127.0.0.200";
  pid_t child = -1;
  std::unique_ptr<SinkServer> sink;
  if (aiosmtpd) {
    server = "127.0.0.201";
    child = ::fork();
    if (child == 0) {
      std::freopen("/dev/null", "w", stdout);  // its READY line
      ::execl("/usr/bin/python3", "python3", KESTRO_SOURCE_DIR "/tests/support/smtp_server.py",
              "--host", server.c_str(), "--out", (dir / "mail").c_str(), nullptr);
      _exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(25);
      sa.sin_addr.s_addr = ::inet_addr(server.c_str());
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else {
    sink = std::make_unique<SinkServer>(server.c_str());
    SetSmtpPort(sink->Port());
  }

  int failures = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!SendMail(server, "sysop@fido.example", "KESTRO.ADR", "KESTRO.MSG")) ++failures;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (child > 0) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  sink.reset();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  std::printf("%d messages to %s in %.3f s: %.0f messages/s, %.3f ms each, %d failed\n", count,
              aiosmtpd ? "aiosmtpd" : "an in-process sink", seconds, count / seconds,
              1000.0 * seconds / count, failures);
  return failures == 0 ? 0 : 1;
}
