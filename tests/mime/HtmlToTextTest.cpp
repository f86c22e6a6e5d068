/*
 * Checks the HTML to text converter against one table of inputs and expected texts that is used
 * three ways: converted in one call, fed in small pieces, and handed to a Python script whose
 * output must equal that of the C++ code. Further tests generate input to probe the limits on
 * buffered bytes, link numbers, URL length and list indentation. A streaming converter takes Feed
 * any number of times, each adding to the caller's string, and then Finish once, which writes what
 * can only be known at the end of input, such as the link list.
 */
#include "mime/HtmlToText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

using mime::HtmlToPlainText;
using mime::HtmlToText;

// The text must match byte for byte, and the name only labels a failure. A row is run whole, in
// pieces and through Python, so a new rule needs the same behaviour on both sides before its row
// passes.
struct Case {
  std::string name;
  std::string html;
  std::string text;
};

// Each row shows one rule; the Python rules must give the same text for each.
const std::vector<Case>& Cases() {
  // Built on the first call and shared by reference afterwards. Texts are UTF-8 written as
  // escapes: "&#150;" is 0x96, which windows-1252 maps to U+2013, so the row expects E2 80 93.
  // Output that is not empty ends in one line feed, and empty input gives nothing, not even that.
  static const std::vector<Case> cases = {
      {"Empty", "", ""},
      {"PlainWords", "Hello,   world", "Hello, world\n"},
      {"TagsDropped", "<b>bold</b> and <i class=x>italic</i>", "bold and italic\n"},
      {"InlineTagsJoin", "a<b>b</b>c", "abc\n"},
      {"BlanksAtLineEdges", "  <p>  one  </p>  ", "one\n"},
      {"Paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo\n"},
      {"Divs", "<div>one</div><div>two</div>three", "one\ntwo\nthree\n"},
      {"Headings", "<h1>Title</h1>text", "Title\n\ntext\n"},
      {"Br", "a<br>b<br/>c</br>d", "a\nb\nc\nd\n"},
      {"TwoBrLeaveOneEmptyLine", "a<br><br>b", "a\n\nb\n"},
      {"NoRunOfEmptyLines", "a<br><br><br><br><p></p><p></p>b", "a\n\nb\n"},
      {"NothingBeforeTheFirstText", "<br><p><div>a", "a\n"},
      {"ScriptStyleTitleDropped",
       "<title>T</title><style>p { x: '<b>' }</style>a<script>if (a<b) x='</p>';</script>b",
       "ab\n"},
      {"ScriptEndNeedsDelimiter", "<script>x</scripty>y</SCRIPT >z", "z\n"},
      {"HeadDropped",
       "<html><head><meta charset=utf-8><title>T</title>junk</head><body>text</body></html>",
       "text\n"},
      {"HeadEndsAtBodyTag", "<head><style>s</style>x<div>text", "text\n"},
      {"Comments", "a<!-- <p>hidden</p> -->b<!---->c<!-->d<!--->e", "abcde\n"},
      {"ConditionalComment", "<!--[if mso]><p>mso</p><![endif]-->x", "x\n"},
      {"CData", "a<![CDATA[ <p>x]] ]]>b", "ab\n"},
      {"BogusComments", "a<!DOCTYPE html>b<?xml v?>c</ 1>d</>e", "abcde\n"},
      {"LessThanAsText", "a < b, 1<2 <", "a < b, 1<2 <\n"},
      {"GreaterInQuotedAttribute", "<img alt=\"a > b\" title='>'>x", "x\n"},
      {"NamedReferences", "&lt;&gt;&amp;&quot;&apos;&eacute;&Eacute;&copy;&euro;&hellip;",
       "<>&\"'\xC3\xA9\xC3\x89\xC2\xA9\xE2\x82\xAC\xE2\x80\xA6\n"},
      {"UnknownOrUnterminatedReferences", "&bogus; &amp &lt x & y &; AT&T",
       "&bogus; &amp &lt x & y &; AT&T\n"},
      {"NumericReferences", "&#65;&#x42;&#X43;&#0068;&#x263a;&#128512;",
       "ABCD\xE2\x98\xBA\xF0\x9F\x98\x80\n"},
      {"NumericWithoutSemicolon", "&#65 &#x42x", "A Bx\n"},
      {"NumericWithoutDigits", "&# &#x; &#xg", "&# &#x; &#xg\n"},
      {"InvalidCodePoints", "&#0;&#xD800;&#x110000;&#99999999999999;&#1;&#x7f;",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"Windows1252Range", "&#150;&#146;&#129;", "\xE2\x80\x93\xE2\x80\x99\xEF\xBF\xBD\n"},
      {"TwoCodePointReference", "&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8\n"},
      {"ReferencesToBlanksCollapse", "a&#32; &#9;&NewLine;b", "a b\n"},
      {"NoBreakSpacesStay", "a&nbsp;&nbsp;b \xC2\xA0 c", "a  b   c\n"},
      {"NoBreakSpaceLineIsEmpty", "<p>a</p><p>&nbsp;</p><p>b</p>", "a\n\nb\n"},
      {"NoBreakSpaceIndents", "<p>&nbsp;&nbsp;x</p>", "  x\n"},
      {"Pre", "x<pre>  a  b\n\n\n\tc  </pre>y", "x\n\n  a  b\n\n\tc  \n\ny\n"},
      {"PreKeepsReferencesLiteral", "<pre>a&nbsp;&lt;b&gt;</pre>", "a <b>\n"},
      {"CrLfInPre", "<pre>a\r\nb\rc</pre>", "a\nb\nc\n"},
      {"Lists", "<ul><li>one</li><li>two<ul><li>inner</ul></ul>after",
       "* one\n* two\n  * inner\n\nafter\n"},
      {"OrderedListAndEmptyItem", "<ol><li><li> x</ol>", "*\n* x\n"},
      {"Table", "<table><tr><td>a</td><td>b</td></tr><tr><th>c<th>d</table>x", "a b\nc d\n\nx\n"},
      {"Link", "see <a href=\"http://example.org/\">the site</a> now",
       "see the site [1] now\n\n[1] http://example.org/\n"},
      {"LinkReferencesDecoded", "<a href='https://x.org/?a=1&amp;b=2&#38;c'>q</a>",
       "q [1]\n\n[1] https://x.org/?a=1&b=2&c\n"},
      {"SameLinkOnce",
       "<a href=http://a.org>A</a> <a HREF=\"http://b.org\">B</a> <a href=http://a.org>A</a>",
       "A [1] B [2] A [1]\n\n[1] http://a.org\n[2] http://b.org\n"},
      {"LinkSchemes",
       "<a href=\"mailto:x@y.org\">m</a> <a href=FTP://f.org/>f</a> "
       "<a href=\"javascript:x()\">j</a> <a href=\"/relative\">r</a> <a href=\"#top\">t</a>",
       "m [1] f [2] j r t\n\n[1] mailto:x@y.org\n[2] FTP://f.org/\n"},
      {"LinkBlanksInUrl", "<a href=\"  http://x.org/a\n\tb  \">x</a>",
       "x [1]\n\n[1] http://x.org/ab\n"},
      {"FirstHrefCounts", "<a href=\"http://one.org\" href=\"http://two.org\">x</a>",
       "x [1]\n\n[1] http://one.org\n"},
      {"UnclosedLinkAndNestedLink", "<a href=http://a.org>A<a href=http://b.org>B",
       "A [1]B [2]\n\n[1] http://a.org\n[2] http://b.org\n"},
      {"LinkOnlyImage", "<p><a href=\"http://i.org\"><img src=x></a></p>",
       "[1]\n\n[1] http://i.org\n"},
      {"LinkAroundBlock", "<a href=http://x.org><div>text</div></a>",
       "text\n[1]\n\n[1] http://x.org\n"},
      {"EndTagAttributesIgnored", "<p>a</p class=\"x>y\">b", "a\n\nb\n"},
      {"UnknownAndLongTagNames", "a<o:p>b</o:p><averyveryverylongtagname>c", "abc\n"},
      {"EndOfInputInTag", "text<p class=\"open", "text\n"},
      {"EndOfInputAfterLess", "text</", "text</\n"},
      {"EndOfInputInReference", "a&eacute", "a&eacute\n"},
      {"UpperCaseTags", "<P>a</P><DIV>b</DIV>c<BR>d", "a\n\nb\nc\nd\n"},
      {"Utf8Text", "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
      {"MailFromAWebMailer",
       "<div dir=\"ltr\">Hi Bob,<div><br></div><div>The report is <a "
       "href=\"https://docs.example.com/d/1?usp=sharing\">here</a>.</div><div><br></div>"
       "<div>Thanks,</div><div>Alice</div></div>\r\n",
       "Hi Bob,\n\nThe report is here [1].\n\nThanks,\nAlice\n\n"
       "[1] https://docs.example.com/d/1?usp=sharing\n"},
  };
  return cases;
}

// One converter lives through all the pieces, so a tag, reference or UTF-8 sequence cut in two has
// to be resumed from its own state: "a<br>b" in threes arrives as "a<b" and "r>b". The piece size
// must not be zero, or the loop would not advance.
std::string InPieces(const std::string& html, size_t piece) {
  HtmlToText converter;
  std::string text;
  // The view's substr shortens the last piece to what is left. Empty html skips the loop, so that
  // row tests Finish on a converter that was never fed.
  for (size_t at = 0; at < html.size(); at += piece)
    converter.Feed(std::string_view(html).substr(at, piece), text);
  converter.Finish(text);
  return text;
}

TEST(HtmlToText, Rules) {
  for (const Case& c : Cases()) {
    // The trace puts the row's name into a failure message; as EXPECT does not stop the test, one
    // run shows all the rows that fail.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, HtmlToPlainText(c.html));
  }
}

TEST(HtmlToText, ChunkBoundariesChangeNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Size 1 puts a boundary between all neighbouring bytes. The larger sizes leave a few bytes on
    // each side of a cut: in threes, "&lt;&gt;" becomes "&lt", ";&g" and "t;".
    for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(c.text, InPieces(c.html, piece));
  }
}

// The oracle of the mail tests applies tests/mime/html_rules.py to what Python
// extracts from HTML mail; it must say what the converter says.
TEST(HtmlToText, PythonRulesAgree) {
  // Holds the samples, the script and the script's results.
  NodeDir dir;
  std::vector<std::string> samples;
  // Only the inputs are taken over. The expected texts play no part here, since the two
  // implementations are compared with each other.
  for (const Case& c : Cases()) samples.push_back(c.html);
  // Forms that the table above does not show on their own.
  samples.push_back("<ul><li>a<ol><li>b<ul><li>c</ul></ol><li>d</ul>");
  // After the inner end tag both sides must agree whether the text is still preformatted, which
  // decides the fate of the line break and the blank before "b".
  samples.push_back("<pre><pre>a</pre>\n b</pre>\n c");
  // Blanks written as references inside a URL, where the table has only literal ones.
  samples.push_back("<a href=\"http://x.org/&#x20;&#10;y\">a</a><a href=http://x.org/&Tab;y>b</a>");
  samples.push_back("<!-- a -- b --!> c --> d <!- e -> f <![CDATA[x]>y]]>g");
  samples.push_back("<head><a href=http://h.org>link</a></head>x");
  samples.push_back("<textarea><p>t</textarea >u<iframe>v</iframe/>w");
  // 0x10FFFF is the last valid code point. The next number fills 64 bits: Python integers simply
  // grow, while C++ arithmetic needs a cap to reach the same result.
  samples.push_back("a&#x10FFFF;b&#xFFFFFFFFFFFFFFFF;c&#9999999;");
  samples.push_back("x &amp;&amp;;&lt&;&#&#x&");
  samples.push_back("<td>a</td><th>b<li>c</li><dl><dt>d<dd>e</dl>");
  samples.push_back(std::string("<p>\xC2\xA0\xC2\xA0</p>x\xC2\xA0<b>y</b>"));
  samples.push_back("<a href=\"https://ex.org\">x</a>   <br>  <a href=https://ex.org>y</a>");
  std::string deepList;
  // Runs three levels past the indentation bound, so the script has to apply the same bound.
  for (int i = 0; i < HtmlToText::kMaxListIndent + 3; ++i)
    deepList += "<ul><li>" + std::to_string(i);
  samples.push_back(deepList);
  // The index is the only link between a sample, its .html file and its .txt result.
  for (size_t i = 0; i < samples.size(); ++i)
    dir.WriteFile("sample" + std::to_string(i) + ".html", samples[i]);
  // The script reads and writes bytes, because text mode would translate the line ends that the
  // "a\r\nb\rc" row depends on. Decoding is strict: a sample that is not valid UTF-8 raises an
  // error and fails the whole run. KESTRO_SOURCE_DIR has to be a string literal, since it is
  // joined to its neighbours by the compiler.
  dir.WriteFile("run.py",
                "import sys\n"
                "sys.path.insert(0, '" KESTRO_SOURCE_DIR
                "/tests/mime')\n"
                "import html_rules\n"
                "for i in range(int(sys.argv[1])):\n"
                "    with open('sample%d.html' % i, 'rb') as f:\n"
                "        text = html_rules.html_to_text(f.read().decode('utf-8'))\n"
                "    with open('sample%d.txt' % i, 'wb') as f:\n"
                "        f.write(text.encode('utf-8'))\n");
  // The script opens its files by bare name, so it has to run inside the directory.
  RunResult python =
      RunShell(dir.Path(), "/usr/bin/python3 run.py " + std::to_string(samples.size()));
  // Stops here on failure, as the comparisons below would only report results that were not
  // written.
  ASSERT_EQ(0, python.ExitCode) << python.Output;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample: " + samples[i]);
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/sample" + std::to_string(i) + ".txt"),
              HtmlToPlainText(samples[i]));
  }
}

// The converter keeps at most a promised number of bytes, whatever it is fed:
// one tag without end, one endless attribute, one endless reference, one link
// list without end.
TEST(HtmlToText, BufferedBytesStayBounded) {
  // Fed in 64 KiB chunks this takes about 320 calls, so a buffer that grows with its input passes
  // the bounds early.
  constexpr size_t kInput = 20 * 1024 * 1024;
  constexpr size_t kChunk = 64 * 1024;
  // The start is fed once and the repeat again and again; an "@" in the repeat becomes a running
  // number. The bound is the most that BufferedBytes may report for that input.
  struct Endless {
    std::string name;
    std::string start;
    std::string repeat;
    size_t bound;
  };
  // Input whose content need not be kept is held to 64 bytes. An href may add one URL of the
  // longest length, and the list of links may use the whole allowance.
  const std::vector<Endless> cases = {
      {"OneTag", "<div", " class=x", 64},
      {"OneTagName", "<d", "iv", 64},
      {"OneAttribute", "<a href=\"http://x.org/", "abcdefgh", HtmlToText::kMaxUrlBytes + 64},
      {"OneUnquotedAttribute", "<a href=http://x.org/", "&amp;", HtmlToText::kMaxUrlBytes + 64},
      {"OneReference", "&", "abcdefgh", 64},
      {"OneNumericReference", "&#", "12345678", 64},
      {"OneComment", "<!--", "- -<p>", 64},
      {"OneScript", "<script>", "</scrip", 64},
      {"DistinctLinks", "", "<a href=http://x.org/@>x</a>", HtmlToText::kMaxBufferedBytes},
  };
  for (const Endless& c : cases) {
    SCOPED_TRACE(c.name);
    HtmlToText converter;
    std::string text;
    size_t fed = 0, most = 0, counter = 0;
    std::string chunk = c.start;
    while (fed < kInput) {
      // Whole repeats are added, so a chunk may pass kChunk by less than one of them. The first
      // chunk also carries the start.
      while (chunk.size() < kChunk) {
        std::string piece = c.repeat;
        // Every link its own address.
        size_t at = piece.find('@');
        // With equal addresses the links would share one number and the list would stay at one
        // entry.
        if (at != std::string::npos) piece.replace(at, 1, std::to_string(counter++));
        chunk += piece;
      }
      converter.Feed(chunk, text);
      fed += chunk.size();
      chunk.clear();
      // Sampled after each Feed, so this is what the converter carries from one call to the next.
      most = std::max(most, converter.BufferedBytes());
      // Drops the output, which keeps the test itself small and shows that the converter does not
      // need the text it has already given out.
      text.clear();
    }
    EXPECT_LE(most, c.bound);
    // The general promise is checked for each row as well, so a row's own bound cannot be set
    // above it unnoticed.
    EXPECT_LE(most, HtmlToText::kMaxBufferedBytes);
    converter.Finish(text);
  }
}

TEST(HtmlToText, LinkListStopsAtItsLimits) {
  std::string html;
  // Link i gets number i + 1, so with a limit of 1000 the address ending in 999 is [1000], and the
  // five after it keep their text without a number.
  for (size_t i = 0; i < HtmlToText::kMaxLinks + 5; ++i)
    html += "<a href=http://x.org/" + std::to_string(i) + ">x</a>";
  // The list is full by now, yet a known address must still be found in it and get its old number.
  html += "<a href=http://x.org/0>again</a>";
  std::string text = HtmlToPlainText(html);
  // The line feeds on both sides make this match a whole line of the list, not a number within the
  // text.
  EXPECT_NE(std::string::npos, text.find("\n[1000] http://x.org/999\n"));
  EXPECT_EQ(std::string::npos, text.find("[1001]"));
  EXPECT_NE(std::string::npos, text.find("again [1]"));
  // A URL beyond the length limit gets no number; the text stays.
  std::string longUrl = "http://x.org/" + std::string(HtmlToText::kMaxUrlBytes, 'a');
  EXPECT_EQ("long\n", HtmlToPlainText("<a href=\"" + longUrl + "\">long</a>"));
  // Exactly the limit, which is still allowed.
  std::string fits = longUrl.substr(0, HtmlToText::kMaxUrlBytes);
  EXPECT_EQ("fits [1]\n\n[1] " + fits + "\n", HtmlToPlainText("<a href=\"" + fits + "\">fits</a>"));
}

// Nested lists indent up to a bound and no further: thousands of levels
// (nine bytes each) give lines no longer than those at the bound.
TEST(HtmlToText, DeepListsIndentNoFurther) {
  const int deepest = HtmlToText::kMaxListIndent;
  std::string html;
  for (int i = 0; i < deepest + 2; ++i) html += "<ul><li>x";
  std::string expected;
  // Level i, counted from 0, indents by 2 * i blanks up to level deepest - 1; the two levels after
  // it stay at that width.
  for (int i = 0; i < deepest + 2; ++i)
    expected += std::string(2 * std::min(i, deepest - 1), ' ') + "* x\n";
  EXPECT_EQ(expected, HtmlToPlainText(html));

  // Without the bound the indents alone would add up to 2 * (0 + ... + 7999), about 64 million
  // bytes, from 72000 bytes of HTML.
  constexpr int kLevels = 8000;
  html.clear();
  for (int i = 0; i < kLevels; ++i) html += "<ul><li>x";
  const std::string text = HtmlToPlainText(html);
  // The widest indent plus the four bytes of "* x\n".
  const size_t longestLine = 2 * (deepest - 1) + 4;
  EXPECT_LE(text.size(), kLevels * longestLine);
  EXPECT_LE(text.size(), 2 * html.size());
}

}  // namespace
