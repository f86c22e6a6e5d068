#pragma once
// Running a program the sysop names in KESTRO.INI (a password or token
// helper) and taking what it prints. No shell is involved on either platform:
// the line is split into words here, the same way on both, and the first word
// is the program, looked up on the PATH.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The most a command may print before it is taken for broken (tokens run to
/// several KB; no secret comes near this).
inline constexpr size_t kMaxCommandOutput = 64 * 1024;
/// How long a command may run, in milliseconds, unless a test sets another.
inline constexpr int kDefaultCommandTimeLimit = 30000;

/// Splits a command line into words: blanks and tabs separate words; double
/// quotes group (and may stand inside a word: a"b c" is the word ab c);
/// inside quotes a backslash takes the next character as it is when that is
/// a double quote or a backslash, and is itself otherwise. Outside quotes a
/// backslash is an ordinary character (C:\Tools\token.exe). False, `words`
/// then undefined, for a quote left open.
bool SplitCommandLine(std::string_view line, std::vector<std::string>& words);

/// How a command ended.
struct CommandRun {
  enum class End {
    Exited,      // on its own; Status is the exit status
    Signalled,   // killed by a signal it did not ask for (Linux); Status is the signal
    NotStarted,  // the program could not be run; Status is the system's error code
    TimedOut,    // still running at the time limit: killed and reaped
    TooLong,     // printed more than the output limit: killed and reaped
  };
  End Ending = End::NotStarted;
  int Status = 0;
  /// Standard output, at most the output limit.
  std::string Output;
};

/// Runs words[0] with the rest as its arguments, without a shell; standard
/// input reads nothing (/dev/null, NUL), standard output comes back through a
/// pipe, standard error is the gateway's own. A command running past
/// `timeLimitMs` or printing more than `outputLimit` bytes is killed (with the
/// processes it started, where the system allows) and reaped. One file per
/// platform.
CommandRun RunCommand(const std::vector<std::string>& words, int timeLimitMs, size_t outputLimit);

/// The time limit of the password commands: kDefaultCommandTimeLimit unless a
/// test set another.
int CommandTimeLimit();
void SetCommandTimeLimit(int milliseconds);

/// Runs `commandLine` within CommandTimeLimit() and kMaxCommandOutput, and
/// gives the first line of its output without its CR LF. False with `reason`
/// ("exit status 1", "no output", "killed after 30 seconds") when the line
/// cannot be split, the program does not start, ends with another exit status
/// than 0, is killed or prints an empty first line. `reason` never holds any
/// of the output.
bool FirstLineOfCommand(const std::string& commandLine, std::string& line, std::string& reason);

}  // namespace platform
