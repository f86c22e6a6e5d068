#pragma once
// A token helper for the tests: a small shell script that prints one token per
// run, counting its runs in a file beside it, as a real helper (that renews
// its access token on demand) would be run by the gateway.

#include <string>
#include <vector>

class TokenCommand {
 public:
  /// Writes the script `directory`/`name`: its first run prints tokens[0], the
  /// second tokens[1] and so on, the last one again on every later run.
  TokenCommand(const std::string& directory, const std::string& name,
               std::vector<std::string> tokens);

  /// The command line that runs it (its absolute path).
  const std::string& Line() const { return path_; }
  /// How often it ran so far.
  int Runs() const;

 private:
  std::string path_;
};
