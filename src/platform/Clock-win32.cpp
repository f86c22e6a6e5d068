#include <windows.h>

#include <cstdint>

#include "platform/Clock.h"

namespace platform {

LocalTime SystemLocalTime() {
  // The time zone and its daylight saving are the system's, as the Control
  // Panel sets them.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  LocalTime t;
  t.Year = now.wYear;
  t.Month = now.wMonth;
  t.Day = now.wDay;
  t.Hour = now.wHour;
  t.Minute = now.wMinute;
  t.Second = now.wSecond > 59 ? 59 : now.wSecond;
  t.WeekDay = now.wDayOfWeek;  // 0 = Sunday, as here
  return t;
}

int SystemUtcOffsetMinutes(const LocalTime& time) {
  // The system's own rule for that date (daylight saving included): the same
  // wall-clock time converted to UTC, and the distance between the two.
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(time.Year);
  local.wMonth = static_cast<WORD>(time.Month);
  local.wDay = static_cast<WORD>(time.Day);
  local.wHour = static_cast<WORD>(time.Hour);
  local.wMinute = static_cast<WORD>(time.Minute);
  local.wSecond = static_cast<WORD>(time.Second);
  SYSTEMTIME utc{};
  FILETIME localFile{};
  FILETIME utcFile{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&local, &localFile) || !SystemTimeToFileTime(&utc, &utcFile)) {
    return 0;
  }
  auto ticks = [](const FILETIME& f) {
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  // FILETIME counts 100-nanosecond steps.
  return static_cast<int>((ticks(localFile) - ticks(utcFile)) / (600000000LL));
}

}  // namespace platform
