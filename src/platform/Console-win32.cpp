#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/Console.h"

namespace platform {
namespace {

// Asked once: the answer does not change during a run, and the progress counter
// would otherwise ask for every message.
bool StdoutIsConsole() {
  static const bool console = _isatty(_fileno(stdout)) != 0;
  return console;
}

class StdoutConsole : public Console {
 public:
  StdoutConsole() {
    // The bytes go out as written: the C library's text mode would turn every
    // LF into CR LF, also inside the CR-led progress counters and the texts
    // that already carry their line end.
    _setmode(_fileno(stdout), _O_BINARY);
    // The C library leaves a console (and NUL) unbuffered, and then writes it
    // one byte per system call. A buffer, emptied after every piece of text,
    // shows the same at the same moments with one write per piece.
    if (StdoutIsConsole()) std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  }
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (StdoutIsConsole()) std::fflush(stdout);
  }
  void WriteLine(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\r\n", stdout);
    if (StdoutIsConsole()) std::fflush(stdout);
  }
  void Beep() override {
    // The system's exclamation sound; output redirected to a file or a
    // scheduler's log gets no beep at all.
    if (StdoutIsConsole()) MessageBeep(MB_ICONEXCLAMATION);
  }
  void Flush() override { std::fflush(stdout); }
};

}  // namespace

Console& StandardConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace platform
