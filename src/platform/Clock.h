#pragma once
// Local time, pauses and the random generator: behind one interface so that
// tests can fix the date in every time stamp and skip the pauses.

#include <cstdint>

namespace platform {

struct LocalTime {
  int Year = 1980;  // four digits
  int Month = 1;    // 1..12
  int Day = 1;      // 1..31
  int Hour = 0;     // 0..23
  int Minute = 0;
  int Second = 0;
  int WeekDay = 0;  // 0 = Sunday
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() = 0;
  /// How far the local zone is ahead of UTC at the local time `time`, in
  /// minutes (+180 for Moscow, -300 for New York in winter); daylight saving
  /// time as the zone has it on that date.
  virtual int UtcOffsetMinutes(const LocalTime& time) = 0;
  virtual void PauseMilliseconds(int milliseconds) = 0;
  /// Seeds the pseudo-random generator from the clock.
  virtual void Randomize() = 0;
  /// A pseudo-random number in 0 .. below-1 (0 when below is 0).
  virtual uint32_t Random(uint32_t below) = 0;
};

/// The clock in use: the system's unless a test installed another.
Clock& Clk();

/// The local date and time as the system gives it (one file per platform).
LocalTime SystemLocalTime();
/// The local zone's distance from UTC at `time` (local), in minutes east.
int SystemUtcOffsetMinutes(const LocalTime& time);

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

/// A clock that always shows `Time`, does not pause, and draws from a fixed sequence.
class FixedClock : public Clock {
 public:
  explicit FixedClock(LocalTime time) : Time(time) {}
  LocalTime Now() override { return Time; }
  int UtcOffsetMinutes(const LocalTime&) override { return OffsetMinutes; }
  void PauseMilliseconds(int milliseconds) override { PausedMilliseconds += milliseconds; }
  void Randomize() override {}
  uint32_t Random(uint32_t below) override {
    state_ = state_ * 1103515245u + 12345u;
    return below == 0 ? 0 : (state_ >> 8) % below;
  }
  LocalTime Time;
  int OffsetMinutes = 0;
  long PausedMilliseconds = 0;

 private:
  uint32_t state_ = 1;
};

}  // namespace platform
