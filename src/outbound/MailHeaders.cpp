// What every message the gateway sends carries, whoever it is for: a Date
// with its numeric zone and a Message-ID that is never handed out twice.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "inbound/MsgIdCounter.h"
#include "log/Logger.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
#include "platform/FileApi.h"
#include "smtp/SendMail.h"
#include "util/TextFunctions.h"

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int WeekDayOf(int year, int month, int day) {
  const int64_t days = DaysFromCivil(year, month, day);
  return static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Only digits, between `least` and `most` of them.
bool ReadNumber(std::string_view text, size_t least, size_t most, int& value) {
  if (text.size() < least || text.size() > most) return false;
  value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// 0..based index of `word` in `names` (three letters, any letter case); -1.
int IndexOf(std::string_view word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (SameText(word, names[i])) return i;
  return -1;
}

// "HH:MM" or "HH:MM:SS" (the hour may have one digit).
bool ReadClock(std::string_view text, int& hour, int& minute, int& second) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ReadNumber(text.substr(0, colon), 1, 2, hour))
    return false;
  text.remove_prefix(colon + 1);
  second = 0;
  if (text.size() == 5 && text[2] == ':') {
    if (!ReadNumber(text.substr(3), 2, 2, second)) return false;
    text = text.substr(0, 2);
  }
  return ReadNumber(text, 2, 2, minute) && hour <= 23 && minute <= 59 && second <= 59;
}

// The two-digit year `yy` in the century that puts it nearest to `today`; of
// two equally near, the earlier (a stored date is more often old than ahead).
int NearestYear(int yy, int today) {
  const int earliest = (today / 100 - 1) * 100 + yy;
  int best = earliest;
  for (int year = earliest + 100; year <= earliest + 200; year += 100) {
    if (std::abs(year - today) < std::abs(best - today)) best = year;
  }
  return best;
}

// The two forms netmail dates are stored in: "07 Mar 97  14:22:05" (the one
// of the message header) and "Fri  7 Mar 97 14:22" (SEAdog's, with the
// weekday). Blanks may be one or several; the seconds may be there or not.
// Anything else, and a day or time that does not exist, is refused.
bool ParseStoredDate(const std::string& stored, platform::LocalTime& time) {
  std::vector<std::string_view> words;
  std::string_view rest(stored);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The stored weekday is not trusted: the one written is computed.
  if (!words.empty() && !IsDigit(words.front()[0])) {
    if (IndexOf(words.front(), kWeekDays, 7) < 0) return false;
    words.erase(words.begin());
  }
  if (words.size() != 4) return false;
  int day = 0, yy = 0, hour = 0, minute = 0, second = 0;
  const int month = IndexOf(words[1], kMonths, 12) + 1;
  if (month == 0 || !ReadNumber(words[0], 1, 2, day) || !ReadNumber(words[2], 2, 2, yy) ||
      !ReadClock(words[3], hour, minute, second))
    return false;
  const int year = NearestYear(yy, platform::Clk().Now().Year);
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  time.Year = year;
  time.Month = month;
  time.Day = day;
  time.Hour = hour;
  time.Minute = minute;
  time.Second = second;
  time.WeekDay = WeekDayOf(year, month, day);
  return true;
}

}  // namespace

std::string MailDate(const std::string& storedDate) {
  platform::Clock& clock = platform::Clk();
  platform::LocalTime time;
  if (!ParseStoredDate(storedDate, time)) {
    time = clock.Now();
    time.WeekDay = WeekDayOf(time.Year, time.Month, time.Day);
  }
  const int offset = clock.UtcOffsetMinutes(time);
  const int magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                kWeekDays[time.WeekDay % 7], time.Day, kMonths[(time.Month + 11) % 12], time.Year,
                time.Hour, time.Minute, time.Second, offset < 0 ? '-' : '+', magnitude / 60 % 100,
                magnitude % 60);
  return text;
}

std::string MessageIdText(uint32_t serial) {
  const FidoAddress& a = GateAddress;
  return "<" + HexLong(serial) + "." + std::to_string(a.Zone) + "." + std::to_string(a.Net) + "." +
         std::to_string(a.Node) + "." + std::to_string(a.Point) + "@" + SmtpGreetingName() + ">";
}

bool ReserveMessageId(MsgIdCounter& ids, std::string& messageId) {
  // A Message-ID must never come twice: its serial comes from the same
  // durable counter as the MSGIDs of the netmail the gateway writes.
  uint32_t serial = 0;
  int32_t error = 0;
  if (!ids.Next(serial, error)) {
    WriteLog("ERROR: cannot reserve a Message-ID in " + std::string(kMsgIdFile) + ": " +
             platform::ErrorText(error));
    return false;
  }
  messageId = MessageIdText(serial);
  return true;
}
