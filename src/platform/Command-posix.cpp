/*
 * Runs a program with its output on a pipe and gathers that output under one deadline, which
 * covers both the reading and the exit. The first loop polls and reads until the pipe closes; the
 * second waits for the process to end. A time-out or too much output kills the command's process
 * group, reaps the command and drops what was read.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Command.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative wait would make poll block for good, so a passed deadline counts as 0.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Kills the command's whole process group (a script's own children hold the
// pipe open too) and reaps the command.
void KillAndReap(pid_t pid) {
  // The spawn makes the command the leader of its own group, so its pid is also the group's id,
  // and the minus sign addresses that group.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CommandRun RunCommand(const std::vector<std::string>& words, int timeLimitMs, size_t outputLimit) {
  CommandRun run;
  if (words.empty()) {
    // Ending already starts as NotStarted, so the early returns set only Status.
    run.Status = ENOENT;
    return run;
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the command; the copy made by dup2 on its standard
  // output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.Status = errno;
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a time-out ends whatever the command started.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default action.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a write end, read would never report the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    run.Status = spawned;
    return run;
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
  char buffer[4096];
  bool open = true;
  while (open) {
    pollfd ready{out[0], POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      close(out[0]);
      KillAndReap(pid);
      run.Ending = CommandRun::End::TimedOut;
      run.Output.clear();
      return run;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // Checked before appending, so output of exactly the limit passes: with a limit of 65536 and
    // 61440 bytes held, 4096 more fit.
    if (run.Output.size() + static_cast<size_t>(n) > outputLimit) {
      close(out[0]);
      KillAndReap(pid);
      run.Ending = CommandRun::End::TooLong;
      run.Output.clear();
      return run;
    }
    run.Output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);

  // Its output is closed; the command itself must still end within the limit.
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        run.Ending = CommandRun::End::Exited;
        run.Status = WEXITSTATUS(status);
      } else {
        run.Ending = CommandRun::End::Signalled;
        run.Status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      return run;
    }
    if (done < 0 && errno != EINTR) {
      run.Ending = CommandRun::End::NotStarted;
      run.Status = errno;
      return run;
    }
    // Looked at only after waitpid, so a command that has already ended keeps its own status even
    // when the deadline has just passed.
    if (MillisecondsLeft(deadline) == 0) {
      KillAndReap(pid);
      run.Ending = CommandRun::End::TimedOut;
      run.Output.clear();
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform
