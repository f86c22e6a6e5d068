// KESTRO.UID as a store of its own: accounts are whatever keys the caller
// makes, older forms of a key are read and rewritten, and a record is held
// only within the bounds asked.
#include "fetch/FetchedIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Console.h"
#include "support/NodeDir.h"

namespace {

// Keys as "name@host"; an older form added ":port".
std::string KeyOf(const std::string& stored) {
  // Without a colon, find gives npos and substr returns the whole key, so a key already in the
  // newer form maps to itself.
  return stored.substr(0, stored.find(':'));
}

std::vector<std::string> Ids(const FetchedRecord& record) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < record.Ids.Size(); ++i) ids.emplace_back(record.Ids[i]);
  return ids;
}

// The console is declared before the guard that refers to it, so it is built first and outlives
// it.
class FetchedIdsTest : public testing::Test {
 protected:
  FetchedIdsTest() : useConsole(console) {}
  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
};

TEST_F(FetchedIdsTest, RecordsUnderOlderKeysAreReadAndRewritten) {
  dir.WriteFile("KESTRO.UID",
                "b alice@host:110\r\na alice@host\r\nz bob@host:110\r\nc alice@other\r\n");
  FetchedRecord record;
  // The function is applied to the stored keys, so alice@host:110 and alice@host both match and
  // their ids come back in file order. One old-form line among them is enough to set Rekeyed.
  ASSERT_EQ(FetchedLoad::Loaded, LoadFetchedIds("alice@host", KeyOf, 10, 100, record));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Ids(record));
  EXPECT_TRUE(record.Known);
  EXPECT_TRUE(record.Rekeyed);
  EXPECT_TRUE(record.Ids.Contains("a"));
  EXPECT_FALSE(record.Ids.Contains("c"));

  int32_t error = 0;
  ASSERT_TRUE(SaveFetchedIds("alice@host", KeyOf, {"a", "d"}, error));
  // Lines of other accounts come first and keep their bytes, even bob's older key. The saved
  // account follows, opened by a line with no id, then its new ids; b is gone because it was not
  // passed in.
  EXPECT_EQ("z bob@host:110\r\nc alice@other\r\n alice@host\r\na alice@host\r\nd alice@host\r\n",
            dir.ReadFile("KESTRO.UID"));
  ASSERT_EQ(FetchedLoad::Loaded, LoadFetchedIds("alice@host", KeyOf, 10, 100, record));
  EXPECT_FALSE(record.Rekeyed);
}

TEST_F(FetchedIdsTest, AnEmptyRecordIsKnownAndNoRecordIsNot) {
  FetchedRecord record;
  // With no file written yet the load still succeeds, so callers must look at Known to tell a
  // first visit from an account with nothing fetched.
  ASSERT_EQ(FetchedLoad::Loaded, LoadFetchedIds("alice@host", nullptr, 10, 100, record));
  EXPECT_FALSE(record.Known);
  int32_t error = 0;
  ASSERT_TRUE(SaveFetchedIds("alice@host", nullptr, {}, error));
  ASSERT_EQ(FetchedLoad::Loaded, LoadFetchedIds("alice@host", nullptr, 10, 100, record));
  EXPECT_TRUE(record.Known);
  EXPECT_EQ(0u, record.Ids.Size());
}

TEST_F(FetchedIdsTest, ARecordBeyondTheBoundsIsNotHeld) {
  dir.WriteFile("KESTRO.UID", "aaaa x\r\nbbbb x\r\ncccc x\r\nlong-id-of-another y\r\n");
  struct Case {
    size_t maxIds;
    size_t maxBytes;
    FetchedLoad want;
  };
  // Both bounds are inclusive and count the asked account alone: three ids of four bytes fit
  // exactly in 3 and 12, while one id or one byte less is refused. The long id of y adds nothing.
  for (const Case& c : {Case{3, 12, FetchedLoad::Loaded}, Case{2, 100, FetchedLoad::TooLarge},
                        Case{3, 11, FetchedLoad::TooLarge}}) {
    FetchedRecord record;
    EXPECT_EQ(c.want, LoadFetchedIds("x", nullptr, c.maxIds, c.maxBytes, record));
    EXPECT_EQ(c.want == FetchedLoad::Loaded ? 3u : 0u, record.Ids.Size());
  }
}

TEST(IdListTest, FindsAndTellsDuplicates) {
  IdList list;
  for (const char* id : {"b", "a", "c"}) list.Add(id);
  list.Sort();
  EXPECT_TRUE(list.Contains("a") && list.Contains("b") && list.Contains("c"));
  EXPECT_FALSE(list.Contains("d") || list.Contains(""));
  EXPECT_FALSE(list.HasDuplicates());
  list.Add("a");
  list.Sort();
  EXPECT_TRUE(list.HasDuplicates());
  // Sorting leaves the indexed order as added, b a c a, so index 0 is still b. The repeated a
  // counts again in Bytes.
  EXPECT_EQ("b", list[0]);
  EXPECT_EQ(4u, list.Bytes());
}

}  // namespace
