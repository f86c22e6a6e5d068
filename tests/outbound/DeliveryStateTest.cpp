/*
 * Checks the file that remembers failed deliveries between runs, and the time format it uses.
 * Times must survive being written and read back, and malformed ones must be refused. The state is
 * loaded, asked about netmails and problems, and then saved; those questions also record what this
 * run met, so they decide what Save writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outbound/DeliveryStatus.h"
#include "support/NodeDir.h"

namespace {

TEST(DeliveryStateTimes, ReadBackAsWrittenAndCountDays) {
  const std::vector<platform::LocalTime> times = {{1970, 1, 1, 0, 0, 0, 4},
                                                  {2000, 2, 29, 23, 59, 59, 2},
                                                  {2026, 12, 16, 5, 59, 1, 3},
                                                  {2099, 12, 31, 12, 0, 0, 4}};
  for (const platform::LocalTime& t : times) {
    const int64_t seconds = LocalSeconds(t);
    const std::string text = StateTimeText(seconds);
    SCOPED_TRACE(text);
    // Starts at -1 because 0 could pass for the 1970 entry even if the parser stored nothing.
    int64_t back = -1;
    ASSERT_TRUE(ParseStateTime(text, back));
    EXPECT_EQ(seconds, back);
  }
  EXPECT_EQ("2000-02-29T23:59:59", StateTimeText(LocalSeconds({2000, 2, 29, 23, 59, 59, 2})));
  // Across a month and a leap day: whole days apart.
  EXPECT_EQ(2 * 86400,
            LocalSeconds({2024, 3, 1, 8, 0, 0, 5}) - LocalSeconds({2024, 2, 28, 8, 0, 0, 3}));
  for (const char* bad : {"", "2026-12-16 05:59:01", "2026-13-01T00:00:00", "2026-12-16T24:00:00",
                          "2026-12-16T05:59:0x", "yesterday"}) {
    int64_t seconds = 0;
    EXPECT_FALSE(ParseStateTime(bad, seconds)) << bad;
  }
}

// The file is read leniently and written whole: a damaged line is dropped,
// a netmail not seen in the run is forgotten, a problem the sysop was told of
// today is remembered even when the run did not meet it.
TEST(DeliveryStateFile, KeepsWhatIsStillTrue) {
  NodeDir dir;
  const int64_t now = LocalSeconds({2026, 12, 16, 12, 0, 0, 3});
  // An R line holds the first failure, a key and the file name; an S line holds when a problem
  // began, when the sysop was last told, and the problem itself.
  dir.WriteFile(kDeliveryStateFile,
                "R 2026-12-10T08:00:00 00000000000000AA 9.msg\r\n"
                "R 2026-12-11T08:00:00 00000000000000BB 10.msg\r\n"
                "junk line\r\n"
                "R 2026-12-99T08:00:00 00000000000000CC 11.msg\r\n"
                "S 2026-12-15T08:00:00 2026-12-16T08:00:00 smtp:587 AUTH 535 john\r\n"
                "S 2026-12-01T08:00:00 2026-12-01T08:00:00 smtp:587 connect - \r\n");
  DeliveryState state;
  state.Load();
  EXPECT_EQ(LocalSeconds({2026, 12, 10, 8, 0, 0, 4}),
            state.FirstFailure("00000000000000AA", "9.msg", now));
  EXPECT_EQ(now, state.FirstFailure("00000000000000CC", "11.msg", now))
      << "a damaged time restarts";
  int64_t since = 0;
  EXPECT_FALSE(state.SysopNoticeDue("smtp:587 AUTH 535 john", now, since)) << "told 4 hours ago";
  // The start of the problem is handed back even when no notice is due.
  EXPECT_EQ(LocalSeconds({2026, 12, 15, 8, 0, 0, 2}), since);
  EXPECT_TRUE(state.SysopNoticeDue("smtp:587 TLS - john", now, since));
  EXPECT_EQ(now, since);
  state.Save(now);
  // 10.msg was not asked about and the old connect problem was last told on 1 December, so both
  // are gone. The TLS line keeps the 1970 time because asking whether a notice is due does not
  // mark it as told.
  EXPECT_EQ(
      "R 2026-12-10T08:00:00 00000000000000AA 9.msg\r\n"
      "R 2026-12-16T12:00:00 00000000000000CC 11.msg\r\n"
      "S 2026-12-15T08:00:00 2026-12-16T08:00:00 smtp:587 AUTH 535 john\r\n"
      "S 2026-12-16T12:00:00 1970-01-01T00:00:00 smtp:587 TLS - john\r\n",
      dir.ReadFile(kDeliveryStateFile));
}

}  // namespace
