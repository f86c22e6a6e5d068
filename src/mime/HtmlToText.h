#pragma once
// HTML mail turned into readable plain text, streaming, in bounded memory.
//
// The input is UTF-8 bytes in chunks cut anywhere; the output is UTF-8 text
// whose lines end in "\n". The rules, exactly (tests/mime/html_rules.py applies
// the same rules in Python and a test keeps both in step):
//
// Input. CR LF and a lone CR count as LF before anything else. Other bytes of
// the text, control bytes included, pass through as they are: the netmail
// writer defuses control bytes for all text alike.
//
// Markup.
// - "<" followed by a letter opens a start tag, "</" and a letter an end tag.
//   The tag name runs to a blank (space, tab, LF, FF), "/" or ">" and is
//   compared without regard to the case of a-z. Attributes follow: a name, then
//   optionally "=" and a value in double quotes, in single quotes, or unquoted
//   up to a blank or ">". A ">" inside quotes does not end the tag. A "/"
//   before ">" changes nothing.
// - "<!--" opens a comment that ends at the first ">" preceded by at least two
//   "-" (so "<!-->" and "<!--->" are empty comments). "<![CDATA[" opens a
//   section that ends at the first ">" preceded by at least two "]". Any other
//   "<!", "<?" and "</" followed by neither a letter nor ">" open a bogus
//   comment that ends at the next ">". "</>" is nothing. All of these are
//   dropped with their content.
// - "<" followed by anything else is the character "<".
// - The content of script, style, title, textarea, iframe, noembed and
//   noframes is dropped up to "</" and the element's name followed by a blank,
//   "/" or ">" (the end tag itself is then read as a tag).
// - <head> drops all text up to </head>, <body>, or any start tag other than
//   title, meta, link, style, script, base and head.
// - At the end of the input: an open "<" or "</" stands as text; a tag, a
//   comment or a dropped element in progress is dropped.
//
// Character references, in text and in the href of a link:
// - "&" name ";" with a name of 1 to 32 letters and digits found in the HTML
//   list of named references gives its text; otherwise the characters stand as
//   they are. A name without ";" is never a reference.
// - "&#" decimal digits or "&#x"/"&#X" hexadecimal digits, with or without
//   ";", give that code point. 0, surrogates, values above U+10FFFF and the
//   control characters other than tab, LF, FF and CR give U+FFFD; 0x80-0x9F
//   are read as windows-1252 (U+FFFD where it has no character). "&#" or
//   "&#x" without digits stands as text.
//
// Text. Blanks (space, tab, LF, FF) collapse to one space between words and
// vanish at the start and end of a line. U+00A0 (also as &nbsp;) is a space
// that does not collapse. Inside <pre> (nesting counted) every character
// stands, U+00A0 becomes a space, and LF ends a line.
//
// Line breaks. Nothing before the first text; outside <pre> no line ends in
// blanks; never more than one empty line in a row; the text ends with one "\n".
// - p, h1-h6, pre, blockquote, table, dl, hr, and ul and ol outside any list:
//   start and end tags end the line and leave one empty line.
// - div, li, tr, dt, dd, caption, thead, tbody, tfoot, section, article,
//   header, footer, nav, aside, main, address, center, form, fieldset, figure,
//   figcaption, details, summary, body, html, and ul and ol inside a list:
//   start and end tags end the line.
// - <br> and </br> end the line; a second one in a row leaves an empty line.
// - <td> and <th> are a blank.
// - <li> begins its line with two spaces for every enclosing list beyond the
//   first, then "*" and a blank. Lists nested deeper than kMaxListIndent
//   indent no further: the text a list item makes never grows with the depth.
//
// Links. <a href="URL"> where URL, with tab, LF and FF removed and spaces
// trimmed, starts with "http:", "https:", "ftp:" or "mailto:" (any case) and
// is at most kMaxUrlBytes long before the trim at its end, gets a number: the same URL keeps its
// first number. After the link text (at </a>, the next <a, or the end of the input) comes " [n]"
// (no blank at the start of a line). After the text comes an empty line, then "[n] URL" for each
// number. At most kMaxLinks numbers and kMaxLinkBytes of URLs are kept; later new URLs get no
// number.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

class HtmlToText {
 public:
  static constexpr size_t kMaxUrlBytes = 4096;
  static constexpr int kMaxListIndent = 8;
  static constexpr size_t kMaxLinks = 1000;
  static constexpr size_t kMaxLinkBytes = 256 * 1024;
  /// What BufferedBytes() never exceeds, whatever the input.
  static constexpr size_t kMaxBufferedBytes = kMaxLinkBytes + kMaxUrlBytes + 1024;

  HtmlToText() = default;
  /// Reads the next chunk of HTML and appends the text finished so far to `out`.
  void Feed(std::string_view html, std::string& out);
  /// Ends the input: appends the rest of the text and the list of links. The
  /// converter is then spent.
  void Finish(std::string& out);
  /// The bytes kept between calls: pieces of a tag, a reference, a link and
  /// the link list.
  size_t BufferedBytes() const;

 private:
  enum class State : uint8_t {
    Text,
    TagOpen,     // after "<"
    EndTagOpen,  // after "</"
    TagName,
    BeforeAttrName,
    AttrName,
    AfterAttrName,
    BeforeAttrValue,
    AttrValueDouble,
    AttrValueSingle,
    AttrValueUnquoted,
    AfterAttrValue,
    MarkupDeclaration,  // after "<!"
    Comment,
    CData,
    BogusComment,
    RawText,  // inside script, style ...
  };
  enum class RefState : uint8_t { None, Start, Named, Hash, HexMark, Decimal, Hex };

  void Char(unsigned char c, std::string& out);
  void TextChar(unsigned char c, std::string& out);
  void TagChar(unsigned char c, std::string& out);
  // Character references: true when `c` was taken, false when the caller
  // must read it again in its own state.
  bool RefChar(unsigned char c, std::string& out);
  void EndRef(std::string& out);
  void RefLiteral(std::string_view text, std::string& out);
  void RefText(std::string_view text, std::string& out);
  void RefCodePoint(uint32_t cp, std::string& out);
  void SpecialChar(uint32_t cp, std::string& out);

  void StartTag(bool endTag, unsigned char first);
  void EndAttrName();
  void BeginValue();
  void EmitTag(std::string& out);
  void HrefByte(unsigned char c);
  void OpenLink(std::string& out);
  void CloseLink(std::string& out);

  // The text layer: characters, blanks and breaks become lines.
  void Visible(unsigned char c, std::string& out);
  void Content(std::string_view bytes, std::string& out);
  void Blank();
  void HardSpace();
  void Break(int lines);
  void LineEnd();
  bool LineEmpty() const { return !started_ || pendingNewlines_ > 0; }

  State state_ = State::Text;
  bool lastCr_ = false;
  bool heldC2_ = false;  // the first byte of a possible U+00A0 in the text

  // The tag being read.
  bool endTag_ = false;
  std::string tagName_;  // at most kMaxNameBytes + 1 bytes
  std::string attrName_;
  bool hrefAttr_ = false;  // the attribute just named is the tag's first href
  bool capturingHref_ = false;
  bool hrefSeen_ = false;
  std::string href_;  // at most kMaxUrlBytes + 1 bytes

  // "<!" lookahead, the dashes or brackets before ">", the end of raw text.
  std::string declaration_;
  int closers_ = 0;
  std::string rawName_;
  size_t rawMatched_ = 0;  // bytes of "</name" matched

  // The reference being read, in text or in an href.
  RefState ref_ = RefState::None;
  bool refInHref_ = false;
  std::string refName_;
  uint32_t refValue_ = 0;

  // Elements.
  int preDepth_ = 0;
  int listDepth_ = 0;
  bool inHead_ = false;
  int openLink_ = 0;  // the number of the open link, 0 when none

  // Output state.
  bool started_ = false;
  int pendingNewlines_ = 0;
  size_t pendingSpaces_ = 0;
  bool lastBlank_ = false;

  std::vector<std::string> links_;
  size_t linkBytes_ = 0;
  bool finished_ = false;
};

/// The whole of `html` converted at once.
std::string HtmlToPlainText(std::string_view html);

}  // namespace mime
