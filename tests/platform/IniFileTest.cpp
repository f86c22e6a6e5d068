#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Platform.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"

namespace {

using platform::IniFile;

struct ReadCase {
  std::string name;
  std::string file;
  std::string section;
  std::string key;
  std::string want;
};

TEST(IniFileRead, FollowsTheProfileRules) {
  const std::string longValue(2000, 'v');
  const std::vector<ReadCase> cases = {
      {"plain", "[General]\r\nSMTP=mail\r\n", "General", "SMTP", "mail"},
      {"section case", "[GENERAL]\r\nSMTP=mail\r\n", "general", "SMTP", "mail"},
      {"key case", "[General]\r\nsmtp=mail\r\n", "General", "SMTP", "mail"},
      {"blanks around", "  [ General ]  \r\n  SMTP  =  mail host \t\r\n", "General", "SMTP",
       "mail host"},
      {"key with blank", "[User 1]\r\nPOP Password = secret\r\n", "User 1", "pop password",
       "secret"},
      {"missing key", "[General]\r\nSMTP=mail\r\n", "General", "Help", "(default)"},
      {"missing section", "[General]\r\nSMTP=mail\r\n", "User 1", "Name", "(default)"},
      {"key of another section", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n", "B", "x", "(default)"},
      {"empty value", "[General]\r\nHelp=\r\n", "General", "Help", ""},
      {"first duplicate section wins", "[G]\r\nk=first\r\n[g]\r\nk=second\r\n", "G", "k", "first"},
      {"key only in duplicate section", "[G]\r\na=1\r\n[G]\r\nk=2\r\n", "G", "k", "(default)"},
      {"first duplicate key wins", "[G]\r\nk=1\r\nk=2\r\n", "G", "k", "1"},
      {"LF line ends", "[G]\nk=v\n", "G", "k", "v"},
      {"CR line ends", "[G]\rk=v\r", "G", "k", "v"},
      {"no final line end", "[G]\r\nk=v", "G", "k", "v"},
      {"equals in value", "[G]\r\nk=a=b\r\n", "G", "k", "a=b"},
      {"comment line", "[G]\r\n;k=old\r\nk=new\r\n", "G", "k", "new"},
      {"NUL ends the value", std::string("[G]\r\nk=ab\0cd\r\n", 14), "G", "k", "ab"},
      {"DOS end-of-file byte", "[G]\r\nk=v\r\n\x1A", "G", "k", "v"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[G]\r\nk=v\r\n", "G", "k", "v"},
      {"8-bit value kept", "[G]\r\nk=\xC0\xFF\r\n", "G", "k", "\xC0\xFF"},
      {"long value cut to 1023", "[G]\r\nk=" + longValue + "\r\n", "G", "k",
       std::string(1023, 'v')},
      {"junk before sections", "\x01\x02garbage\xFF=\r\n[G]\r\nk=v\r\n", "G", "k", "v"},
      {"line without equals", "[G]\r\nnonsense\r\nk=v\r\n", "G", "k", "v"},
      {"header with trailing text", "[G] trailing\r\nk=v\r\n", "G", "k", "v"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir dir;
    dir.WriteFile("KESTRO.INI", c.file);
    IniFile ini("KESTRO.INI");
    EXPECT_EQ(c.want, ini.ReadString(c.section, c.key, "(default)"));
  }
}

TEST(IniFileRead, MissingOrUnreadableFileReadsAsEmpty) {
  NodeDir dir;
  EXPECT_EQ("d", IniFile("KESTRO.INI").ReadString("General", "Address", "d"));
  dir.MakeDir("KESTRO.INI");  // a directory where the file belongs
  EXPECT_EQ("d", IniFile("KESTRO.INI").ReadString("General", "Address", "d"));
}

TEST(IniFileRead, SurvivesBinaryJunkAndHugeLines) {
  NodeDir dir;
  std::string junk;
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    junk += static_cast<char>(state >> 24);
  }
  const std::string hugeLine(3 * 1024 * 1024, 'x');
  dir.WriteFile("KESTRO.INI", junk + "\r\n[G]\r\n" + hugeLine + "\r\nk=" + hugeLine + "\r\n");
  IniFile ini("KESTRO.INI");
  EXPECT_EQ(std::string(1023, 'x'), ini.ReadString("G", "k", ""));
  EXPECT_EQ("", ini.ReadString("General", "Address", ""));
}

TEST(IniFileRead, ListsSectionsAndKeysAsTheReadersSeeThem) {
  NodeDir dir;
  dir.WriteFile("list.ini",
                "; a comment\r\n[General]\r\nAddress=1\r\n  SMTP Sever = x\r\nno key here\r\n"
                "address=2\r\n# comment=yes\r\n[Usr 2]\r\nName=a\r\n[GENERAL]\r\nUsers=9\r\n"
                "[]\r\n");
  const platform::IniFile ini(dir.Path() + "/list.ini");
  EXPECT_EQ((std::vector<std::string>{"General", "Usr 2", ""}), ini.SectionNames());
  // The second Address and the keys of the second [GENERAL] are never read.
  EXPECT_EQ((std::vector<std::string>{"Address", "SMTP Sever"}), ini.KeyNames("general"));
  EXPECT_TRUE(ini.KeyNames("User 1").empty());
}

TEST(IniFileInteger, ParsesDecimalAndHexadecimal) {
  struct Case {
    std::string text;
    bool ok;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+7", true, 7},
      {"007", true, 7},
      {"$10", true, 16},
      {"$ff", true, 255},
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"$FFFFFFFF", true, -1},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"$123456789", false, 0},
      {"", false, 0},
      {"12abc", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"-", false, 0},
      {"1 2", false, 0},
      {"0x1g", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    int32_t value = 0;
    EXPECT_EQ(c.ok, IniFile::ParseInteger(c.text, value));
    if (c.ok) {
      EXPECT_EQ(c.want, value);
    }
  }
}

TEST(IniFileInteger, MalformedOrMissingGivesTheDefault) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", "[U]\r\nhex=0x10\r\nbad=12abc\r\nblank=  33  \r\n");
  IniFile ini("KESTRO.INI");
  EXPECT_EQ(16, ini.ReadInteger("U", "hex", 0));
  EXPECT_EQ(0, ini.ReadInteger("U", "bad", 0));
  EXPECT_EQ(33, ini.ReadInteger("U", "blank", 0));
  EXPECT_EQ(-5, ini.ReadInteger("U", "missing", -5));
}

struct WriteCase {
  std::string name;
  std::string before;
  std::string section;
  std::string key;
  int32_t value;
  std::string after;
};

TEST(IniFileWrite, ChangesOnlyTheKeyAndKeepsEveryOtherByte) {
  const std::vector<WriteCase> cases = {
      {"replace value", "; c\r\n[U]\r\na=1\r\nb=2\r\n", "U", "a", 5,
       "; c\r\n[U]\r\na=5\r\nb=2\r\n"},
      {"key case kept", "[U]\r\nBytes In=1\r\n", "u", "bytes in", 9, "[U]\r\nBytes In=9\r\n"},
      {"spacing kept", "[U]\r\nk = 1  \r\n", "U", "k", 22, "[U]\r\nk = 22\r\n"},
      {"LF file stays LF", "[U]\na=1\n\n[V]\nb=2\n", "U", "a", 3, "[U]\na=3\n\n[V]\nb=2\n"},
      {"mixed line ends kept", "[U]\r\na=1\nb=2\rc=3", "U", "b", 7, "[U]\r\na=1\nb=7\rc=3"},
      {"new key after last key", "[U]\r\na=1\r\n\r\n[V]\r\n", "U", "z", 4,
       "[U]\r\na=1\r\nz=4\r\n\r\n[V]\r\n"},
      {"new key at end without line end", "[U]\r\na=1", "U", "z", 4, "[U]\r\na=1\r\nz=4\r\n"},
      {"new section", "[U]\r\na=1", "User 2", "k", -3, "[U]\r\na=1\r\n[User 2]\r\nk=-3\r\n"},
      {"new section in LF file", "[U]\na=1\n", "V", "k", 1, "[U]\na=1\n[V]\nk=1\n"},
      {"first duplicate section", "[U]\r\na=1\r\n[U]\r\na=2\r\n", "U", "a", 9,
       "[U]\r\na=9\r\n[U]\r\na=2\r\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[U]\r\na=1\r\n", "U", "a", 2,
       "\xEF\xBB\xBF[U]\r\na=2\r\n"},
      {"junk kept", std::string("\x01\xFF\0junk\r\n[U]\r\na=1\r\n", 19), "U", "a", 2,
       std::string("\x01\xFF\0junk\r\n[U]\r\na=2\r\n", 19)},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir dir;
    dir.WriteFile("KESTRO.INI", c.before);
    IniFile ini("KESTRO.INI");
    ini.WriteInteger(c.section, c.key, c.value);
    ini.UpdateFile();
    EXPECT_EQ(c.after, dir.ReadFile("KESTRO.INI"));
    EXPECT_EQ(c.value, IniFile("KESTRO.INI").ReadInteger(c.section, c.key, 12345));
  }
}

TEST(IniFileWrite, SameValuesLeaveTheFileUntouched) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", "[U]\r\na = 1\r\n");
  struct stat before {};
  ASSERT_EQ(0, stat("KESTRO.INI", &before));
  IniFile ini("KESTRO.INI");
  ini.WriteInteger("U", "a", 1);
  ini.UpdateFile();
  struct stat after {};
  ASSERT_EQ(0, stat("KESTRO.INI", &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
  EXPECT_EQ("[U]\r\na = 1\r\n", dir.ReadFile("KESTRO.INI"));
}

TEST(IniFileWrite, FailureLeavesTheFileAsItWasAndNoTemporary) {
  const std::vector<std::pair<FaultyFileApi::Operation, int>> faults = {
      {FaultyFileApi::kOpen, EACCES},
      {FaultyFileApi::kWrite, ENOSPC},
      {FaultyFileApi::kSync, EIO},
      {FaultyFileApi::kRename, EXDEV},
  };
  for (const auto& [operation, code] : faults) {
    SCOPED_TRACE("operation " + std::to_string(operation));
    NodeDir dir;
    dir.WriteFile("KESTRO.INI", "[U]\r\na=1\r\n");
    FaultyFileApi disk;
    disk.Fail(operation, "KESTRO.INI.new", code);
    platform::ScopedFileApi use(disk);
    IniFile ini("KESTRO.INI");
    ini.WriteInteger("U", "a", 2);
    try {
      ini.UpdateFile();
      ADD_FAILURE() << "no failure reported";
    } catch (const platform::Failure& failure) {
      EXPECT_STREQ("Unable to write to KESTRO.INI", failure.what());
    }
    EXPECT_EQ("[U]\r\na=1\r\n", dir.ReadFile("KESTRO.INI"));
    EXPECT_FALSE(dir.Exists("KESTRO.INI.new"));
  }
}

TEST(IniFileWrite, KeepsPermissionsAndSymbolicLinks) {
  NodeDir dir;
  dir.WriteFile("real.ini", "[U]\r\na=1\r\n");
  ASSERT_EQ(0, chmod("real.ini", 0600));
  ASSERT_EQ(0, symlink("real.ini", "KESTRO.INI"));
  IniFile ini("KESTRO.INI");
  ini.WriteInteger("U", "a", 2);
  ini.UpdateFile();
  struct stat link {};
  ASSERT_EQ(0, lstat("KESTRO.INI", &link));
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced by a file";
  struct stat real {};
  ASSERT_EQ(0, stat("real.ini", &real));
  EXPECT_EQ(0600u, real.st_mode & 07777u) << "the passwords became readable";
  EXPECT_EQ("[U]\r\na=2\r\n", dir.ReadFile("real.ini"));
}

}  // namespace
