/*
 * Turns a configured command line into the first line its program prints. The line is split into
 * words, RunCommand runs them under the shared time limit, and each way of ending becomes either a
 * reason or the wanted text. The time limit is a plain global without a lock.
 */
#include "platform/Command.h"

#include "platform/FileApi.h"

namespace platform {

namespace {

int commandTimeLimit = kDefaultCommandTimeLimit;

}  // namespace

bool SplitCommandLine(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool inWord = false;  // a word has begun, even an empty "" one
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        // Steps over the backslash and takes the character after it, so an escaped quote does not
        // end the quoted part.
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      // inWord, not the word's length, decides, so "" yields an empty argument while a run of
      // blanks yields none.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words.push_back(std::move(word));
  return true;
}

int CommandTimeLimit() {
  return commandTimeLimit;
}

void SetCommandTimeLimit(int milliseconds) {
  commandTimeLimit = milliseconds;
}

// On every false return `line` is empty; on success `reason` is left as it was.
bool FirstLineOfCommand(const std::string& commandLine, std::string& line, std::string& reason) {
  line.clear();
  std::vector<std::string> words;
  if (!SplitCommandLine(commandLine, words)) {
    reason = "a double quote is left open";
    return false;
  }
  if (words.empty()) {
    reason = "no program is named";
    return false;
  }
  const CommandRun run = RunCommand(words, commandTimeLimit, kMaxCommandOutput);
  switch (run.Ending) {
    case CommandRun::End::NotStarted:
      reason = "cannot be started: " + ErrorText(run.Status);
      return false;
    case CommandRun::End::TimedOut:
      reason = "killed after " + std::to_string(commandTimeLimit / 1000) + " seconds";
      // The division rounds down, so a limit of 250 ms would read as 0 seconds.
      if (commandTimeLimit < 1000)
        reason = "killed after " + std::to_string(commandTimeLimit) + " ms";
      return false;
    case CommandRun::End::TooLong:
      reason = "killed, it printed more than " + std::to_string(kMaxCommandOutput) + " bytes";
      return false;
    case CommandRun::End::Signalled:
      reason = "ended by signal " + std::to_string(run.Status);
      return false;
    case CommandRun::End::Exited:
      break;
  }
  // Tested before the output is looked at, so what a failing command printed is never used.
  if (run.Status != 0) {
    reason = "exit status " + std::to_string(run.Status);
    return false;
  }
  // Without a line end this is npos, and substr then takes the whole output.
  const size_t end = run.Output.find_first_of("\r\n");
  line = run.Output.substr(0, end);
  if (line.empty()) {
    reason =
        run.Output.empty() ? "no output (exit status 0)" : "an empty first line (exit status 0)";
    return false;
  }
  return true;
}

}  // namespace platform
