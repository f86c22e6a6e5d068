/*
 * Writes a shell script that picks its token by a run counter kept in a ".runs" file next to it,
 * which Runs reads back.
 */
#include "support/TokenCommand.h"

#include <sys/stat.h>

#include <stdexcept>

#include "support/NodeDir.h"

TokenCommand::TokenCommand(const std::string& directory, const std::string& name,
                           std::vector<std::string> tokens) {
  if (tokens.empty()) throw std::invalid_argument("no token");
  path_ = directory + "/" + name;
  std::string script =
      "#!/bin/sh\n"
      "n=$(cat \"$0.runs\" 2>/dev/null || echo 0)\n"
      "n=$((n+1))\n"
      "echo $n >\"$0.runs\"\n"
      "case $n in\n";
  // The last token is left to the "*" branch: for {"a", "b"}, run 1 prints a, and run 2 and later
  // ones print b.
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    script += "  " + std::to_string(i + 1) + ") echo '" + tokens[i] + "' ;;\n";
  script += "  *) echo '" + tokens.back() + "' ;;\nesac\n";
  WriteWholeFile(path_, script);
  chmod(path_.c_str(), 0755);
}

int TokenCommand::Runs() const {
  const std::string text = ReadWholeFile(path_ + ".runs");
  return text.empty() ? 0 : std::stoi(text);
}
