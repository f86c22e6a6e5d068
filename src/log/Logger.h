#pragma once
// The gateway's log: one time-stamped line per call, appended to LogFileName
// ("KESTRO.LOG", falling back to "Kestro.Log"), echoed to the console.

#include <string>
#include <vector>

/// Appends "dd-mmm-yyyy, hh:mm:ss  message" with CR LF, after turning CR and LF
/// into blanks, runs of blanks into one and dropping one leading blank. With
/// `echo` the cleaned message is shown on the console first. When neither log
/// name can be opened the run ends with exit code 1.
void WriteLog(const std::string& message, bool echo = true);

/// Sets the English short month names used by every date the program prints.
/// Runs once, before the driver starts.
void InstallMonthNames();
/// "Jan".."Dec" for 1..12.
std::string ShortMonthName(int month);
/// The cleaning WriteLog applies (exposed for tests).
std::string CleanLogMessage(const std::string& message);

/// While one lives, WriteLog writes no log and shows nothing: each cleaned
/// message is kept in Lines instead, for a caller that reports in its own words
/// and must leave every file as it is (CHECK). The innermost one gets the lines.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<std::string> Lines;

 private:
  ScopedLogCapture* previous_;
};
