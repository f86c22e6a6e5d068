/*
 * Checks the steps that turn raw mail header text into usable values: unfolding lines, decoding
 * encoded words to UTF-8, splitting and joining parameters, and reducing a sender's file name to a
 * plain one. The tests are mostly tables of input and wanted result, with the input traced so that
 * a failure names its case. Expected text is written as UTF-8 bytes. Malformed input is expected
 * to yield something readable, often the input itself, and not an error.
 */
#include "mime/HeaderWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mime::DecodeWords;
using mime::ParseHeaderParameters;
using mime::SafeFileName;
using mime::Unfold;

struct Case {
  std::string input;
  std::string want;
};

TEST(HeaderWords, Unfold) {
  // Only the line break goes; the blanks after it stay, so "a\r\n  b" keeps two spaces. A lone CR
  // with no blank after it becomes a space, which keeps the words apart, and a line end at the
  // very end vanishes.
  const std::vector<Case> cases = {
      {"plain", "plain"},           {"a\r\n b", "a b"}, {"a\n\tb", "a\tb"},
      {"a\r\n  b\r\n c", "a  b c"}, {"a\rb", "a b"},    {"end\r\n", "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, Unfold(c.input));
  }
}

TEST(HeaderWords, DecodesEncodedWords) {
  // Adjacent words of one charset must have their bytes joined before conversion: "0J/R" gives D0
  // 9F D1 and "gA==" gives 80, and only together do the last two bytes form a character. After a
  // false start the search goes on inside it, so "=?=?utf-8?q?a?=" gives "=?a". A decoded CR and
  // LF each become a space. In raw text, surrogates (ED A0 80) and overlong forms (C0 AF) are not
  // valid UTF-8, so each of their bytes is read as Latin-1: ED becomes C3 AD.
  const std::vector<Case> cases = {
      {"no words here", "no words here"},
      {"=?utf-8?B?0J/RgNC40LLQtdGC?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"=?UTF-8?Q?Caf=C3=A9_au_lait?=", "Caf\xC3\xA9 au lait"},
      {"=?koi8-r?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"=?windows-1251?Q?=CF=F0=E8?=", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
      // Blanks between adjacent words vanish; beside plain text they stay.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},
      {"folded\r\n text", "folded text"},
      {"Re: =?utf-8?q?a?= x =?utf-8?q?b?=", "Re: a x b"},
      {"=?utf-8?q?a_?= =?iso-8859-1?q?=E9?=", "a \xC3\xA9"},
      // A character split between two words.
      {"=?utf-8?B?0J/R?= =?utf-8?B?gA==?=", "\xD0\x9F\xD1\x80"},
      // Language suffix, missing padding, lower-case encoding letter.
      {"=?utf-8*ru?b?0J8?=", "\xD0\x9F"},
      // Malformed or unknown words stand as they are.
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?no-such-charset?q?abc?=", "=?no-such-charset?q?abc?="},
      {"=?utf-8?b?#bad?=", "=?utf-8?b?#bad?="},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"=?utf-8?q?open", "=?utf-8?q?open"},
      {"=??q?x?=", "=??q?x?="},
      {"=?utf-8?q?a?b?=", "=?utf-8?q?a?b?="},
      {"=?ut f-8?q?a?=", "=?ut f-8?q?a?="},
      {"=?=?utf-8?q?a?=", "=?a"},
      {"=?utf-8?q?=4?=", "=4"},
      {"x =?utf-8?q?a?= =?bad", "x a =?bad"},
      // Decoded line ends never split the value.
      {"=?utf-8?q?a=0D=0Ab?=", "a  b"},
      // Raw 8-bit text: its UTF-8 characters, any other byte as Latin-1.
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"Caf\xE9", "Caf\xC3\xA9"},
      {"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0\xB0 \xE9t\xE9",
       "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0\xB0 \xC3\xA9t\xC3\xA9"},
      {"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0",
       "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xC3\x90"},
      {"a\xED\xA0\x80"
       "b\xC0\xAF"
       "c",
       "a\xC3\xAD\xC2\xA0\xC2\x80"
       "b\xC3\x80\xC2\xAF"
       "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, DecodeWords(c.input));
  }
  // Long runs of word starts that never become words stay as they are.
  for (std::string unit : {"=?", "=?a?q?x", "=?a?q?x?"}) {
    // With the unit "=?" the 256 KB hold 131072 possible word starts. A decoder that searched the
    // rest of the text again from each of them would need quadratic time, and this test would
    // crawl.
    std::string junk;
    while (junk.size() < 256 * 1024) junk += unit;
    EXPECT_EQ(junk, DecodeWords(junk));
  }
}

TEST(HeaderWords, ParsesParameters) {
  // The semicolon and the escaped quote inside the quoted boundary belong to its value, giving
  // ==b"q;x. An unquoted value loses its outer blanks but keeps the inner one, and a piece without
  // "=" is dropped.
  auto p = ParseHeaderParameters(
      " Multipart/Mixed ; BOUNDARY=\"==b\\\"q;x\" ; charset=utf-8;junk; name = plain value ");
  EXPECT_EQ("multipart/mixed", p.Value);
  EXPECT_EQ("==b\"q;x", p.Get("boundary"));
  EXPECT_EQ("utf-8", p.Get("Charset"));
  EXPECT_EQ("plain value", p.Get("name"));
  EXPECT_FALSE(p.Has("junk"));
  // Get returns an empty string for a missing parameter, so Has is the way to tell missing from
  // empty.
  EXPECT_EQ("", p.Get("missing"));
  EXPECT_EQ("text/plain", ParseHeaderParameters("TEXT/PLAIN").Value);

  struct ParamCase {
    std::string header;
    std::string want;  // GetText("filename")
  };
  // Numbered pieces are joined by number, not by place: piece 0 "utf-8''%D0%BE" and piece 1
  // "%D1%82.txt" give one name though piece 1 comes first. The charset stands in piece 0 and holds
  // for the later ones; percent signs are decoded in pieces whose name ends in a star. With an
  // unknown charset, %E9 is read as Latin-1 and gives C3 A9.
  const std::vector<ParamCase> cases = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf"},
      {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "caf\xC3\xA9.txt"},
      {"attachment; filename*0=\"a very \"; filename*1=\"long name\"; filename*2=.txt",
       "a very long name.txt"},
      {"attachment; filename*1*=%D1%82.txt; filename*0*=utf-8''%D0%BE", "\xD0\xBE\xD1\x82.txt"},
      {"attachment; filename*0*=koi8-r''%CF; filename*1=\"-plain\"", "\xD0\xBE-plain"},
      // A gap ends the continuations.
      {"attachment; filename*0=a; filename*2=c", "a"},
      // The extended form wins over the plain one, whatever the order.
      {"attachment; filename=\"old.txt\"; filename*=utf-8''new.txt", "new.txt"},
      // Encoded words in a quoted value, as mailers still send them.
      {"attachment; filename=\"=?UTF-8?B?0L7RgtGH0ZHRgi5wZGY=?=\"",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf"},
      {"attachment; filename*=''raw%20name", "raw name"},
      {"attachment; filename*=unknown-set''x%E9", "x\xC3\xA9"},
      {"attachment; filename*=no-apostrophes", "no-apostrophes"},
      // Raw UTF-8 with one stray byte: the name stays readable.
      {"attachment; filename=\"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0"
       "\xB0\xFF.png\"",
       "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB8\xD0\xBD\xD0\xBA\xD0\xB0\xC3\xBF.png"},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.want, ParseHeaderParameters(c.header).GetText("filename"));
  }
}

TEST(HeaderWords, JoinsParametersSplitByTheCaller) {
  // The joined parameter takes the place of its first piece in the list, here index 0, even though
  // that piece is number 1. Names come back in lower case.
  auto joined = mime::JoinParameters(
      {{"Name*1", "b.txt"}, {"charset", "koi8-r"}, {"NAME*0*", "utf-8''%D0%BE"}});
  ASSERT_EQ(2u, joined.size());
  EXPECT_EQ("name", joined[0].first);
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(
      "\xD0\xBE"
      "b.txt",
      joined[0].second);
  EXPECT_EQ("charset", joined[1].first);
  EXPECT_EQ("koi8-r", joined[1].second);
}

TEST(HeaderWords, SafeFileNames) {
  // Only the part after the last slash or backslash counts, so "dir/" leaves nothing and the
  // default name steps in. Dots at the start and dots or blanks at the end are dropped. A
  // forbidden character, a control character or a stray byte becomes one underscore; C2 85 is a
  // single control character and gives just one. Windows device names get an underscore in front,
  // in any case and with any extension, but the whole stem must match: "console.txt" stays.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\system32\\evil.dll", "evil.dll"},
      {"dir/", "attachment"},
      {"..", "attachment"},
      {"", "attachment"},
      {".profile", "profile"},
      {"name. . ", "name"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x01\x7F", "tab_here__"},
      {"bad\xFFutf8\xC3", "bad_utf8_"},
      {"c1\xC2\x85x", "c1_x"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.log", "_Com1.log"},
      {"lpt9", "_lpt9"},
      {"CONOUT$.txt", "_CONOUT$.txt"},
      {"console.txt", "console.txt"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, SafeFileName(c.input));
  }
  EXPECT_EQ("part.bin", SafeFileName("/", "part.bin"));
  // The fallback name is cleaned as well: "../" leaves nothing, so the built-in default is used.
  EXPECT_EQ("attachment", SafeFileName("...", "../"));

  // Long names are cut between characters and keep their extension.
  std::string cyrillic;
  // Each of these letters takes two bytes, so the full name has 200 bytes plus 5 for ".docx". What
  // remains before the extension must therefore be even.
  for (int i = 0; i < 100; ++i) cyrillic += "\xD0\xB6";
  std::string cut = SafeFileName(cyrillic + ".docx");
  EXPECT_LE(cut.size(), mime::kMaxFileNameBytes);
  EXPECT_EQ(".docx", cut.substr(cut.size() - 5));
  EXPECT_EQ(0u, (cut.size() - 5) % 2) << "a character was cut in two";
  // An extension too long to keep whole is cut too. The text is ASCII, so the cut can land exactly
  // on the limit.
  std::string longExtension = SafeFileName("x." + std::string(300, 'e'));
  EXPECT_EQ(mime::kMaxFileNameBytes, longExtension.size());
}

}  // namespace
