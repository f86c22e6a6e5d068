// MSGID serials: unique in the node directory, across runs and clock changes.
#include "inbound/MsgIdCounter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "inbound/Inbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"
#include "util/TextFunctions.h"

namespace {

// Packs to 5D8F6DAF, the number several tests put into KESTRO.MID, so there the next serial is
// expected at `MsgIdSerial(kNow) + 1`.
const platform::LocalTime kNow{2026, 12, 15, 13, 45, 30, 2};

// Runs each test in a directory of its own with a clock that moves only when the test sets
// `clock.Time`. A counter takes the larger of the clock's serial and the one after KESTRO.MID, so
// both sides are under the test's control.
class MsgIdCounterTest : public testing::Test {
 protected:
  MsgIdCounterTest() : clock(kNow), useClock(clock), useConsole(console) {}

  // Draws a serial that must succeed. `error` starts at -1 so that the check for 0 proves the
  // counter set it.
  uint32_t Next(MsgIdCounter& counter) {
    uint32_t serial = 0;
    int32_t error = -1;
    EXPECT_TRUE(counter.Next(serial, error));
    EXPECT_EQ(0, error);
    return serial;
  }
  // The serial KESTRO.MID holds.
  uint32_t OnDisk() const {
    // `stoul` stops at the line end after the digits, but throws if there are none, so call this
    // only once a serial was stored.
    return static_cast<uint32_t>(std::stoul(dir.ReadFile("KESTRO.MID"), nullptr, 16));
  }

  // Order matters: members are destroyed in reverse, so each scope ends before the clock or
  // console it points to, and the directory goes last.
  NodeDir dir;
  platform::FixedClock clock;
  platform::ScopedClock useClock;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
};

TEST_F(MsgIdCounterTest, EveryNetmailOfARunGetsItsOwnSerialAboveTheClock) {
  MsgIdCounter counter;
  const uint32_t packed = MsgIdSerial(kNow);
  uint32_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    // The clock stands still for most of the run and jumps ahead now and then.
    if (i == 600) clock.Time.Hour = 20;
    const uint32_t serial = Next(counter);
    // Draw 600 has to leave the block already reserved, because the clock has overtaken what
    // remains of it.
    EXPECT_GE(serial, MsgIdSerial(clock.Time));
    if (i > 0) {
      EXPECT_GT(serial, last);
    }
    last = serial;
    ASSERT_LE(last, OnDisk()) << "a serial handed out is covered on the disk";
  }
  EXPECT_EQ(packed, MsgIdSerial(kNow));
  // Draw 600 gets the new clock value itself and draws 601 to 999 add one each, which makes 399.
  EXPECT_EQ(MsgIdSerial(clock.Time) + 399, last) << "the jump is followed, then one by one";
  EXPECT_EQ("", dir.ReadFile("KESTRO.LOG"));
  EXPECT_FALSE(dir.Exists("KESTRO.MI$"));
}

// A missing file is a normal start, unlike an empty one, which counts as damaged.
TEST_F(MsgIdCounterTest, TheFirstSerialInANewDirectoryIsTheClock) {
  MsgIdCounter counter;
  EXPECT_EQ(MsgIdSerial(kNow), Next(counter));
}

TEST_F(MsgIdCounterTest, ReservesInBlocksInsteadOfASyncPerSerial) {
  FaultyFileApi files;
  platform::ScopedFileApi use(files);
  MsgIdCounter counter;
  // The fourteen blocks hold 2047 + 3072 = 5119 serials, enough for 5000; thirteen would end at
  // 4095.
  for (int i = 0; i < 5000; ++i) Next(counter);
  // Blocks of 1, 2, 4 ... 1024 cover 2047 serials, three more of 1024 the rest.
  EXPECT_EQ(14, files.Syncs);
}

TEST_F(MsgIdCounterTest, ALaterRunGoesOnAboveTheEarlierOneEvenWithTheClockSetBack) {
  uint32_t last = 0;
  {
    MsgIdCounter run;
    for (int i = 0; i < 300; ++i) last = Next(run);
  }
  // A run that ended early leaves the rest of its block unused: skipped, never repeated.
  EXPECT_GE(OnDisk(), last);
  clock.Time = {2026, 12, 14, 8, 0, 0, 1};  // a day back
  MsgIdCounter next;
  const uint32_t first = Next(next);
  EXPECT_GT(first, last);
  // Blocks of 1 to 128 hold 255 serials, so the 300th lies in the block of 256, which ends at 511.
  // The next run starts with the 512th, 212 above the last one used. Since a doubled block is only
  // one larger than all before it together, the skip cannot exceed the use.
  EXPECT_LE(first - last, 300u) << "the skip is never more than the run used";
  EXPECT_GT(Next(next), first);

  // Slow mail keeps the serials at the clock: one netmail a run skips nothing.
  clock.Time = {2026, 12, 20, 8, 0, 0, 0};
  for (int run = 0; run < 3; ++run) {
    MsgIdCounter once;
    // The first block is a single serial, so nothing is left over, and the added minute lifts the
    // clock above the number the previous run stored.
    EXPECT_EQ(MsgIdSerial(clock.Time), Next(once));
    clock.Time.Minute += 1;
  }
}

// A pass keeps one counter for all its netmails while notices written during
// it take counters of their own: whatever order they draw in, no serial comes
// twice.
TEST_F(MsgIdCounterTest, CountersSideBySideNeverHandOutTheSameSerial) {
  // A set, not a comparison with the last serial: `pass` may still use up a block that lies below
  // what a notice has drawn since.
  std::set<uint32_t> seen;
  MsgIdCounter pass;
  for (int round = 0; round < 40; ++round) {
    // The draw counts cycle through 1 to 7 here and 1 to 3 below, so 40 rounds meet all 21
    // pairings, with blocks left at different fill levels.
    for (int i = 0; i < round % 7 + 1; ++i) {
      const uint32_t serial = Next(pass);
      EXPECT_TRUE(seen.insert(serial).second) << "pass serial " << serial << " came twice";
    }
    MsgIdCounter notice;
    for (int i = 0; i < round % 3 + 1; ++i) {
      const uint32_t serial = Next(notice);
      EXPECT_TRUE(seen.insert(serial).second) << "notice serial " << serial << " came twice";
    }
    ASSERT_LE(*seen.rbegin(), OnDisk()) << "every serial handed out is covered on the disk";
  }
}

TEST_F(MsgIdCounterTest, ADamagedStateFileStartsFarAboveTheClock) {
  const uint32_t recovery = MsgIdSerial(kNow) + MsgIdCounter::kRecoveryLead;
  struct Case {
    std::string contents;
    uint32_t want;
  };
  // Blanks, lower case and short numbers are accepted; a non-hex character, a ninth digit or no
  // digit is damage. 7fffffff must carry on to 80000000 as unsigned. The last entry gives its
  // length because the string would otherwise end at the zero byte.
  const std::vector<Case> cases = {
      {"5D8F6DAF\r\n", MsgIdSerial(kNow) + 1},
      {" 7fffffff ", 0x80000000u},
      {"1", MsgIdSerial(kNow)},  // below the clock: the clock
      {"", recovery},
      {"garbage", recovery},
      {"5D8F6DAG\r\n", recovery},
      {"123456789", recovery},
      {std::string("5D8F\0DAF", 8), recovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.contents));
    // Both files are rewritten for each case, or the serial and warning of the case before would
    // decide this one.
    dir.WriteFile("KESTRO.MID", c.contents);
    dir.WriteFile("KESTRO.LOG", "");
    MsgIdCounter counter;
    EXPECT_EQ(c.want, Next(counter));
    // The first block is one serial, so the number stored equals the number handed out.
    EXPECT_EQ(c.want, OnDisk()) << "the file is whole again";
    const bool damaged = c.want == recovery;
    EXPECT_EQ(damaged,
              dir.ReadFile("KESTRO.LOG")
                      .find("  WARNING: KESTRO.MID is damaged; new MSGIDs start far above the "
                            "clock\r\n") != std::string::npos);
  }
  // A file that cannot be read at all says why.
  dir.WriteFile("KESTRO.MID", "5D8F6DAF\r\n");
  dir.WriteFile("KESTRO.LOG", "");
  FaultyFileApi files;
  // The contents are sound but unknown to the counter, so it must start at the recovery value as
  // for a damaged file.
  files.Fail(FaultyFileApi::kRead, "KESTRO.MID", EIO);
  platform::ScopedFileApi use(files);
  MsgIdCounter counter;
  EXPECT_EQ(recovery, Next(counter));
  EXPECT_NE(std::string::npos,
            dir.ReadFile("KESTRO.LOG")
                .find("  WARNING: Could not read KESTRO.MID (Input/output error); new MSGIDs "
                      "start far above the clock\r\n"));
}

TEST_F(MsgIdCounterTest, UsedUpSerialsAreReportedOnceWithWhatToDo) {
  dir.WriteFile("KESTRO.MID", "FFFFFFFE\r\n");
  MsgIdCounter counter;
  // The highest serial is still handed out; only the draw after it fails, rather than wrapping to
  // 0.
  EXPECT_EQ(0xFFFFFFFFu, Next(counter));
  EXPECT_FALSE(MsgIdsUsedUp());
  for (int i = 0; i < 2; ++i) {
    uint32_t serial = 0;
    int32_t error = 0;
    EXPECT_FALSE(counter.Next(serial, error));
    EXPECT_EQ(EOVERFLOW, error);
  }
  EXPECT_TRUE(MsgIdsUsedUp());
  // The whole console text is compared, so a second message from the second failed draw would show
  // up here.
  EXPECT_EQ(
      "ERROR: The MSGID serials are used up (KESTRO.MID holds FFFFFFFF), no netmail can be "
      "written: delete KESTRO.MID to start them again at the clock\n",
      console.Text);
  EXPECT_EQ(0xFFFFFFFFu, OnDisk());
  // The flag outlives the counter, so it is cleared for the tests that follow in the same process.
  ResetMsgIdsUsedUp();
}

TEST_F(MsgIdCounterTest, AReservationThatCannotBeWrittenHandsOutNothing) {
  struct Case {
    FaultyFileApi::Operation op;
    std::string name;
    int32_t error;
  };
  // One failure for each step of replacing the file: create the temporary, write it, sync it,
  // rename it over KESTRO.MID, sync the directory.
  const std::vector<Case> cases = {
      {FaultyFileApi::kOpen, "KESTRO.MI$", EACCES}, {FaultyFileApi::kWrite, "KESTRO.MI$", ENOSPC},
      {FaultyFileApi::kSync, "KESTRO.MI$", EIO},    {FaultyFileApi::kRename, "KESTRO.MID", EIO},
      {FaultyFileApi::kSyncDirectory, ".", EIO},
  };
  dir.WriteFile("KESTRO.MID", "5D8F6DAF\r\n");
  // One counter lives through all the failures, so a serial lost to any of them would show in the
  // final draw.
  MsgIdCounter counter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileApi files;
    files.Fail(c.op, c.name, c.error);
    platform::ScopedFileApi use(files);
    uint32_t serial = 0;
    int32_t error = 0;
    EXPECT_FALSE(counter.Next(serial, error));
    EXPECT_EQ(c.error, error);
    EXPECT_FALSE(dir.Exists("KESTRO.MI$"));
  }
  // With the faults gone, the counter continues directly after the stored 5D8F6DAF, as if the five
  // failed draws had not happened.
  EXPECT_EQ(MsgIdSerial(kNow) + 1, Next(counter)) << "nothing was used up";
}

TEST_F(MsgIdCounterTest, NeverWritesThroughALink) {
  namespace fs = std::filesystem;
  dir.WriteFile("victim.txt", "precious");
  dir.WriteFile("other.txt", "5D8F6DAF\r\n");
  // The temporary's name is taken by a link, so opening it for writing in place would overwrite
  // victim.txt.
  fs::create_symlink("victim.txt", "KESTRO.MI$");
  fs::create_symlink("other.txt", "KESTRO.MID");
  MsgIdCounter counter;
  // Reading does follow the link: without the number in other.txt the first serial would be the
  // clock itself.
  EXPECT_EQ(MsgIdSerial(kNow) + 1, Next(counter));
  EXPECT_EQ("precious", dir.ReadFile("victim.txt"));
  EXPECT_EQ("5D8F6DAF\r\n", dir.ReadFile("other.txt"));
  // The rename replaces the link with a regular file and leaves its target as it was.
  EXPECT_FALSE(fs::is_symlink("KESTRO.MID"));
  EXPECT_EQ(MsgIdSerial(kNow) + 1, OnDisk());
}

}  // namespace
