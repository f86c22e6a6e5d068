/*
 * Starts programs for the tests and collects what they print. RunKestro and RunShell both go
 * through RunProcess, which forks, drains one pipe to its end and then reaps the child; the
 * Windows build is a shell command line that takes the same path. Servers that must outlive the
 * call use StartAndReadFirstLine instead, which hands the pid to the caller, who later gives it to
 * StopChild.
 */
#include "support/RunKestro.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/NodeDir.h"

namespace {

RunResult RunProcess(const std::string& directory, const std::vector<std::string>& argv) {
  RunResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    int devNull = open("/dev/null", O_RDONLY);
    // With an empty standard input, a program that tries to read gets end of file instead of
    // waiting on the terminal.
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.Output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after draining, because a child that fills the pipe blocks until someone reads
  // it. A death by signal is reported as a shell does, so signal 9 gives 128 + 9 = 137; 127 also
  // stands for a failed chdir or exec.
  waitpid(pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult RunKestro(const std::string& directory, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{KESTRO_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProcess(directory, argv);
}

RunResult RunShell(const std::string& directory, const std::string& command) {
  return RunProcess(directory, {"/bin/sh", "-c", command});
}

namespace {

const char* const kWine = "/usr/lib/wine/wine64";

// `text` must not contain a single quote, which would end the quoting early.
std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string WinePrefix() {
  return std::string(KESTRO_BUILD_DIR) + "/wine-e2e";
}

}  // namespace

std::string WindowsKestroBinary() {
  if (const char* exe = std::getenv("KESTRO_WINDOWS_EXE")) return exe;
  return std::string(KESTRO_SOURCE_DIR) + "/build-win/kestro.exe";
}

std::string WindowsKestroMissing() {
  if (access(WindowsKestroBinary().c_str(), R_OK) != 0) {
    return "No Windows build at " + WindowsKestroBinary() +
           ": cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && "
           "cmake --build build-win";
  }
  if (access(kWine, X_OK) != 0) return std::string("No ") + kWine + " (Debian's wine64)";
  return "";
}

std::string WineCommand() {
  // Warm before any run whose output is a pipe: Wine's services, started by
  // such a run, would keep the pipe open.
  RunResult up = RunShell(".", std::string(KESTRO_SOURCE_DIR) + "/scripts/wine-prefix.sh up " +
                                   Quoted(WinePrefix()) + " 60");
  if (up.ExitCode != 0) throw std::runtime_error("no Wine prefix: " + up.Output);
  return "WINEPREFIX=" + Quoted(WinePrefix()) + " WINEDEBUG=-all " + kWine;
}

std::string WinePath(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

RunResult RunWindowsKestro(const std::string& directory, const std::string& arguments) {
  return RunShell(directory, WineCommand() + " " + Quoted(WindowsKestroBinary()) + " " + arguments +
                                 " </dev/null");
}

std::string StartAndReadFirstLine(std::vector<std::string> args, int& pid) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closed so that a child that ends without printing a line yields end of file here. Once this
  // function returns the pipe has no reader, so the child should print nothing more to its
  // standard output.
  close(pipeFds[1]);
  std::string line;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipeFds[0]);
  return line;
}

void StopChild(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Makes a second call do nothing, so a pid the system has since reused is not signalled.
  pid = -1;
}

bool CanMountPrivately() {
  NodeDir probe;
  probe.MakeDir("m");
  // The mount lives in the namespace of the inner shell and vanishes with it, so the probe
  // directory can be removed normally.
  RunResult run = RunShell(probe.Path(), "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs m'");
  return run.ExitCode == 0;
}
