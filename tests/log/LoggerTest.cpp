/*
 * Checks how WriteLog stamps, cleans, stores and echoes a message, and what it does when the log
 * cannot be opened or written. The tests run in a scratch node directory with a fixed clock and a
 * console that records text and beeps, so results can be compared byte for byte. Log lines end in
 * CR LF and carry the time, console lines end in a bare LF and do not. LogFileName is shared
 * state: WriteLog itself changes it when it falls back to the second name.
 */
#include "log/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

#include "config/Config.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

// Month counts from 1, so 3 prints as Mar. The one-digit day, minute and second show the zero
// padding in "05-Mar-1998, 14:02:07".
platform::LocalTime MarchFifth1998() {
  platform::LocalTime t;
  t.Year = 1998;
  t.Month = 3;
  t.Day = 5;
  t.Hour = 14;
  t.Minute = 2;
  t.Second = 7;
  return t;
}

// The order of the members matters: each scoped object is built from the member declared just
// before it, and is destroyed before that member.
class LoggerTest : public testing::Test {
 protected:
  NodeDir dir;
  platform::FixedClock clock{MarchFifth1998()};
  platform::ScopedClock useClock{clock};
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole{console};
};

TEST_F(LoggerTest, LineFormatAndEcho) {
  WriteLog("Message from <john@example.org> sent");
  EXPECT_EQ("05-Mar-1998, 14:02:07  Message from <john@example.org> sent\r\n",
            dir.ReadFile("KESTRO.LOG"));
  EXPECT_EQ("Message from <john@example.org> sent\n", console.Text);
  EXPECT_EQ(0, console.Beeps);
}

TEST_F(LoggerTest, EnglishMonthsWhateverTheLocale) {
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // when installed; "C" otherwise
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string want;
  for (int m = 1; m <= 12; ++m) {
    clock.Time.Month = m;
    // Day, hour and month all differ, so swapped fields would show: m = 2 gives "20-Feb-1998,
    // 01:02:07". Changing the clock in place is enough for the next WriteLog to see it.
    clock.Time.Day = m + 18;
    clock.Time.Hour = m - 1;
    WriteLog("x", false);
    char line[64];
    std::snprintf(line, sizeof line, "%02d-%s-1998, %02d:02:07  x\r\n", m + 18, months[m - 1],
                  m - 1);
    want += line;
  }
  // The locale belongs to the whole process, so later tests would inherit it.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(want, dir.ReadFile("KESTRO.LOG"));
}

TEST_F(LoggerTest, CleaningOfTheMessage) {
  struct Case {
    std::string message;
    std::string cleaned;
  };
  // A run of blanks and line ends becomes one space, or nothing at the start of the message; a run
  // at the end still leaves one. Tabs stay. A message cleaned down to nothing still gets its
  // stamped line.
  const std::vector<Case> cases = {
      {"a\r\nb", "a b"},
      {"a\r\n\r\nb", "a b"},
      {"   leading", "leading"},
      {"in   side  runs", "in side runs"},
      {"trailing   ", "trailing "},
      {"\r\nline", "line"},
      {"tab\tkept", "tab\tkept"},
      {"lone\rcr and lone\nlf", "lone cr and lone lf"},
      {"", ""},
      {"   ", ""},
  };
  std::string wantLog;
  std::string wantConsole;
  for (const Case& c : cases) {
    SCOPED_TRACE("message: \"" + c.message + "\"");
    EXPECT_EQ(c.cleaned, CleanLogMessage(c.message));
    WriteLog(c.message);
    wantLog += "05-Mar-1998, 14:02:07  " + c.cleaned + "\r\n";
    wantConsole += c.cleaned + "\n";
  }
  EXPECT_EQ(wantLog, dir.ReadFile("KESTRO.LOG"));
  EXPECT_EQ(wantConsole, console.Text);
}

TEST_F(LoggerTest, WithoutEchoNothingReachesTheConsole) {
  WriteLog("quiet", false);
  EXPECT_EQ("", console.Text);
  EXPECT_EQ("05-Mar-1998, 14:02:07  quiet\r\n", dir.ReadFile("KESTRO.LOG"));
}

TEST_F(LoggerTest, AppendsToAnExistingLog) {
  dir.WriteFile("KESTRO.LOG", "earlier line\r\n");
  WriteLog("next");
  EXPECT_EQ("earlier line\r\n05-Mar-1998, 14:02:07  next\r\n", dir.ReadFile("KESTRO.LOG"));
}

// The warning appears although the first call has echo off, and it appears once because
// LogFileName then holds the fallback. The two names differ only in case, so the test needs a
// case-sensitive file system.
TEST_F(LoggerTest, FallsBackToKestroLogOnceWithAWarning) {
  dir.MakeDir("KESTRO.LOG");  // unusable as a file, even for root
  WriteLog("first", false);
  WriteLog("second");
  EXPECT_EQ("Kestro.Log", LogFileName);
  EXPECT_EQ(
      "WARNING: Could not use the Log file defined, using Kestro.Log\n"
      "second\n",
      console.Text);
  EXPECT_EQ(1, console.Beeps);
  EXPECT_EQ("05-Mar-1998, 14:02:07  first\r\n05-Mar-1998, 14:02:07  second\r\n",
            dir.ReadFile("Kestro.Log"));
}

// Unlike a name that cannot be used, an empty one brings no warning.
TEST_F(LoggerTest, EmptyNameMeansTheFallback) {
  LogFileName.clear();
  WriteLog("x", false);
  EXPECT_EQ("Kestro.Log", LogFileName);
  EXPECT_EQ("", console.Text);
  EXPECT_TRUE(dir.Exists("Kestro.Log"));
}

// The run ends by an exception, which lets the test see the exit code. The message itself is not
// echoed, and each of the two lines shown beeps once.
TEST_F(LoggerTest, NeitherNameUsableEndsTheRunWithCode1) {
  dir.MakeDir("KESTRO.LOG");
  dir.MakeDir("Kestro.Log");
  try {
    WriteLog("lost message");
    ADD_FAILURE() << "the run went on";
  } catch (const platform::RunEnd& end) {
    EXPECT_EQ(1, end.Code);
  }
  EXPECT_EQ(
      "WARNING: Could not use the Log file defined, using Kestro.Log\n"
      "ERROR: Could not open the Log file\n",
      console.Text);
  EXPECT_EQ(2, console.Beeps);
}

TEST_F(LoggerTest, AFailedWriteAfterTheOpenIsNotReported) {
  FaultyFileApi disk;
  // The count of 2 lets two writes through before the fault. The message is still echoed, and
  // LogFileName does not move to the fallback.
  disk.Fail(FaultyFileApi::kWrite, "KESTRO.LOG", ENOSPC, 2);  // the probes pass
  platform::ScopedFileApi use(disk);
  WriteLog("lost to a full disk");
  EXPECT_EQ("lost to a full disk\n", console.Text);
  EXPECT_EQ("KESTRO.LOG", LogFileName);
}

}  // namespace
