/*
 * Keeps one pointer to the clock in use, initially the system clock, and hands it out through
 * Clk(). ScopedClock swaps that pointer and puts back what it found, so nested scopes must end in
 * reverse order; no lock guards the pointer.
 */
#include "platform/Clock.h"

#include <chrono>
#include <random>
#include <thread>

namespace platform {
namespace {

class SystemClock : public Clock {
 public:
  LocalTime Now() override { return SystemLocalTime(); }
  int UtcOffsetMinutes(const LocalTime& time) override { return SystemUtcOffsetMinutes(time); }
  void PauseMilliseconds(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void Randomize() override {
    generator_.seed(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  uint32_t Random(uint32_t below) override {
    if (below == 0) return 0;
    // Both bounds are inclusive, hence below - 1, which for 0 would wrap to the largest uint32_t.
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(generator_);
  }

 private:
  std::mt19937 generator_;
};

SystemClock systemClock;
Clock* current = &systemClock;

}  // namespace

Clock& Clk() {
  return *current;
}

ScopedClock::ScopedClock(Clock& clock) : previous_(current) {
  current = &clock;
}
ScopedClock::~ScopedClock() {
  current = previous_;
}

}  // namespace platform
