#include "platform/FileRemover.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

std::vector<std::string> Names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("m" + std::to_string(i) + ".eml");
  return names;
}

// Wait stands for "every removal handed over is done": the files are gone
// when it returns, and each failure is reported once, in the order handed over.
TEST(FileRemover, WaitReturnsWithEveryFileGoneAndTheFailuresInOrder) {
  NodeDir dir;
  const std::vector<std::string> names = Names(200);
  for (const std::string& name : names) dir.WriteFile(name, "text");
  FaultyFileApi files;
  files.Fail(FaultyFileApi::kRemove, "m17.eml", EACCES);
  files.Fail(FaultyFileApi::kRemove, "m150.eml", EIO);
  platform::FileRemover remover(files);
  for (const std::string& name : names) remover.Remove(name);
  remover.Remove("never-there.eml");

  const std::vector<platform::FileRemover::Failure> failures = remover.Wait();
  ASSERT_EQ(3u, failures.size());
  EXPECT_EQ("m17.eml", failures[0].Path);
  EXPECT_EQ(EACCES, failures[0].Error);
  EXPECT_EQ("m150.eml", failures[1].Path);
  EXPECT_EQ(EIO, failures[1].Error);
  EXPECT_EQ("never-there.eml", failures[2].Path);
  EXPECT_EQ(ENOENT, failures[2].Error);
  for (const std::string& name : names)
    EXPECT_EQ(name == "m17.eml" || name == "m150.eml", dir.Exists(name)) << name;

  // Reported once; a later round starts afresh.
  EXPECT_TRUE(remover.Wait().empty());
  remover.Remove("m17.eml");
  EXPECT_EQ(1u, remover.Wait().size());
}

TEST(FileRemover, EndsOnlyOnceEveryFileHandedOverIsGone) {
  NodeDir dir;
  const std::vector<std::string> names = Names(300);
  for (const std::string& name : names) dir.WriteFile(name, "text");
  {
    platform::FileRemover remover;
    for (const std::string& name : names) remover.Remove(name);
  }
  for (const std::string& name : names) EXPECT_FALSE(dir.Exists(name)) << name;
}

}  // namespace
