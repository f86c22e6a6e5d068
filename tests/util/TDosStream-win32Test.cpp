// The file functions of the gateway in a file that includes <windows.h> too:
// none of their names may be taken over by one of Windows' macros.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "support/NodeDir.h"
#include "util/TDosStream.h"

namespace {

TEST(TDosStreamWin32, RemoveFileStandsBesideWindowsDeleteFile) {
  NodeDir dir;
  dir.WriteFile("ours", "x");
  dir.WriteFile("theirs", "x");
  EXPECT_TRUE(RemoveFile("ours"));
  EXPECT_TRUE(DeleteFile(TEXT("theirs")));  // Windows' own, through its macro
  EXPECT_FALSE(FileExists("ours"));
  EXPECT_FALSE(FileExists("theirs"));
  // The gateway's function still reports in errno values, not Windows' codes.
  int32_t error = 0;
  EXPECT_FALSE(RemoveFile("theirs", &error));
  EXPECT_EQ(ENOENT, error);
}

}  // namespace
