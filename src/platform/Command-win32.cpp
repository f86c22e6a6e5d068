/*
 * Builds one command line from the words, starts the program with its output on a pipe, and
 * collects that output until the pipe closes. The deadline is taken once after the start and also
 * bounds the final wait for the exit. Failures to start carry the system's error code; a time-out
 * or too much output terminates the process and clears the output.
 */
#include <windows.h>

#include "platform/Command.h"
#include "platform/Utf16.h"

namespace platform {

namespace {

// One argument as the C runtime of the program will read it back
// (CommandLineToArgvW's rules): quoted when it holds a blank, a tab or a
// quote, or is empty; backslashes doubled only before a quote.
void AppendArgument(std::wstring& line, const std::wstring& word) {
  if (!line.empty()) line += L' ';
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  // Backslashes are held back until the next character shows whether they stand before a quote.
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubled, plus one to escape the quote itself: one backslash and a quote in the word become
      // three backslashes and a quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

void KillAndReap(HANDLE process) {
  // Termination is only requested here and completes later, hence the wait, which is capped at
  // five seconds.
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
}

}  // namespace

CommandRun RunCommand(const std::vector<std::string>& words, int timeLimitMs, size_t outputLimit) {
  CommandRun run;
  if (words.empty()) {
    run.Status = ERROR_FILE_NOT_FOUND;
    return run;
  }
  std::wstring commandLine;
  for (const std::string& word : words) AppendArgument(commandLine, ToUtf16(word));

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    run.Status = static_cast<int>(GetLastError());
    return run;
  }
  // Only the write end goes to the command.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so it gets a writable, null-terminated copy.
  std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(L'\0');
  const BOOL created = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // Read before the CloseHandle calls, which could replace the error code.
  const DWORD createError = created ? 0 : GetLastError();
  // With this copy of the write end open, the pipe would never look closed to the reading loop.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    CloseHandle(readEnd);
    run.Status = static_cast<int>(createError);
    return run;
  }
  CloseHandle(process.hThread);

  // Anonymous pipes cannot be waited on with a time-out: what is there is
  // read, and between reads the wait is on the process for a short while.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeLimitMs);
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;  // closed
    if (available > 0) {
      DWORD got = 0;
      if (!ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      if (run.Output.size() + got > outputLimit) {
        KillAndReap(process.hProcess);
        CloseHandle(readEnd);
        CloseHandle(process.hProcess);
        run.Ending = CommandRun::End::TooLong;
        run.Output.clear();
        return run;
      }
      run.Output.append(buffer, got);
      // Waiting data is read without a look at the deadline; the output limit bounds this path.
      continue;
    }
    if (GetTickCount64() >= deadline) {
      KillAndReap(process.hProcess);
      CloseHandle(readEnd);
      CloseHandle(process.hProcess);
      run.Ending = CommandRun::End::TimedOut;
      run.Output.clear();
      return run;
    }
    WaitForSingleObject(process.hProcess, 10);
  }
  CloseHandle(readEnd);
  const ULONGLONG now = GetTickCount64();
  // The subtraction is unsigned, so a passed deadline must be caught first or it would wrap to a
  // huge wait. With 0 the call below merely tests whether the process has ended.
  const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (WaitForSingleObject(process.hProcess, left) != WAIT_OBJECT_0) {
    KillAndReap(process.hProcess);
    CloseHandle(process.hProcess);
    run.Ending = CommandRun::End::TimedOut;
    run.Output.clear();
    return run;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  run.Ending = CommandRun::End::Exited;
  // Signalled is never set here: a crash also arrives as an exit code, and one with the high bit
  // set becomes a negative Status.
  run.Status = static_cast<int>(code);
  return run;
}

}  // namespace platform
