/*
 * Exercises character translation: byte-pair files become tables with an Inbound and an Outbound
 * map, which then translate strings, files and mail header text. Tables go into the global
 * XltList, and LoadTables also points the users already in UserList at them, so users must be
 * added before it runs. The first tests check building and lookup; the WithTable fixture then
 * installs one small table and runs the translation and encoding functions through it. Expected
 * maps are written as the identity map plus a few changed bytes, so a stray change to another byte
 * shows up too.
 */
#include "config/Xlt.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "config/Config.h"
#include "platform/Console.h"
#include "platform/IniFile.h"
#include "platform/Platform.h"
#include "support/FaultyFileApi.h"
#include "support/NodeDir.h"
#include "util/TDosStream.h"

namespace {

// The counter is an int because an unsigned char would wrap before reaching 256 and the loop would
// not end.
std::string Identity() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// What a table does to every byte, as two 256-byte strings.
std::string InboundOf(const TXLT& table) {
  return TranslateIn(table, Identity());
}
std::string OutboundOf(const TXLT& table) {
  return TranslateOut(table, Identity());
}

// Takes the map by value, so the caller's string is untouched, and overwrites in list order.
// {0xE0, 0x80} sets map[0xE0] to 0x80; `from` must be a valid index, 0 to 255 for a full map.
std::string WithBytes(std::string map, std::initializer_list<std::pair<int, int>> changes) {
  for (const auto& [from, to] : changes) map[from] = static_cast<char>(to);
  return map;
}

TEST(CreateTable, PairsSetBothMaps) {
  struct Case {
    std::string name;
    std::string file;
    std::string inbound;
    std::string outbound;
  };
  std::string longFile;
  // The braces pick the initializer-list constructor, giving exactly two characters even when the
  // first is NUL. Were pairs 256 to 299 read as well, the last x would be 43 and Outbound['A']
  // would be 0x2B instead of 0xFF.
  for (int k = 0; k < 300; ++k) longFile += std::string{char(k % 256), char(0x41)};
  // In a pair (a, b), Inbound[a] becomes b and Outbound[b] becomes a. The two maps need not stay
  // inverse: after E0 80 E0 81, Inbound[0xE0] is 0x81, yet both 0x80 and 0x81 go out as 0xE0.
  const std::vector<Case> cases = {
      {"two pairs", "\xE0\x80\xE1\x81", WithBytes(Identity(), {{0xE0, 0x80}, {0xE1, 0x81}}),
       WithBytes(Identity(), {{0x80, 0xE0}, {0x81, 0xE1}})},
      {"odd last byte ignored", "\xE0\x80\xE1\x81\x05",
       WithBytes(Identity(), {{0xE0, 0x80}, {0xE1, 0x81}}),
       WithBytes(Identity(), {{0x80, 0xE0}, {0x81, 0xE1}})},
      {"empty file", "", Identity(), Identity()},
      {"one byte", "\x41", Identity(), Identity()},
      {"later pair wins", "\xE0\x80\xE0\x81", WithBytes(Identity(), {{0xE0, 0x81}}),
       WithBytes(Identity(), {{0x80, 0xE0}, {0x81, 0xE0}})},
      // 300 pairs (x, 'A'): only the first 256 count, so x runs over 0..255 once and
      // every Inbound byte becomes 'A'; Outbound['A'] is the last x, 255.
      {"only 512 bytes count", longFile, std::string(256, 'A'),
       WithBytes(Identity(), {{0x41, 0xFF}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDir dir;
    dir.WriteFile("table.xlt", c.file);
    CreateTable("koi8", "koi8-r", "table.xlt");
    // Holds only if the list is empty when each pass begins; the NodeDir is created anew for each
    // case.
    ASSERT_EQ(1u, XltList.size());
    EXPECT_EQ(c.inbound, InboundOf(*XltList[0]));
    EXPECT_EQ(c.outbound, OutboundOf(*XltList[0]));
    EXPECT_EQ("koi8", XltList[0]->Name);
    EXPECT_EQ("koi8-r", XltList[0]->Charset);
  }
}

// Table name and charset are cut, but the text searched for is not, so a 60-character name misses
// its own table. The capital 'N' shows that lookup ignores case.
TEST(CreateTable, NamesAreCutTo50) {
  NodeDir dir;
  dir.WriteFile("t", "");
  CreateTable(std::string(60, 'n'), std::string(70, 'c'), "t");
  EXPECT_EQ(std::string(50, 'n'), XltList[0]->Name);
  EXPECT_EQ(std::string(50, 'c'), XltList[0]->Charset);
  EXPECT_EQ(nullptr, FindTable(std::string(60, 'n'), false)) << "the whole text is compared";
  EXPECT_EQ(XltList[0].get(), FindTable(std::string(50, 'N'), false));
}

TEST(CreateTable, UnopenableFileIsAFailure) {
  NodeDir dir;
  dir.MakeDir("adir");
  for (const char* path : {"missing.xlt", "adir"}) {
    SCOPED_TRACE(path);
    try {
      CreateTable("t", "c", path);
      // Reached when CreateTable returns normally; without it a missing exception would go
      // unnoticed here.
      ADD_FAILURE() << "no failure";
    } catch (const platform::Failure& failure) {
      EXPECT_EQ(std::string("Cannot open file ") + path, failure.what());
    }
  }
  EXPECT_TRUE(XltList.empty());
}

// Unlike a file that cannot be opened, a failed read throws nothing: the call returns and no table
// is added.
TEST(CreateTable, ShortReadLeavesTheTableOut) {
  NodeDir dir;
  dir.WriteFile("t", "\xE0\x80");
  FaultyFileApi disk;
  disk.Fail(FaultyFileApi::kRead, "t", EIO);
  platform::ScopedFileApi use(disk);
  CreateTable("t", "c", "t");
  EXPECT_TRUE(XltList.empty());
}

// Count=5 bounds the entries looked at. Entries 2 and 4 lack a field and 5 is absent, yet 3 is
// still loaded, so a gap does not end the scan. Entry 6 names a file that does not exist, so
// reading past the count would raise a failure.
TEST(LoadTables, SkipsIncompleteEntriesAndResolvesUsers) {
  NodeDir dir;
  dir.WriteFile("a.xlt", "\xE0\x80");
  dir.WriteFile("b.xlt", "\xE1\x81");
  dir.WriteFile("KESTRO.INI",
                "[XLT]\r\nCount=5\r\n"
                "Table 1=KOI\r\nCharset 1=koi8-r\r\nXLat 1=a.xlt\r\n"
                "Table 2=NoCharset\r\nXLat 2=a.xlt\r\n"
                "Table 3=koi\r\nCharset 3=other\r\nXLat 3=b.xlt\r\n"
                "Table 4=NoPath\r\nCharset 4=x\r\n"
                "Table 6=beyond count\r\nCharset 6=x\r\nXLat 6=missing.xlt\r\n");
  for (const char* xlat : {"koi", "KoI", "", "unknown"}) {
    auto user = std::make_unique<TUser>();
    user->Xlat = xlat;
    UserList.push_back(std::move(user));
  }
  platform::IniFile ini("KESTRO.INI");
  LoadTables(ini);
  ASSERT_EQ(2u, XltList.size());
  EXPECT_EQ("KOI", XltList[0]->Name);
  EXPECT_EQ("koi", XltList[1]->Name);
  EXPECT_EQ(XltList[0].get(), UserList[0]->Table) << "names differing in case: the first wins";
  EXPECT_EQ(XltList[0].get(), UserList[1]->Table);
  EXPECT_EQ(nullptr, UserList[2]->Table);
  EXPECT_EQ(nullptr, UserList[3]->Table);
  // The second argument chooses the field compared: true for the charset, false for the name.
  // "koi8" finds nothing because a prefix is no match, and "koi8-r" finds nothing because it is a
  // charset, not a name.
  EXPECT_EQ(XltList[1].get(), FindTable("OTHER", true));
  EXPECT_EQ(nullptr, FindTable("koi8", true));
  EXPECT_EQ(nullptr, FindTable("koi8-r", false));
}

TEST(LoadTables, NoEntriesNoList) {
  NodeDir dir;
  dir.WriteFile("KESTRO.INI", "[XLT]\r\nCount=-4\r\n");
  platform::IniFile ini("KESTRO.INI");
  LoadTables(ini);
  EXPECT_TRUE(XltList.empty());
  EXPECT_EQ(nullptr, FindTable("", false));
  EXPECT_EQ(nullptr, FindTable("anything", true));
}

// The table belongs to XltList; user.Table merely points at it, so the list must keep it while a
// test uses `user`.
class WithTable : public testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("t.xlt", "\xE0\x80\xE1\x81\x3D\x3D");
    CreateTable("KOI", "koi8-r", "t.xlt");
    user.Table = XltList[0].get();
  }
  NodeDir dir;
  TUser user;
};

TEST_F(WithTable, TranslateStrings) {
  const TXLT& table = *user.Table;
  EXPECT_EQ("\x80\x81z", TranslateIn(table, "\xE0\xE1z"));
  EXPECT_EQ("\xE0\xE1z", TranslateOut(table, "\x80\x81z"));
  EXPECT_EQ("", TranslateIn(table, ""));
  // The explicit length keeps the leading NUL, which would otherwise end the literal; translation
  // must not stop at it.
  EXPECT_EQ(std::string("\0\x80", 2), TranslateIn(table, std::string("\0\xE0", 2)));
}

TEST_F(WithTable, TranslateFileBothWaysKeepsTheLength) {
  std::string text;
  // The pattern repeats every 3 bytes, which divides no power-of-two block size, so a block lost
  // or repeated would shift it and fail the final comparison. The text holds no 0x80, which would
  // come back as 0xE0 and spoil the round trip.
  for (int i = 0; i < 200000; ++i) text += (i % 3 == 0) ? '\xE0' : 'a';
  dir.WriteFile("KESTRO.$$$", text);
  ASSERT_TRUE(TranslateUserFileIn(user, "KESTRO.$$$"));
  std::string translated = dir.ReadFile("KESTRO.$$$");
  ASSERT_EQ(text.size(), translated.size());
  EXPECT_EQ(std::string::npos, translated.find('\xE0'));
  EXPECT_EQ('\x80', translated[0]);
  ASSERT_TRUE(TranslateUserFileOut(user, "KESTRO.$$$"));
  EXPECT_EQ(text, dir.ReadFile("KESTRO.$$$"));
  dir.WriteFile("empty", "");
  EXPECT_TRUE(TranslateFile(*user.Table, "empty", Direction::Inbound));
  EXPECT_EQ("", dir.ReadFile("empty"));
}

TEST_F(WithTable, TranslateFileReportsFailures) {
  int32_t error = 0;
  EXPECT_FALSE(TranslateFile(*user.Table, "missing", Direction::Inbound, &error));
  EXPECT_EQ(ENOENT, error);
  dir.WriteFile("work", "\xE0\xE0");
  {
    // While this stream is open, translating the same file must fail. The enclosing braces close
    // it before the disk-full check, which needs the write itself to be what fails.
    TDosStream holder("work", ModeRead);
    EXPECT_FALSE(TranslateFile(*user.Table, "work", Direction::Inbound, &error));
    EXPECT_NE(0, error);
  }
  FaultyFileApi disk;
  disk.FailWrite("work", ENOSPC);
  platform::ScopedFileApi use(disk);
  EXPECT_FALSE(TranslateFile(*user.Table, "work", Direction::Inbound, &error));
  EXPECT_EQ(ENOSPC, error);
}

TEST_F(WithTable, UserWithoutTableIsLeftAlone) {
  TUser plain;
  dir.WriteFile("work", "\xE0");
  EXPECT_TRUE(TranslateUserFileIn(plain, "work"));
  // Success for a path that does not exist: without a table, the file need not be there.
  EXPECT_TRUE(TranslateUserFileOut(plain, "missing"));
  EXPECT_EQ("\xE0", dir.ReadFile("work"));
  EXPECT_EQ("Caf\xE9 = ?", EncodeHeaderText(plain, "Caf\xE9 = ?"));
}

TEST_F(WithTable, EncodeHeaderText) {
  struct Case {
    std::string name;
    std::string subject;
    std::string want;
  };
  // One control or 8-bit byte causes the whole text to be encoded, after the Outbound map: 0x80
  // becomes 0xE0 and is written =E0. Inside a word a blank becomes '_', so a real underscore must
  // be =5F. DEL alone does not trigger encoding but is escaped once something else does.
  const std::vector<Case> cases = {
      {"plain ASCII unchanged", "Re: 2 + 2 = 4? yes_no", "Re: 2 + 2 = 4? yes_no"},
      {"empty unchanged", "", ""},
      {"DEL is still plain", "a\x7F", "a\x7F"},
      {"control byte encodes", "a\tb", "=?koi8-r?Q?a=09b?="},
      {"8-bit byte, blanks, = and ?", "\x80 = ?", "=?koi8-r?Q?=E0_=3D_=3F?="},
      {"underscore and DEL are escaped", "\x80_\x7F", "=?koi8-r?Q?=E0=5F=7F?="},
      {"mapped to '=' is escaped", "\xFF\x3D", "=?koi8-r?Q?=FF=3D?="},
      {"other printable ASCII stands", "\x80(a)\"b\",c:d", "=?koi8-r?Q?=E0(a)\"b\",c:d?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, EncodeHeaderText(user, c.subject));
  }
}

// The Q decoding of one encoded word, as a reader does it.
std::string DecodeWord(const std::string& word, const std::string& charset) {
  const std::string open = "=?" + charset + "?Q?";
  EXPECT_EQ(open, word.substr(0, open.size()));
  EXPECT_EQ("?=", word.substr(word.size() - 2));
  // Strips the wrapper: "=?UTF-8?Q?=D0?=" has 15 characters, 10 in `open` and 2 at the end,
  // leaving "=D0".
  const std::string text = word.substr(open.size(), word.size() - open.size() - 2);
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      bytes += ' ';
    } else if (text[i] == '=') {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment passes the '='.
      i += 2;
    } else {
      EXPECT_TRUE(text[i] > ' ' && text[i] < 127 && text[i] != '?') << int(text[i]);
      bytes += text[i];
    }
  }
  return bytes;
}

// Long subjects become several words on folded lines: no word over 75
// characters, no line over 76, nothing lost, and in UTF-8 no character split
// between two words.
TEST_F(WithTable, LongTextIsFoldedIntoWordsThatKeepTheLimits) {
  dir.WriteFile("empty.xlt", "");
  CreateTable("UTF", "UTF-8", "empty.xlt");  // no pairs: identity maps
  TUser utf8;
  utf8.Table = FindTable("UTF", false);
  ASSERT_NE(nullptr, utf8.Table);
  struct Case {
    std::string name;
    // A reference, so both users must outlive `cases`.
    const TUser& user;
    std::string subject;
  };
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // 2 bytes each
  // 14 bytes per copy, with escaped and plain characters mixed, so word limits fall at varying
  // places within characters.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 _=?";  // 1, 2, 3, 4 bytes
  std::string many;
  for (int i = 0; i < 12; ++i) many += mixed;
  const std::vector<Case> cases = {
      {"71 8-bit bytes", user, std::string(71, '\x80')},
      {"400 bytes", user, "\x80" + std::string(399, 'b')},
      {"escapes at every boundary", user, "\x80" + std::string(300, '=')},
      {"UTF-8, two-byte characters", utf8, cyrillic + cyrillic + cyrillic + cyrillic + cyrillic},
      {"UTF-8, one to four bytes", utf8, many},
  };
  for (const Case& c : cases) {
    // `lead` is the number of columns already used on the first line; 9 is the length of "Subject:
    // ". It leaves the first word 76 - 9 = 67 characters instead of 75.
    for (size_t lead : {0, 9}) {
      SCOPED_TRACE(c.name + ", lead " + std::to_string(lead));
      const std::string charset = c.user.Table->Charset;
      const bool isUtf8 = charset == "UTF-8";
      const std::string folded = EncodeHeaderText(c.user, c.subject, lead);
      std::string decoded;
      size_t start = 0;
      int words = 0;
      for (;;) {
        size_t end = folded.find("\r\n ", start);
        const std::string word = folded.substr(start, end == std::string::npos ? end : end - start);
        ++words;
        EXPECT_LE(word.size(), 75u);
        // Continuation lines start with one blank, hence the 1.
        EXPECT_LE(word.size() + (start == 0 ? lead : 1), 76u) << "the line holding it";
        const std::string bytes = DecodeWord(word, charset);
        // Must stop here on an empty word: front() and size() - 1 below need at least one byte.
        ASSERT_FALSE(bytes.empty());
        if (isUtf8) {
          EXPECT_NE(0x80, static_cast<unsigned char>(bytes.front()) & 0xC0) << "starts a character";
          // Steps back over continuation bytes (10xxxxxx) to the last lead byte, whose value gives
          // the character's length. A word ending in E2 82 would give length 3 with 2 bytes
          // present, and fail.
          size_t last = bytes.size() - 1;
          while (last > 0 && (static_cast<unsigned char>(bytes[last]) & 0xC0) == 0x80) --last;
          const unsigned char leadByte = static_cast<unsigned char>(bytes[last]);
          const size_t length = leadByte >= 0xF0   ? 4
                                : leadByte >= 0xE0 ? 3
                                : leadByte >= 0xC0 ? 2
                                                   : 1;
          EXPECT_EQ(length, bytes.size() - last) << "ends a character";
        }
        decoded += bytes;
        if (end == std::string::npos) break;
        // Passes the CR, LF and blank, which belong to the folding and not to the text.
        start = end + 3;
      }
      EXPECT_GT(words, 1);
      // Decoded words are in the table's charset, so they are compared with the subject after the
      // Outbound map, not with the subject itself.
      EXPECT_EQ(TranslateOut(*c.user.Table, c.subject), decoded);
    }
  }
}

}  // namespace
