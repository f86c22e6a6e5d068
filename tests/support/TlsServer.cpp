#include "support/TlsServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

TlsServer::TlsServer(const std::string& address, const TlsServerOptions& options)
    : address_(address) {
  std::vector<std::string> args{"/usr/bin/python3",
                                std::string(KESTRO_SOURCE_DIR) + "/tests/support/tls_server.py",
                                "--host",
                                address,
                                "--cert",
                                options.Cert,
                                "--key",
                                options.Key};
  if (!options.MinVersion.empty()) args.insert(args.end(), {"--min-version", options.MinVersion});
  if (!options.MaxVersion.empty()) args.insert(args.end(), {"--max-version", options.MaxVersion});
  if (!options.Ciphers.empty()) args.insert(args.end(), {"--ciphers", options.Ciphers});
  if (options.Stls) args.push_back("--stls");
  if (!options.Inject.empty()) args.insert(args.end(), {"--inject", options.Inject});

  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string line;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipeFds[0]);
  if (line.rfind("READY ", 0) != 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("TLS server on " + address + " did not start");
  }
  port_ = std::stoi(line.substr(6));
}

TlsServer::~TlsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}
