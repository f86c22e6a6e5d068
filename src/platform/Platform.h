#pragma once
// What the gateway needs of the operating system that is not files, console,
// clock or sockets: the two ways a run can end early, and the machine's name.

#include <stdexcept>
#include <string>

namespace platform {

/// A failure inside the platform library that no caller handles (a charset table
/// that cannot be opened, KESTRO.INI that cannot be written). It ends the run:
/// main() prints what() as one console line and exits with code 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Ends the run at once with an exit code (configuration errors: 2 and 3, an
/// unusable log: 1). Thrown, not exit()ed, so that tests can observe it and
/// destructors close what is open.
struct RunEnd {
  int Code;
};
[[noreturn]] inline void EndRun(int code) {
  throw RunEnd{code};
}

/// The directory separator that NetmailPath and Home get when they lack one:
/// "/" on Linux, "\\" on Windows (one file per platform).
extern const char kPathSeparator;

/// The separator is appended when `path` is not empty and does not already end
/// in one. A trailing backslash is an ordinary character of a Linux name, so
/// such a path gets a "/" too and names the same directory in every use. On
/// Windows a path that ends in "/" is left as it is: the system takes both.
std::string WithTrailingSeparator(const std::string& path);

/// This machine's fully qualified domain name: the canonical name the resolver
/// gives for the host name, else the plain host name; empty when the system
/// has none. Looked up once per process (one file per platform).
std::string MachineName();

}  // namespace platform
