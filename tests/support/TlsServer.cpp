/*
 * Runs the Python TLS server as a child process for as long as the object lives. The constructor
 * turns the options into command-line arguments, leaving out the empty ones so that the script's
 * defaults hold, and waits for the line that tells the port.
 */
#include "support/TlsServer.h"

#include <stdexcept>
#include <vector>

#include "support/RunKestro.h"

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

  const std::string line = StartAndReadFirstLine(args, pid_);
  // A constructor that throws gets no destructor call, so the child has to be stopped here.
  if (line.rfind("READY ", 0) != 0) {
    StopChild(pid_);
    throw std::runtime_error("TLS server on " + address + " did not start");
  }
  // The port follows the six characters of "READY ": "READY 40123" gives 40123.
  port_ = std::stoi(line.substr(6));
}

TlsServer::~TlsServer() {
  StopChild(pid_);
}
