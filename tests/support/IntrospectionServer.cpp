/*
 * Runs a Python script as a child process that answers token queries for one test. The constructor
 * returns only once the child has printed READY, and the destructor stops it before deleting the
 * directory it was given for output.
 */
#include "support/IntrospectionServer.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace fs = std::filesystem;

IntrospectionServer::IntrospectionServer(const std::string& address, int port,
                                         std::vector<std::pair<std::string, std::string>> tokens) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/kestro-introspect-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  url_ = "http://" + address + ":" + std::to_string(port) + "/introspect";
  std::vector<std::string> args{
      "/usr/bin/python3",
      std::string(KESTRO_SOURCE_DIR) + "/tests/support/introspect_server.py",
      "--host",
      address,
      "--port",
      std::to_string(port),
      "--out",
      directory_};
  for (const auto& [login, token] : tokens)
    args.insert(args.end(), {"--token", login + "=" + token});
  const std::string line = StartAndReadFirstLine(args, pid_);
  if (line != "READY") {
    // The destructor does not run when a constructor throws, so the child has to be stopped here.
    StopChild(pid_);
    throw std::runtime_error("introspection server on " + address + " did not start");
  }
}

IntrospectionServer::~IntrospectionServer() {
  StopChild(pid_);
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::string IntrospectionServer::Asked() const {
  // Gives an empty string while the file does not exist.
  return ReadWholeFile(directory_ + "/asked");
}
