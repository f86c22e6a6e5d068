/*
 * Runs smtp-sink as a child process for the life of one object. The constructor gets the program's
 * path from a shell script, makes a temporary directory for the dump, forks and then polls port 25
 * until a connect succeeds. Without a program it returns early with the pid still -1, which
 * Available() reports and which makes the destructor skip the kill.
 */
#include "support/PostfixSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace fs = std::filesystem;

namespace {

// The path of smtp-sink, unpacked once per build directory; "" when unavailable.
std::string SinkProgram() {
  std::string dir = std::string(KESTRO_BUILD_DIR) + "/postfix-sink";
  RunResult result = RunShell(KESTRO_SOURCE_DIR, "bash scripts/fetch-smtp-sink.sh '" + dir + "'");
  if (result.ExitCode != 0) return "";
  // RunShell merges standard error into Output, so on success the script must print nothing but
  // the path.
  std::string path = result.Output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

bool Listens(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(25);
  sa.sin_addr.s_addr = ::inet_addr(address.c_str());
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return up;
}

}  // namespace

PostfixSink::PostfixSink(int lastOctet, std::vector<std::string> options) {
  address_ = "127.0.0." + std::to_string(lastOctet);
  std::string program = SinkProgram();
  if (program.empty()) return;
  char pattern[] = "/tmp/kestro-sink-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // smtp-sink drops its privileges to "nobody", who must write the dump.
  fs::permissions(directory_, fs::perms::all);

  // For a program at root/sbin/smtp-sink this gives root/lib/postfix.
  std::string libraries = fs::path(program).parent_path().parent_path().string() + "/lib/postfix";
  std::vector<std::string> args{program, "-u", "nobody", "-D", directory_ + "/dump"};
  for (const std::string& o : options) args.push_back(o);
  args.push_back(address_ + ":25");
  args.push_back("10");
  pid_ = fork();
  if (pid_ == 0) {
    // Set after the fork, so the test process keeps its own environment.
    setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // At most 100 tries with 50 ms between them, about 5 seconds of sleep.
  for (int i = 0; i < 100 && !Listens(address_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The probe connection above counts as a session of its own; it carried no
  // mail, so it leaves nothing in the dump.
}

PostfixSink::~PostfixSink() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaping the child first ensures it no longer writes to the directory removed below.
    waitpid(pid_, nullptr, 0);
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
}

std::string PostfixSink::Dump() const {
  return ReadWholeFile(directory_ + "/dump");
}
