#include <windows.h>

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

}  // namespace platform
