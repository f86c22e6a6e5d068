#pragma once
// Runs the built kestro binary as a sysop would: in a directory, with arguments,
// capturing everything it prints.

#include <string>
#include <vector>

struct RunResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error, interleaved
};

RunResult RunKestro(const std::string& directory, const std::vector<std::string>& arguments = {});
/// Runs any command line through /bin/sh in `directory`; its output and exit code.
RunResult RunShell(const std::string& directory, const std::string& command);
