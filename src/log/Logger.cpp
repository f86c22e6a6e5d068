#include "log/Logger.h"

#include <cstdio>

#include "config/Config.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kFallbackName = "Kestro.Log";
constexpr const char* kMonthLetters = "JanFebMarAprMayJunJulAugSepOctNovDec";
std::string monthNames[12];
ScopedLogCapture* capture = nullptr;

std::string TimeStamp() {
  platform::LocalTime t = platform::Clk().Now();
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%s-%04d, %02d:%02d:%02d", t.Day,
                ShortMonthName(t.Month).c_str(), t.Year, t.Hour, t.Minute, t.Second);
  return text;
}

}  // namespace

void InstallMonthNames() {
  for (int i = 0; i < 12; ++i) monthNames[i] = std::string(kMonthLetters + 3 * i, 3);
}

std::string ShortMonthName(int month) {
  if (month < 1 || month > 12) return "???";
  if (monthNames[month - 1].empty()) InstallMonthNames();
  return monthNames[month - 1];
}

std::string CleanLogMessage(const std::string& message) {
  std::string cleaned;
  cleaned.reserve(message.size());
  for (char c : message) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == ' ' && !cleaned.empty() && cleaned.back() == ' ') continue;
    cleaned += c;
  }
  if (!cleaned.empty() && cleaned.front() == ' ') cleaned.erase(0, 1);
  return cleaned;
}

ScopedLogCapture::ScopedLogCapture() : previous_(capture) {
  capture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  capture = previous_;
}

void WriteLog(const std::string& message, bool echo) {
  if (capture != nullptr) {
    capture->Lines.push_back(CleanLogMessage(message));
    return;
  }
  platform::FileApi& files = platform::Files();
  platform::Console& console = platform::Con();
  const std::string cleaned = CleanLogMessage(message);
  // The line is formed before the log is opened: the file is only appended to,
  // never held, so runs that overlap each add whole lines.
  for (;;) {
    if (LogFileName.empty()) LogFileName = kFallbackName;
    int32_t error = 0;
    // Probe that the log can be opened before echoing, so that the warnings come
    // before the message that caused them.
    if (files.Append(LogFileName, "", false, error) || files.Append(LogFileName, "", true, error)) {
      break;
    }
    console.Beep();
    if (LogFileName == kFallbackName) {
      console.WriteLine("ERROR: Could not open the Log file");
      platform::EndRun(1);
    }
    console.WriteLine("WARNING: Could not use the Log file defined, using Kestro.Log");
    LogFileName.clear();
  }
  if (echo) console.WriteLine(cleaned);
  int32_t error = 0;
  files.Append(LogFileName, TimeStamp() + "  " + cleaned + "\r\n", false, error);
}
