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
/// The Windows build (kestro.exe) under Wine: $KESTRO_WINDOWS_EXE, else
/// build-win/kestro.exe of this source tree.
std::string WindowsKestroBinary();
/// Why the Windows build cannot be run here ("" when it can).
std::string WindowsKestroMissing();
/// Runs kestro.exe under wine64 in `directory` with `arguments` (shell words),
/// in a private Wine prefix under the build directory, made and warmed up by
/// the first call; its server ends by itself a minute after the last run.
RunResult RunWindowsKestro(const std::string& directory, const std::string& arguments = "");
/// The start of a shell command that runs a Windows program in that prefix
/// ("WINEPREFIX=... wine64"), the prefix warmed up.
std::string WineCommand();
/// A Unix path as a Windows program under Wine names it (Z:\tmp\x).
std::string WinePath(const std::string& path);
/// Runs any command line through /bin/sh in `directory`; its output and exit code.
RunResult RunShell(const std::string& directory, const std::string& command);

/// Starts `args` (args[0] is the program's path) with its standard output on a
/// pipe and waits for its first line, which a test server prints once it
/// listens. The child's pid goes to `pid`; the line, without its end, is
/// returned (empty when the child ended first).
std::string StartAndReadFirstLine(std::vector<std::string> args, int& pid);
/// Ends a child started above (SIGTERM) and waits for it; nothing when pid <= 0.
void StopChild(int& pid);

/// Whether this machine lets a test mount a tmpfs in a mount namespace of its
/// own (unshare -m), as the tests of a full disk do.
bool CanMountPrivately();
