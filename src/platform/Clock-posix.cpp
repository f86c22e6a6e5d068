#include <ctime>

#include "platform/Clock.h"

namespace platform {

LocalTime SystemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalTime t;
  t.Year = tm.tm_year + 1900;
  t.Month = tm.tm_mon + 1;
  t.Day = tm.tm_mday;
  t.Hour = tm.tm_hour;
  t.Minute = tm.tm_min;
  t.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second still fits two digits
  t.WeekDay = tm.tm_wday;
  return t;
}

}  // namespace platform
