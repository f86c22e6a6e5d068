// The mailbox scan: indexes read, emptied to their header, messages converted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/JoinedPath.h"
#include "support/NodeDir.h"

namespace {

class ScanMailboxesTest : public testing::Test {
 protected:
  ScanMailboxesTest() : clock({2026, 12, 15, 9, 0, 0, 2}), useClock(clock), useConsole(console) {
    SetUpGateway(dir);
  }

  TUser& AddUser(const std::string& name, const std::string& home) {
    auto user = std::make_unique<TUser>();
    user->Name = name;
    user->Address = std::to_string(100 + UserList.size());
    user->EMail = "user" + std::to_string(UserList.size()) + "@example.org";
    user->Home = home;
    ParseFidoAddress(GateAddressText, user->Fido);
    ParseFidoAddress(user->Address, user->Fido);
    UserList.push_back(std::move(user));
    return *UserList.back();
  }

  static std::string Mail(const std::string& subject) {
    return "From: sender@example.com\r\nSubject: " + subject + "\r\n\r\nText of " + subject +
           "\r\n";
  }

  std::vector<std::string> Subjects() const {
    std::vector<std::string> subjects;
    for (const std::string& name : NetmailNames("netmail")) {
      subjects.push_back(ReadNetmail(dir.Path() + "/netmail/" + name).Header.subject);
    }
    return subjects;
  }

  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  /// Messages "m0" ... in `home`, all listed in its index; their paths.
  std::vector<std::string> FillMailbox(const std::string& home, int count) const {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(home + "/" + std::to_string(i) + ".eml");
      dir.WriteFile(paths.back(), Mail("m" + std::to_string(i)));
    }
    dir.WriteFile(home + "/mailbox.idx", MailboxIndex(paths));
    return paths;
  }

  NodeDir dir;
  platform::FixedClock clock;
  platform::ScopedClock useClock;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
};

TEST_F(ScanMailboxesTest, ConvertsInIndexOrderAndEmptiesTheIndex) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/b.eml", Mail("second"));
  dir.WriteFile("home/john/a.eml", Mail("first"));
  const std::string index = MailboxIndex({"home/john/b.eml", "home/john/a.eml"});
  dir.WriteFile("home/john/mailbox.idx", index);

  ScanMailboxes();

  EXPECT_EQ((std::vector<std::string>{"second", "first"}), Subjects());
  std::string after = dir.ReadFile("home/john/mailbox.idx");
  ASSERT_EQ(12u, after.size());
  EXPECT_EQ(index.substr(0, 4), after.substr(0, 4));
  EXPECT_EQ(std::string(4, '\0'), after.substr(4, 4));
  EXPECT_EQ(index.substr(8, 4), after.substr(8, 4));
  EXPECT_FALSE(dir.Exists("home/john/a.eml"));
  EXPECT_FALSE(dir.Exists("home/john/b.eml"));
  EXPECT_NE(std::string::npos, Log().find("  2 new messages for John Smith, 100\r\n"));
  EXPECT_EQ(2, UserList[0]->MsgsIn);
}

TEST_F(ScanMailboxesTest, EmptyIndexIsLeftAloneAndNothingIsLogged) {
  AddUser("John Smith", "home/john");
  std::string index = MailboxIndex({"home/john/a.eml"}, 0);
  dir.WriteFile("home/john/a.eml", Mail("unlisted"));
  dir.WriteFile("home/john/mailbox.idx", index);
  ScanMailboxes();
  EXPECT_EQ(index, dir.ReadFile("home/john/mailbox.idx"));
  EXPECT_EQ("", Log());
  EXPECT_TRUE(dir.Exists("home/john/a.eml"));
  // A negative count and a file too short for its count say the same.
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({}, -3));
  dir.WriteFile("home/jane/mailbox.idx", "abc");
  AddUser("Jane", "home/jane");
  ScanMailboxes();
  EXPECT_EQ("", Log());
  EXPECT_EQ("abc", dir.ReadFile("home/jane/mailbox.idx"));
}

TEST_F(ScanMailboxesTest, PathFieldsAndRecordCounts) {
  AddUser("John Smith", "home/john");
  // 254 bytes of path without a closing zero: a deep relative path.
  std::string longPath = "home/john/";
  while (longPath.size() < 254 - 6) longPath += "d/";
  longPath.resize(254 - 6);
  if (longPath.back() != '/') longPath.back() = '/';
  while (longPath.size() < 254 - 6) longPath += "x";
  longPath += "m1.eml";
  ASSERT_EQ(254u, longPath.size());
  dir.WriteFile(longPath, Mail("long path"));
  dir.WriteFile("home/john/m2.eml", Mail("after the empty record"));
  // Count 5, but only three records in the file; the middle one is empty.
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({longPath, "", "home/john/m2.eml"}, 5));
  ScanMailboxes();
  EXPECT_EQ((std::vector<std::string>{"long path", "after the empty record"}), Subjects());
  EXPECT_EQ(12u, dir.ReadFile("home/john/mailbox.idx").size());
}

TEST_F(ScanMailboxesTest, HomeWithOrWithoutSeparatorAndMissingMessages) {
  AddUser("First", "home/one/");
  AddUser("Second", dir.Path() + "/home/two");
  dir.WriteFile("home/one/mailbox.idx", MailboxIndex({"home/one/gone.eml"}));
  dir.WriteFile("home/two/m.eml", Mail("two"));
  dir.WriteFile("home/two/mailbox.idx", MailboxIndex({"home/two/m.eml"}));
  ScanMailboxes();
  EXPECT_EQ(std::vector<std::string>{"two"}, Subjects());
  // The missing message is dropped from the index with a warning.
  EXPECT_EQ(12u, dir.ReadFile("home/one/mailbox.idx").size());
  EXPECT_NE(std::string::npos, Log().find("WARNING: Could not find message home/one/gone.eml"));
  EXPECT_EQ(1, console.Beeps);
}

TEST_F(ScanMailboxesTest, ConsoleShowsEveryUserNumber) {
  AddUser("One", "");
  AddUser("Two", "home/two");
  AddUser("Three", "home/missing");
  dir.WriteFile("home/two/m.eml", Mail("two"));
  dir.WriteFile("home/two/mailbox.idx", MailboxIndex({"home/two/m.eml"}));
  ScanMailboxes();
  EXPECT_EQ("\r1  \r2  \r1 new messages for Two, 101\n\r3  ", console.Text);
  // A second pass counts from 1 again.
  console.Text.clear();
  ScanMailboxes();
  EXPECT_EQ("\r1  \r2  \r3  ", console.Text);
}

TEST_F(ScanMailboxesTest, IndexHeldByAnotherProgramIsPassedOver) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/m.eml", Mail("held"));
  std::string index = MailboxIndex({"home/john/m.eml"});
  dir.WriteFile("home/john/mailbox.idx", index);
  {
    TDosStream holder("home/john/mailbox.idx", ModeReadWrite);
    ASSERT_EQ(0, holder.Error);
    ScanMailboxes();
  }
  EXPECT_EQ(index, dir.ReadFile("home/john/mailbox.idx"));
  EXPECT_TRUE(dir.Exists("home/john/m.eml"));
  EXPECT_EQ("", Log());
}

TEST_F(ScanMailboxesTest, IndexThatCannotBeEmptiedConvertsNothing) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/m.eml", Mail("kept"));
  std::string index = MailboxIndex({"home/john/m.eml"});
  dir.WriteFile("home/john/mailbox.idx", index);
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kWrite, "mailbox.idx", EIO);
  platform::ScopedFileApi use(files);
  ScanMailboxes();
  EXPECT_TRUE(dir.Exists("home/john/m.eml"));
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: Could not empty " + JoinedPath("home/john", "mailbox.idx") +
                       " (Input/output error)"));
}

// The paths taken from an index stay listed in KESTRO.PND next to it until their
// messages are converted: a run ending early is finished by the next one, and a
// message the converter had to keep is tried again.
TEST_F(ScanMailboxesTest, PendingListOfAnEarlierRunIsConvertedFirst) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/a.eml", Mail("left a"));
  dir.WriteFile("home/john/c.eml", Mail("new c"));
  // b.eml was converted (and so removed) just before that run ended.
  dir.WriteFile("home/john/KESTRO.PND",
                MailboxIndex({"home/john/a.eml", "home/john/b.eml", "home/john/c.eml"}));
  // The index lists c.eml again: the run ended before it was emptied.
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/c.eml"}));
  ScanMailboxes();
  EXPECT_EQ((std::vector<std::string>{"left a", "new c"}), Subjects());
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND"));
  EXPECT_EQ(std::string::npos, Log().find("Could not find"));
  EXPECT_NE(std::string::npos, Log().find("2 messages left by an earlier run for John Smith"));
}

// A list read only in part is never emptied or rewritten from that part: the
// entries after the failed read would be listed nowhere, their messages never
// converted. The next run finds both lists as they were.
TEST_F(ScanMailboxesTest, AListThatCannotBeReadWholeIsLeftAsItIs) {
  struct Case {
    std::string failing;
    std::vector<std::string> converted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mailbox.idx",
       {"left a"},
       "ERROR: Could not read " + JoinedPath("home/john", "mailbox.idx") +
           " (Input/output error); its messages are left for the next run"},
      {"KESTRO.PND",
       {},
       "ERROR: Could not read " + JoinedPath("home/john", "KESTRO.PND") +
           " (Input/output error); the mailbox of John Smith is left for the next run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    UserList.clear();
    std::filesystem::remove_all("netmail");
    std::filesystem::remove_all("home");
    dir.MakeDir("netmail");
    dir.WriteFile("KESTRO.LOG", "");
    AddUser("John Smith", "home/john");
    dir.WriteFile("home/john/a.eml", Mail("left a"));
    dir.WriteFile("home/john/b.eml", Mail("new b"));
    dir.WriteFile("home/john/c.eml", Mail("new c"));
    const std::string pending = MailboxIndex({"home/john/a.eml"});
    const std::string index = MailboxIndex({"home/john/b.eml", "home/john/c.eml"});
    dir.WriteFile("home/john/KESTRO.PND", pending);
    dir.WriteFile("home/john/mailbox.idx", index);
    {
      // The count is read; the records are not.
      FaultyFileApi files;
      files.Fail(FaultyFileApi::kRead, c.failing, EIO, 2);
      platform::ScopedFileApi use(files);
      ScanMailboxes();
    }
    EXPECT_EQ(c.converted, Subjects());
    EXPECT_NE(std::string::npos, Log().find(c.error + "\r\n")) << Log();
    EXPECT_EQ(index, dir.ReadFile("home/john/mailbox.idx"));
    EXPECT_TRUE(dir.Exists("home/john/b.eml"));
    EXPECT_TRUE(dir.Exists("home/john/c.eml"));

    ScanMailboxes();
    EXPECT_EQ((std::vector<std::string>{"left a", "new b", "new c"}), Subjects());
    EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND"));
  }
}

TEST_F(ScanMailboxesTest, KeptMessageIsTriedAgainOnTheNextRun) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/1.eml", Mail("first"));
  dir.WriteFile("home/john/2.eml", Mail("second"));
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/1.eml", "home/john/2.eml"}));
  {
    FaultyFileApi files;
    // No netmail can be made safe on this run: both messages are kept.
    files.Fail(FaultyFileApi::kSync, ".NM$", ENOSPC);
    platform::ScopedFileApi use(files);
    ScanMailboxes();
  }
  EXPECT_TRUE(Subjects().empty());
  EXPECT_TRUE(dir.Exists("home/john/1.eml"));
  EXPECT_TRUE(dir.Exists("home/john/2.eml"));
  EXPECT_TRUE(dir.Exists("home/john/KESTRO.PND"));
  ScanMailboxes();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), Subjects());
  EXPECT_FALSE(dir.Exists("home/john/1.eml"));
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND"));
}

// Netmails are made safe in batches; a message leaves the mailbox only once its
// own netmail is stored, whichever batch it was in.
TEST_F(ScanMailboxesTest, ManyMessagesAreStoredInBatchesAndOnlyStoredOnesLeave) {
  TUser& user = AddUser("John Smith", "home/john");
  const int count = static_cast<int>(2 * NetmailBatch::kCapacity + 22);
  const std::vector<std::string> paths = FillMailbox("home/john", count);
  {
    // The sixth netmail of every batch after the first cannot be made durable.
    FaultyFileApi files;
    files.Fail(FaultyFileApi::kSync, "KESTRO5.NM$", EIO, 1);
    platform::ScopedFileApi use(files);
    ScanMailboxes();
  }
  const size_t capacity = NetmailBatch::kCapacity;
  const std::vector<std::string> lost = {paths[capacity + 5], paths[2 * capacity + 5]};
  std::vector<std::string> subjects = Subjects();
  EXPECT_EQ(static_cast<size_t>(count - 2), subjects.size());
  std::sort(subjects.begin(), subjects.end());
  EXPECT_TRUE(std::adjacent_find(subjects.begin(), subjects.end()) == subjects.end());
  for (const std::string& path : paths) {
    const bool kept = std::find(lost.begin(), lost.end(), path) != lost.end();
    EXPECT_EQ(kept, dir.Exists(path)) << path;
  }
  EXPECT_EQ(count - 2, user.MsgsIn);
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: Could not write netmail file netmail/KESTRO5.NM$ (Input/output "
                       "error); message " +
                       lost[0] + " kept"));
  for (const auto& entry : std::filesystem::directory_iterator("netmail"))
    EXPECT_EQ(std::string::npos, entry.path().string().find(".NM$")) << "a temporary is left";

  // The next run converts exactly the two kept messages.
  ScanMailboxes();
  EXPECT_EQ(static_cast<size_t>(count), Subjects().size());
  for (const std::string& path : lost) EXPECT_FALSE(dir.Exists(path));
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND"));
  EXPECT_EQ(count, user.MsgsIn);
}

// Stored messages are removed while the next ones convert; one that cannot be
// removed is reported once, in whichever batch it was, and the pass ends with
// every other one gone. Its netmail is stored and counted: it is not converted
// again.
TEST_F(ScanMailboxesTest, AStoredMessageThatCannotBeRemovedIsReported) {
  TUser& user = AddUser("John Smith", "home/john");
  const int count = static_cast<int>(2 * NetmailBatch::kCapacity + 5);
  const std::vector<std::string> paths = FillMailbox("home/john", count);
  const std::vector<std::string> stuck = {paths[3], paths[count - 1]};
  {
    FaultyFileApi files;
    for (const std::string& path : stuck) files.Fail(FaultyFileApi::kRemove, path, EACCES);
    platform::ScopedFileApi use(files);
    ScanMailboxes();
  }
  EXPECT_EQ(static_cast<size_t>(count), Subjects().size());
  EXPECT_EQ(count, user.MsgsIn);
  for (const std::string& path : paths) {
    const bool left = std::find(stuck.begin(), stuck.end(), path) != stuck.end();
    EXPECT_EQ(left, dir.Exists(path)) << path;
  }
  const std::string log = Log();
  for (const std::string& path : stuck) {
    const std::string line = "WARNING: Could not delete POP message " + path + "\r\n";
    const size_t at = log.find(line);
    EXPECT_NE(std::string::npos, at) << path;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << path << " reported twice";
  }
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND"));
}

// The new names are durable only with their directory; if it cannot be synced
// the messages stay too (a duplicate later, never a loss).
TEST_F(ScanMailboxesTest, NetmailDirectoryThatCannotBeSyncedKeepsTheMessages) {
  TUser& user = AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/1.eml", Mail("first"));
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex({"home/john/1.eml"}));
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kSyncDirectory, "netmail", EIO);
  platform::ScopedFileApi use(files);
  ScanMailboxes();
  EXPECT_TRUE(dir.Exists("home/john/1.eml"));
  EXPECT_TRUE(dir.Exists("home/john/KESTRO.PND"));
  EXPECT_EQ(0, user.MsgsIn);
  EXPECT_NE(std::string::npos, Log().find("ERROR: Could not write the netmail directory netmail/ "
                                          "(Input/output error); the messages of its new "
                                          "netmails are kept"));
}

TEST_F(ScanMailboxesTest, PendingListThatCannotBeWrittenLeavesTheIndexAlone) {
  AddUser("John Smith", "home/john");
  dir.WriteFile("home/john/m.eml", Mail("kept"));
  const std::string index = MailboxIndex({"home/john/m.eml"});
  dir.WriteFile("home/john/mailbox.idx", index);
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kWrite, "KESTRO.PN$", ENOSPC);
  platform::ScopedFileApi use(files);
  ScanMailboxes();
  EXPECT_TRUE(NetmailNames("netmail").empty());
  EXPECT_EQ(index, dir.ReadFile("home/john/mailbox.idx"));
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PN$"));
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: Could not write " + JoinedPath("home/john", "KESTRO.PND")));
}

// Every user's pass has its own batch, and each run its own passes: the MSGID
// serials still never repeat, even with the clock standing still or set back.
TEST_F(ScanMailboxesTest, MsgIdsNeverRepeatAcrossUsersAndRuns) {
  for (const char* name : {"One", "Two", "Three"}) AddUser(name, std::string("home/") + name);
  auto deliver = [&](int round) {
    for (const auto& user : UserList) {
      std::vector<std::string> paths;
      for (int i = 0; i < 5; ++i) {
        paths.push_back(user->Home + "/" + std::to_string(round) + "-" + std::to_string(i));
        dir.WriteFile(paths.back(), Mail(paths.back()));
      }
      dir.WriteFile(user->Home + "/mailbox.idx", MailboxIndex(paths));
    }
  };
  deliver(0);
  ScanMailboxes();
  clock.Time.Day -= 1;
  deliver(1);
  ScanMailboxes();
  std::vector<uint32_t> serials;
  for (const std::string& name : NetmailNames("netmail")) {
    const std::string text = ReadNetmail(dir.Path() + "/netmail/" + name).Text;
    const std::string kludge = "\x01MSGID: 2:5020/1 ";
    const size_t at = text.find(kludge);
    ASSERT_NE(std::string::npos, at);
    serials.push_back(
        static_cast<uint32_t>(std::stoul(text.substr(at + kludge.size(), 8), nullptr, 16)));
  }
  ASSERT_EQ(30u, serials.size());
  EXPECT_GE(serials.front(), MsgIdSerial({2026, 12, 15, 9, 0, 0, 2}));
  for (size_t i = 1; i < serials.size(); ++i) EXPECT_GT(serials[i], serials[i - 1]) << i;
}

// An index may name any path. Only a file that really lies in the user's Home
// counts, whatever the path looks like.
TEST_F(ScanMailboxesTest, ListedFilesAreResolvedBeforeTheyAreTaken) {
  dir.WriteFile("home/john/a.eml", "a");
  dir.WriteFile("home/john/sub/b.eml", "b");
  dir.WriteFile("home/jane/x.eml", "x");
  dir.WriteFile("home/johnny/x.eml", "x");
  dir.WriteFile("KESTRO.INI", "[General]");
  std::filesystem::create_symlink("../../KESTRO.INI", "home/john/evil.eml");
  std::filesystem::create_symlink("sub/b.eml", "home/john/good.eml");
  std::filesystem::create_symlink("home/john", "box");
  const std::string root = dir.Path();
  struct Case {
    std::string home, path;
    MailboxPlace want;
  };
  const std::vector<Case> cases = {
      {"home/john", "home/john/a.eml", MailboxPlace::Inside},
      {"home/john/", "./home/john/sub/../sub/b.eml", MailboxPlace::Inside},
      {"home/john", root + "/home/john/a.eml", MailboxPlace::Inside},
      {root + "/home/john", "home/john/sub/b.eml", MailboxPlace::Inside},
      {"home/john", "home/john/good.eml", MailboxPlace::Inside},  // a link that stays inside
      {"box", "home/john/a.eml", MailboxPlace::Inside},           // Home itself a link
      {"home/john", "box/a.eml", MailboxPlace::Inside},
      {"home/john", "KESTRO.INI", MailboxPlace::Outside},
      {"home/john", "home/john/../../KESTRO.INI", MailboxPlace::Outside},
      {"home/john", "home/john/sub/../../jane/x.eml", MailboxPlace::Outside},
      {"home/john", "home/john/evil.eml", MailboxPlace::Outside},  // a link out of Home
      {"home/john", root + "/KESTRO.INI", MailboxPlace::Outside},
      {"home/john", "/etc/passwd", MailboxPlace::Outside},
      {"home/john", "home/johnny/x.eml", MailboxPlace::Outside},  // a name that only begins alike
      {"home/john", "home/john", MailboxPlace::Outside},          // the directory is no message
      {"home/john", "home/john/gone.eml", MailboxPlace::Missing},
      {"home/john", "home/nobody/gone.eml", MailboxPlace::Missing},
      {"home/john", "home/john/a.eml/x", MailboxPlace::Unresolved},
      {"nohome", "home/john/a.eml", MailboxPlace::Unresolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home + " / " + c.path);
    int32_t error = -1;
    EXPECT_EQ(c.want, PlaceInMailbox(c.home, c.path, error));
    EXPECT_EQ(c.want == MailboxPlace::Inside || c.want == MailboxPlace::Outside, error == 0);
  }
}

// Converting a file mails it to the user and deletes it: an entry outside the
// mailbox is refused with an error, its file untouched, and not kept pending.
TEST_F(ScanMailboxesTest, EntriesOutsideTheMailboxAreLeftAlone) {
  TUser& user = AddUser("John Smith", "home/john");
  const std::string ini = "[General]\r\nAddress=2:5020/1\r\n";
  dir.WriteFile("KESTRO.INI", ini);
  dir.WriteFile("home/jane/mail.eml", Mail("jane's"));
  dir.WriteFile("home/john/ok.eml", Mail("john's"));
  std::filesystem::create_symlink("../../KESTRO.INI", "home/john/link.eml");
  const std::vector<std::string> refused = {"KESTRO.INI", "home/john/../jane/mail.eml",
                                            dir.Path() + "/KESTRO.INI", "home/john/link.eml"};
  std::vector<std::string> listed = refused;
  listed.push_back("home/john/ok.eml");
  dir.WriteFile("home/john/mailbox.idx", MailboxIndex(listed));
  // A pending list is read from the mailbox too, and checked the same way.
  dir.WriteFile("home/john/KESTRO.PND", MailboxIndex({"home/jane/mail.eml"}));

  ScanMailboxes();

  EXPECT_EQ(std::vector<std::string>{"john's"}, Subjects());
  EXPECT_EQ(1, user.MsgsIn);
  EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI"));
  EXPECT_EQ(Mail("jane's"), dir.ReadFile("home/jane/mail.eml"));
  EXPECT_TRUE(std::filesystem::is_symlink("home/john/link.eml"));
  EXPECT_FALSE(dir.Exists("home/john/KESTRO.PND")) << "refused entries are not kept";
  for (const std::string& path : refused) {
    EXPECT_NE(std::string::npos, Log().find("ERROR: Mailbox entry " + path +
                                            " lies outside the mailbox home/john of John Smith, "
                                            "the file is left alone\r\n"))
        << path;
  }
  EXPECT_NE(std::string::npos,
            Log().find("ERROR: Mailbox entry home/jane/mail.eml lies outside the mailbox"));
  EXPECT_EQ(0, console.Beeps);

  // The next pass finds nothing left to do.
  dir.WriteFile("KESTRO.LOG", "");
  ScanMailboxes();
  EXPECT_EQ("", Log());
  EXPECT_EQ(ini, dir.ReadFile("KESTRO.INI"));
}

}  // namespace
