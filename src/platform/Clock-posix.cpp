/*
 * Converts between the C library's broken-down time and LocalTime. The time call fills a LocalTime
 * from localtime_r; the offset call goes the other way, through mktime, to find the instant whose
 * zone offset it reports.
 */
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

int SystemUtcOffsetMinutes(const LocalTime& time) {
  std::tm tm{};
  tm.tm_year = time.Year - 1900;
  tm.tm_mon = time.Month - 1;
  tm.tm_mday = time.Day;
  tm.tm_hour = time.Hour;
  tm.tm_min = time.Minute;
  tm.tm_sec = time.Second;
  tm.tm_isdst = -1;  // the zone's own rule for that date
  std::time_t at = std::mktime(&tm);
  // A time mktime cannot represent gets the offset in force now.
  if (at == static_cast<std::time_t>(-1)) at = std::time(nullptr);
  std::tm local{};
  localtime_r(&at, &local);
  // tm_gmtoff is in seconds, so 10800 gives 180.
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace platform
