#pragma once
// The console: every line the gateway shows goes through here, so that tests can
// capture it and the terminal-only details (BEL, flushing) live in one place.

#include <string>
#include <string_view>

namespace platform {

class Console {
 public:
  virtual ~Console() = default;
  /// Text without a line end (the CR-led progress counters).
  virtual void Write(std::string_view text) = 0;
  /// Text followed by the platform's line end.
  virtual void WriteLine(std::string_view text) = 0;
  /// The exclamation beep. It never changes the text of a console line.
  virtual void Beep() = 0;
  virtual void Flush() = 0;
};

/// The console in use: standard output unless a test installed another.
Console& Con();
/// Standard output as a console, with the platform's line end (one file per
/// platform).
Console& StandardConsole();

/// Installs `console` for the life of this object (tests).
class ScopedConsole {
 public:
  explicit ScopedConsole(Console& console);
  ~ScopedConsole();
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;

 private:
  Console* previous_;
};

/// A console that keeps everything written to it: `Text` holds the output with
/// "\n" line ends, `Beeps` counts the beeps.
class CapturingConsole : public Console {
 public:
  void Write(std::string_view text) override { Text += text; }
  void WriteLine(std::string_view text) override {
    Text += text;
    Text += '\n';
  }
  void Beep() override { ++Beeps; }
  void Flush() override {}
  std::string Text;
  int Beeps = 0;
};

/// A console that drops everything: for runs that repeat thousands of times
/// (benchmarks, fuzzing), where output would only cost time and memory.
class NullConsole : public Console {
 public:
  void Write(std::string_view) override {}
  void WriteLine(std::string_view) override {}
  void Beep() override {}
  void Flush() override {}
};

}  // namespace platform
