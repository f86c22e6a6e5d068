// The install rules and the Debian package, as a sysop receives them.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

namespace fs = std::filesystem;

// The prefix lies inside the test's own directory, so the install is judged on its own files and
// leaves the system's alone. ASSERT on the exit code ends the test early: without an install the
// checks below would only add noise.
TEST(Install, PutsProgramManualPagesAndExamplesUnderThePrefix) {
  NodeDir dir;
  RunResult install = RunShell(dir.Path(), std::string("cmake --install ") + KESTRO_BUILD_DIR +
                                               " --prefix " + dir.Path() + "/prefix");
  ASSERT_EQ(0, install.ExitCode) << install.Output;
  for (const char* file :
       {"bin/kestro", "share/man/man1/kestro.1", "share/man/man5/kestro.ini.5",
        "share/doc/kestro/KESTRO.INI", "share/doc/kestro/README.md",
        "share/doc/kestro/examples/crontab", "share/doc/kestro/examples/kestro.timer"}) {
    EXPECT_TRUE(fs::exists(dir.Path() + "/prefix/" + file)) << file;
  }
  // Running the copy under the prefix shows that it starts from there. The argument x is expected
  // to bring up the usage text; the exit code is not checked.
  RunResult version = RunShell(dir.Path(), "prefix/bin/kestro x");
  EXPECT_NE(std::string::npos, version.Output.find("Usage: Kestro [POP|/?")) << version.Output;
}

TEST(Install, ManualPagesRenderWithoutWarnings) {
  NodeDir dir;
  for (const char* page : {"kestro.1", "kestro.ini.5"}) {
    std::string path = std::string(KESTRO_SOURCE_DIR) + "/doc/" + page;
    RunResult lint = RunShell(dir.Path(), "mandoc -T lint -W warning " + path);
    EXPECT_EQ(0, lint.ExitCode) << page << ":\n" << lint.Output;
    EXPECT_EQ("", lint.Output) << page;
    // The rendered page goes to /dev/null because Output has to be empty for the check to pass.
    RunResult render = RunShell(dir.Path(), "groff -ww -mandoc -Tutf8 " + path + " >/dev/null");
    EXPECT_EQ("", render.Output) << page;
  }
}

TEST(Install, DebianPackageHoldsTheInstalledFiles) {
  NodeDir dir;
  // cpack reads its configuration from the build directory, hence the cd; -B puts the package into
  // the test's directory.
  RunResult pack = RunShell(dir.Path(), std::string("cd ") + KESTRO_BUILD_DIR +
                                            " && cpack -G DEB -B " + dir.Path() + "/pkg");
  ASSERT_EQ(0, pack.ExitCode) << pack.Output;
  RunResult list = RunShell(dir.Path(), "dpkg-deb -c pkg/kestro_*.deb");
  ASSERT_EQ(0, list.ExitCode) << list.Output;
  // Paths begin with ./ as dpkg-deb lists them. The search is for a substring, so a compressed
  // kestro.1.gz matches too.
  for (const char* file :
       {"./usr/bin/kestro", "./usr/share/man/man1/kestro.1", "./usr/share/man/man5/kestro.ini.5",
        "./usr/share/doc/kestro/KESTRO.INI"}) {
    EXPECT_NE(std::string::npos, list.Output.find(file)) << file << "\n" << list.Output;
  }
  RunResult info = RunShell(dir.Path(), "dpkg-deb -f pkg/kestro_*.deb Package Version Depends");
  EXPECT_NE(std::string::npos, info.Output.find("Package: kestro")) << info.Output;
  EXPECT_NE(std::string::npos, info.Output.find("libc6")) << info.Output;
}

}  // namespace
