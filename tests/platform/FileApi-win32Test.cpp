// The Windows file layer: the exclusive open by share mode, the rename that
// never replaces, listings with hidden entries and UTF-8 names.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "platform/Utf16.h"
#include "support/NodeDir.h"

namespace {

using platform::OpenMode;

TEST(FileApiWin32, AnOpenFileIsNobodyElses) {
  NodeDir dir;
  dir.WriteFile("KESTRO.LCK", "");
  platform::FileApi& files = platform::RealFiles();
  int32_t error = 0;
  const int held = files.Open("KESTRO.LCK", OpenMode::Create, error);
  ASSERT_LE(0, held);
  // Any second opener, for any purpose, is refused while the file is held.
  for (OpenMode mode : {OpenMode::Read, OpenMode::Create, OpenMode::ReadWrite}) {
    EXPECT_EQ(-1, files.Open("KESTRO.LCK", mode, error));
    EXPECT_EQ(EWOULDBLOCK, error);
  }
  EXPECT_EQ("Resource temporarily unavailable", platform::ErrorText(EWOULDBLOCK));
  files.Close(held);
  const int again = files.Open("KESTRO.LCK", OpenMode::Create, error);
  EXPECT_LE(0, again);
  files.Close(again);
}

TEST(FileApiWin32, RenameNoReplaceKeepsATakenName) {
  NodeDir dir;
  dir.WriteFile("a.tmp", "new");
  dir.WriteFile("5.msg", "old");
  int32_t error = 0;
  EXPECT_FALSE(platform::RealFiles().RenameNoReplace("a.tmp", "5.msg", error));
  EXPECT_EQ(EEXIST, error);
  EXPECT_EQ("old", dir.ReadFile("5.msg"));
  EXPECT_TRUE(platform::RealFiles().RenameNoReplace("a.tmp", "6.msg", error));
  EXPECT_EQ("new", dir.ReadFile("6.msg"));
  // Rename replaces.
  EXPECT_TRUE(platform::RealFiles().Rename("6.msg", "5.msg", error));
  EXPECT_EQ("new", dir.ReadFile("5.msg"));
}

TEST(FileApiWin32, ListingsKeepHiddenAndReadOnlyEntriesAndUtf8Names) {
  NodeDir dir;
  const std::string russian = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.MSG";  // Привет
  dir.WriteFile("netmail/1.msg", "");
  dir.WriteFile("netmail/2.MSG", "");
  dir.WriteFile("netmail/note.txt", "");
  int32_t error = 0;
  const int handle = platform::RealFiles().Open("netmail\\" + russian, OpenMode::CreateNew, error);
  ASSERT_LE(0, handle) << error;
  platform::RealFiles().Close(handle);
  SetFileAttributesW(platform::ToUtf16("netmail\\1.msg").c_str(),
                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  SetFileAttributesW(platform::ToUtf16("netmail\\2.MSG").c_str(), FILE_ATTRIBUTE_READONLY);
  std::vector<std::string> names = platform::RealFiles().List("netmail", ".msg");
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"1.msg", "2.MSG", russian}), names);
  EXPECT_TRUE(platform::RealFiles().IsFile("netmail\\" + russian));
  EXPECT_FALSE(platform::RealFiles().IsFile("netmail"));
  SetFileAttributesW(platform::ToUtf16("netmail\\2.MSG").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FileApiWin32, PathsGetABackslashAndResolveToDrivePaths) {
  EXPECT_EQ("netmail\\", platform::WithTrailingSeparator("netmail"));
  EXPECT_EQ("netmail\\", platform::WithTrailingSeparator("netmail\\"));
  EXPECT_EQ("netmail/", platform::WithTrailingSeparator("netmail/"));
  NodeDir dir;
  dir.WriteFile("home/john/1.eml", "x");
  std::string resolved;
  int32_t error = 0;
  ASSERT_TRUE(platform::RealFiles().RealPath("home/john/../john/1.eml", resolved, error));
  EXPECT_EQ(':', resolved[1]) << resolved;
  EXPECT_EQ("\\home\\john\\1.eml", resolved.substr(resolved.size() - 16));
  EXPECT_FALSE(platform::RealFiles().RealPath("home/nobody", resolved, error));
  EXPECT_EQ(ENOENT, error);
}

}  // namespace
