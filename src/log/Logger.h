#pragma once
// The gateway's log: one time-stamped line per call, appended to LogFileName
// ("KESTRO.LOG", falling back to "Kestro.Log"), echoed to the console.

#include <string>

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
