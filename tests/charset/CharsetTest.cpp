#include "charset/Charset.h"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

using charset::Converter;
using charset::FidoCharset;
using charset::FindFidoCharset;

namespace {

const FidoCharset& Set(const char* identifier) {
  const FidoCharset* set = FindFidoCharset(identifier);
  EXPECT_NE(nullptr, set) << identifier;
  return set ? *set : charset::Utf8();
}

std::string FromMime(const char* mime, const char* to, std::string_view text) {
  auto converter = Converter::FromMime(mime, Set(to));
  EXPECT_NE(nullptr, converter) << mime << " -> " << to;
  return converter ? charset::ConvertAll(*converter, text) : std::string();
}

std::string ToUtf8(const char* from, std::string_view text) {
  auto converter = Converter::FromFido(Set(from), "utf-8");
  EXPECT_NE(nullptr, converter) << from;
  return converter ? charset::ConvertAll(*converter, text) : std::string();
}

// "Привет" in the sets that matter most here.
const std::string kPrivetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string kPrivetCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
const std::string kPrivetKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";
const std::string kPrivetCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

}  // namespace

TEST(FidoCharsets, EveryIdentifierIsFoundWithItsLevelAndConverts) {
  struct Case {
    const char* identifier;
    int level;
  };
  const std::vector<Case> cases = {
      {"ASCII", 1},   {"DUTCH", 1},   {"FINNISH", 1}, {"FRENCH", 1},  {"CANADIAN", 1},
      {"GERMAN", 1},  {"ITALIAN", 1}, {"NORWEIG", 1}, {"PORTU", 1},   {"SPANISH", 1},
      {"SWEDISH", 1}, {"SWISS", 1},   {"UK", 1},      {"ISO-11", 1},  {"CP437", 2},
      {"CP850", 2},   {"CP852", 2},   {"CP848", 2},   {"CP866", 2},   {"CP1250", 2},
      {"CP1251", 2},  {"CP1252", 2},  {"CP10000", 2}, {"LATIN-1", 2}, {"LATIN-2", 2},
      {"LATIN-5", 2}, {"LATIN-9", 2}, {"KOI8-R", 2},  {"KOI8-U", 2},  {"UTF-8", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    const FidoCharset* set = FindFidoCharset(c.identifier);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(c.identifier, set->Identifier);
    EXPECT_EQ(c.level, set->Level);
    // Every set of the table has a converter both ways on this platform.
    auto in = Converter::FromFido(*set, "utf-8");
    auto out = Converter::FromMime("utf-8", *set);
    ASSERT_NE(nullptr, in);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("Hello, 1 2 3.", charset::ConvertAll(*in, "Hello, 1 2 3."));
    EXPECT_EQ("Hello, 1 2 3.", charset::ConvertAll(*out, "Hello, 1 2 3."));
  }
}

TEST(FidoCharsets, NamesInAnyCaseAndLegacyAliases) {
  struct Case {
    const char* written;
    const char* identifier;  // nullptr: unknown
  };
  const std::vector<Case> cases = {
      {"cp866", "CP866"},      {" Koi8-r ", "KOI8-R"}, {"utf-8", "UTF-8"},   {"latin-1", "LATIN-1"},
      {"IBMPC", "CP437"},      {"ibmpc", "CP437"},     {"+7_FIDO", "CP866"}, {"+7", "CP866"},
      {"MAC", "CP10000"},      {"CP-866", nullptr},    {"UTF8", nullptr},    {"", nullptr},
      {"ISO-8859-1", nullptr}, {"CP86", nullptr},      {"CP8666", nullptr},  {"char", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const FidoCharset* set = FindFidoCharset(c.written);
    if (!c.identifier) {
      EXPECT_EQ(nullptr, set);
      continue;
    }
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(c.identifier, set->Identifier);
  }
}

TEST(FidoCharsets, ChrsKludgeValues) {
  struct Case {
    const char* value;
    const char* identifier;
  };
  const std::vector<Case> cases = {{"CP866 2", "CP866"},
                                   {"UTF-8 4", "UTF-8"},
                                   {"\x01"
                                    "CHRS: KOI8-R 2",
                                    "KOI8-R"},
                                   {"CHRS: IBMPC 2", "CP437"},
                                   {"+7_FIDO 2", "CP866"},
                                   {"  LATIN-1   2\r", "LATIN-1"},
                                   {"CP866", "CP866"},
                                   {"CP866 4", "CP866"},
                                   {"UNKNOWN 2", nullptr},
                                   {"", nullptr},
                                   {"CHRS:", nullptr},
                                   {"2 CP866", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const FidoCharset* set = charset::FromChrsKludge(c.value);
    if (!c.identifier) {
      EXPECT_EQ(nullptr, set);
      continue;
    }
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(c.identifier, set->Identifier);
  }
  EXPECT_EQ("CHRS: CP866 2", charset::ChrsKludge(Set("+7_FIDO")));
  EXPECT_EQ("CHRS: UTF-8 4", charset::ChrsKludge(charset::Utf8()));
}

TEST(MimeCharsets, KnownNamesAndNamesAMailMayNotChoose) {
  struct Case {
    const char* name;
    bool known;
  };
  const std::vector<Case> cases = {
      {"utf-8", true},         {"UTF-8", true},          {"us-ascii", true},
      {"iso-8859-5", true},    {"koi8-r", true},         {"windows-1251", true},
      {"ISO-8859-1", true},    {"x-mac-cyrillic", true}, {"ks_c_5601-1987", true},
      {"unknown-8bit", false}, {"x-unknown", false},     {"", false},
      {"char", false},         {"wchar_t", false},       {"utf-8//TRANSLIT", false},
      {"../../etc", false},    {"utf 8", false},         {"no-such-set-at-all", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.known, charset::IsKnownMimeCharset(c.name));
    EXPECT_EQ(c.known, Converter::FromMime(c.name, Set("CP866")) != nullptr);
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {{"", true},
                                   {"plain ascii", true},
                                   {kPrivetUtf8, true},
                                   {"\xE2\x82\xAC", true},      // euro sign
                                   {"\xF0\x9F\x98\x80", true},  // emoji
                                   {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
                                   {kPrivetCp866, false},
                                   {"\xC0\xAF", false},          // overlong "/"
                                   {"\xE0\x80\xAF", false},      // overlong
                                   {"\xED\xA0\x80", false},      // surrogate
                                   {"\xF4\x90\x80\x80", false},  // above U+10FFFF
                                   {"\xD0", false},              // cut
                                   {"\xE2\x82", false},          // cut
                                   {"\x80", false},              // lone continuation
                                   {"\xFF", false},
                                   {std::string("a\0b", 3), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.valid, charset::IsValidUtf8(c.text));
  }
  EXPECT_TRUE(charset::IsAscii("abc\x7F"));
  EXPECT_FALSE(charset::IsAscii("abc\x80"));
}

TEST(Converter, CyrillicBetweenTheCommonSets) {
  EXPECT_EQ(kPrivetCp866, FromMime("utf-8", "CP866", kPrivetUtf8));
  EXPECT_EQ(kPrivetCp866, FromMime("koi8-r", "CP866", kPrivetKoi8));
  EXPECT_EQ(kPrivetCp866, FromMime("windows-1251", "CP866", kPrivetCp1251));
  EXPECT_EQ(kPrivetKoi8, FromMime("utf-8", "KOI8-R", kPrivetUtf8));
  EXPECT_EQ(kPrivetCp1251, FromMime("utf-8", "CP1251", kPrivetUtf8));
  EXPECT_EQ(kPrivetUtf8, FromMime("utf-8", "UTF-8", kPrivetUtf8));
  EXPECT_EQ(kPrivetUtf8, ToUtf8("CP866", kPrivetCp866));
  EXPECT_EQ(kPrivetUtf8, ToUtf8("+7_FIDO", kPrivetCp866));
  EXPECT_EQ(kPrivetUtf8, ToUtf8("KOI8-R", kPrivetKoi8));
  auto between = Converter::Between(Set("KOI8-R"), Set("CP866"));
  ASSERT_NE(nullptr, between);
  EXPECT_EQ(kPrivetCp866, charset::ConvertAll(*between, kPrivetKoi8));
}

TEST(Converter, CyrillicEnIsNotASoftLineBreak) {
  // 0x8D is the letter Н in CP866, whatever it means in other sets.
  EXPECT_EQ("\xD0\x9D\xD0\xB5\xD1\x82", ToUtf8("CP866", "\x8D\xA5\xE2"));
  EXPECT_EQ("\x8D\xA5\xE2", FromMime("utf-8", "CP866", "\xD0\x9D\xD0\xB5\xD1\x82"));
}

TEST(Converter, MissingCharactersAreTransliteratedOrBecomeAQuestionMark) {
  struct Case {
    const char* to;
    std::string utf8;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CP866",
       "\xC2\xAB"
       "a\xC2\xBB",
       "\"a\""},  // « » into a set without them
      {"KOI8-R",
       "\xC2\xAB"
       "a\xC2\xBB",
       "\"a\""},
      {"CP437",
       "\xC2\xAB"
       "a\xC2\xBB",
       "\xAE"
       "a\xAF"},  // CP437 has them
      {"CP866",
       "a\xE2\x80\x94"
       "b",
       "a-b"},  // em dash
      {"CP866",
       "\xE2\x80\x9C"
       "q\xE2\x80\x9D",
       "\"q\""},                                 // curly quotes
      {"CP866", "wait\xE2\x80\xA6", "wait..."},  // ellipsis
      {"CP866", "caf\xC3\xA9", "cafe"},          // é
      {"LATIN-1", "caf\xC3\xA9", "caf\xE9"},
      {"ASCII",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "Lodz"},  // Łódź
      {"CP866",
       "\xE2\x82\xAC"
       "5",
       "EUR5"},                                     // euro sign
      {"CP866", "\xEF\xBB\xBFhi", "hi"},            // byte order mark vanishes
      {"CP866", "\xE6\x97\xA5\xE6\x9C\xAC", "??"},  // no close form: one "?" each
      {"CP866", "\xF0\x9F\x98\x80!", "?!"},         // emoji
      {"LATIN-1", kPrivetUtf8, "??????"},
      {"GERMAN", "[x]", "?x?"},  // ISO 646-DE has umlauts there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + (": " + c.utf8));
    EXPECT_EQ(c.want, FromMime("utf-8", c.to, c.utf8));
  }
}

TEST(Converter, TransliterationDoesNotFollowTheProcessLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const std::vector<const char*> locales = {"C", "C.UTF-8", "C.utf8"};
  for (const char* locale : locales) {
    if (!std::setlocale(LC_ALL, locale)) continue;
    SCOPED_TRACE(locale);
    EXPECT_EQ("\"a\" - ?", FromMime("utf-8", "CP866",
                                    "\xC2\xAB"
                                    "a\xC2\xBB \xE2\x80\x94 \xE6\x97\xA5"));
  }
  std::setlocale(LC_ALL, before.c_str());
}

TEST(Converter, InvalidInputBecomesAQuestionMarkAndConversionGoesOn) {
  struct Case {
    const char* from;
    const char* to;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"utf-8", "CP866",
       "a\xFF"
       "b",
       "a?b"},
      {"utf-8", "CP866", "\xD0\x9F\xFF\xD1\x80", "\x8F?\xE0"},
      {"utf-8", "UTF-8", "x\xC0\xAFy", "x??y"},
      {"utf-8", "UTF-8", "\xED\xA0\x80", "???"},
      {"us-ascii", "CP866",
       "a\xE9"
       "b",
       "a?b"},
      {"utf-8", "CP866", "end\xD0", "end?"},  // cut at the very end: Finish says "?"
      {"utf-8", "CP866", std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + ": " + testing::PrintToString(c.in));
    EXPECT_EQ(c.want, FromMime(c.from, c.to, c.in));
  }
}

TEST(Converter, InputCutAnywhereGivesTheSameText) {
  const std::string text = "A " + kPrivetUtf8 + " \xC2\xAB\xF0\x9F\x98\x80\xC2\xBB \xE2\x82\xAC!";
  const std::string whole = FromMime("utf-8", "CP866", text);
  EXPECT_EQ("A " + kPrivetCp866 + " \"?\" EUR!", whole);
  auto converter = Converter::FromMime("utf-8", Set("CP866"));
  ASSERT_NE(nullptr, converter);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string out;
    converter->Convert(std::string_view(text).substr(0, cut), out);
    converter->Convert(std::string_view(text).substr(cut), out);
    converter->Finish(out);
    EXPECT_EQ(whole, out);
  }
  // Byte by byte, and the converter starts afresh after Finish.
  std::string out;
  for (char c : text) converter->Convert(std::string_view(&c, 1), out);
  converter->Finish(out);
  EXPECT_EQ(whole, out);
}

TEST(Converter, BinaryJunkEndsAndGivesValidText) {
  std::mt19937 random(12345);
  std::string junk(1 << 20, '\0');
  for (char& c : junk) c = char(random());
  auto converter = Converter::FromMime("utf-8", charset::Utf8());
  ASSERT_NE(nullptr, converter);
  std::string out;
  for (size_t at = 0; at < junk.size(); at += 4093)
    converter->Convert(std::string_view(junk).substr(at, 4093), out);
  converter->Finish(out);
  EXPECT_TRUE(charset::IsValidUtf8(out));
  // Each input byte gives at most one character, and "?" is one byte.
  size_t characters = 0;
  for (char c : out) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  EXPECT_LE(characters, junk.size());

  auto toCp866 = Converter::FromMime("iso-2022-jp", Set("CP866"));
  ASSERT_NE(nullptr, toCp866);
  std::string cp866 = charset::ConvertAll(*toCp866, junk);
  EXPECT_LE(cp866.size(), junk.size() * 3);
}

TEST(Utf8, CheckInPiecesCutAnywhereAgreesWithTheWholeText) {
  const std::vector<std::string> texts = {
      kPrivetUtf8 + " \xF0\x9F\x98\x80!", "caf\xE9", "end\xD0", "\xED\xA0\x80", "plain", ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      charset::Utf8Check check;
      check.Add(std::string_view(text).substr(0, cut));
      check.Add(std::string_view(text).substr(cut));
      EXPECT_EQ(charset::IsValidUtf8(text), check.Valid()) << cut;
    }
  }
  EXPECT_EQ("koi8-r", charset::CharsetToRead("koi8-r", false));
  EXPECT_EQ("utf-8", charset::CharsetToRead("", true));
  EXPECT_EQ("iso-8859-1", charset::CharsetToRead("x-nonsense", false));
}
