#include <unistd.h>

#include <cstdio>

#include "platform/Console.h"

namespace platform {
namespace {

// Asked once: the answer does not change during a run, and the progress counter
// would otherwise ask for every message.
bool StdoutIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) != 0;
  return terminal;
}

class StdoutConsole : public Console {
 public:
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A CR-led progress counter never ends its line, so a line-buffered terminal
    // would show it only at the next line end.
    if (!text.empty() && text.back() != '\n' && StdoutIsTerminal()) std::fflush(stdout);
  }
  void WriteLine(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  void Beep() override {
    // A BEL in a file or a cron mail is noise: only a terminal gets it.
    if (StdoutIsTerminal()) {
      std::fputc('\a', stdout);
      std::fflush(stdout);
    }
  }
  void Flush() override { std::fflush(stdout); }
};

}  // namespace

Console& StandardConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace platform
