/*
 * Converts HTML to plain text one byte at a time, so input may be cut anywhere between calls. Feed
 * unifies line ends and passes each byte to TextChar or to the tag state machine in TagChar; a
 * completed tag reaches EmitTag, which turns it into breaks, list marks and link numbers. Blanks
 * and line ends are only counted as pending until Content writes the next visible text. Character
 * references are read by one small machine, RefChar, for both text and link addresses. Call Feed
 * as often as needed, then Finish once; it appends the list of links, and later calls do nothing.
 */
#include "mime/HtmlToText.h"

#include <algorithm>
#include <array>

#include "mime/HtmlEntities.h"

namespace mime {
namespace {

// A tag or attribute name longer than this matches nothing we act on, so no
// more of it is kept.
constexpr size_t kMaxNameBytes = 16;
// The longest named reference in the HTML list has 31 letters.
constexpr size_t kMaxRefName = 32;
// Written in place of a numeric reference that names no usable character.
constexpr uint32_t kReplacement = 0xFFFD;
// One past the last Unicode code point; RefChar also uses it as the ceiling at which a numeric
// value stops growing.
constexpr uint32_t kTooLarge = 0x110000;

// CR is absent because Feed has already turned it into LF; a CR from a numeric reference is
// handled by SpecialChar.
bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f';
}
bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c);
}
int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Expects a value below 0x110000 that is no surrogate, as ReferencedCodePoint ensures. 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Numeric references to 0x80-0x9F mean windows-1252 in practice: old mailers
// wrote "&#146;" for a typographic apostrophe.
constexpr std::array<uint16_t, 32> kWindows1252 = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// The zero, range and surrogate test comes first, so what is left can be encoded. 146 is 0x92 and
// picks entry 18 of the table, 0x2019.
uint32_t ReferencedCodePoint(uint32_t value) {
  if (value == 0 || value >= kTooLarge || (value >= 0xD800 && value <= 0xDFFF)) return kReplacement;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  // Control characters in the text would reach the netmail as control bytes.
  if ((value < 0x20 && value != '\t' && value != '\n' && value != '\f' && value != '\r') ||
      value == 0x7F)
    return kReplacement;
  return value;
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The content of these elements is skipped up to their end tag, tags and references included.
bool IsRawTextElement(std::string_view name) {
  return IsOneOf(name, {"script", "style", "title", "textarea", "iframe", "noembed", "noframes"});
}
// Start tags that may occur inside the head; in EmitTag any other one ends it, even when "</head>"
// is missing.
bool IsHeadElement(std::string_view name) {
  return IsOneOf(name, {"title", "meta", "link", "style", "script", "base", "head"});
}
// These ask for a blank line around them, those of IsBlockElement only for a new line.
bool IsParagraphElement(std::string_view name) {
  return IsOneOf(name,
                 {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "table", "dl", "hr"});
}
bool IsBlockElement(std::string_view name) {
  return IsOneOf(name,
                 {"div",        "li",      "tr",      "dt",      "dd",     "caption",  "thead",
                  "tbody",      "tfoot",   "section", "article", "header", "footer",   "nav",
                  "aside",      "main",    "address", "center",  "form",   "fieldset", "figure",
                  "figcaption", "details", "summary", "body",    "html"});
}

// Only `text` is lowered, so `prefix` has to be in lower case already.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
      return false;
  return true;
}

}  // namespace

void HtmlToText::Feed(std::string_view html, std::string& out) {
  if (finished_) return;
  for (char ch : html) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Line ends are LF from here on, whatever the sender used.
    if (c == '\r') {
      // Kept between calls: if one piece ends in CR and the next starts with LF, the pair still
      // counts as one line end.
      lastCr_ = true;
      Char('\n', out);
      continue;
    }
    if (c == '\n' && lastCr_) {
      lastCr_ = false;
      continue;
    }
    lastCr_ = false;
    Char(c, out);
  }
}

void HtmlToText::Finish(std::string& out) {
  if (finished_) return;
  finished_ = true;
  // Input may stop inside a reference, after a held 0xC2 or after "<"; whatever was held back as
  // possible text is written now. A tag that got further than that is dropped.
  if (ref_ != RefState::None) EndRef(out);
  if (heldC2_) {
    heldC2_ = false;
    Content("\xC2", out);
  }
  if (state_ == State::TagOpen) Content("<", out);
  if (state_ == State::EndTagOpen) Content("</", out);
  state_ = State::Text;
  // Has to come before the list, so that a link still open gets its number in the text.
  CloseLink(out);
  if (started_) out += '\n';
  if (!links_.empty()) {
    // An empty line separates the text from the list; with no text the list starts at once.
    if (started_) out += '\n';
    for (size_t i = 0; i < links_.size(); ++i) {
      out += '[';
      // The index plus one is the number that CloseLink wrote into the text.
      out += std::to_string(i + 1);
      out += "] ";
      out += links_[i];
      out += '\n';
    }
  }
  links_.clear();
  links_.shrink_to_fit();
}

size_t HtmlToText::BufferedBytes() const {
  return tagName_.size() + attrName_.size() + href_.size() + declaration_.size() + rawName_.size() +
         refName_.size() + linkBytes_ + (heldC2_ ? 1 : 0);
}

void HtmlToText::Char(unsigned char c, std::string& out) {
  if (state_ == State::Text)
    TextChar(c, out);
  else
    TagChar(c, out);
}

void HtmlToText::TextChar(unsigned char c, std::string& out) {
  // A true result means the byte belonged to the reference. Otherwise it is treated as ordinary:
  // in "&x<b>" the "<" ends the reference and still opens a tag.
  if (ref_ != RefState::None && RefChar(c, out)) return;
  // 0xC2 may begin a no-break space (C2 A0), whose second byte may arrive only in the next call.
  // Any other follower means the 0xC2 was ordinary and goes out first.
  if (heldC2_) {
    heldC2_ = false;
    if (c == 0xA0) {
      SpecialChar(0xA0, out);
      return;
    }
    Content("\xC2", out);
  }
  if (c == '<') {
    state_ = State::TagOpen;
  } else if (c == '&') {
    ref_ = RefState::Start;
    refInHref_ = false;
  } else if (c == 0xC2) {
    heldC2_ = true;
  } else {
    Visible(c, out);
  }
}

// Handles every state but Text. Where a byte ends one construct and also belongs to the next, the
// state is changed first and the byte is fed in again.
void HtmlToText::TagChar(unsigned char c, std::string& out) {
  switch (state_) {
    case State::Text:
      break;
    case State::TagOpen:
      if (IsAsciiLetter(c)) {
        StartTag(false, c);
      } else if (c == '/') {
        state_ = State::EndTagOpen;
      } else if (c == '!') {
        state_ = State::MarkupDeclaration;
        declaration_.clear();
      } else if (c == '?') {
        state_ = State::BogusComment;
      } else {
        // "a < b": the "<" is text.
        state_ = State::Text;
        Content("<", out);
        // Runs after the return to Text because the byte may itself be "<": in "<<b>" the first is
        // text and the second opens the tag.
        TextChar(c, out);
      }
      break;
    case State::EndTagOpen:
      if (IsAsciiLetter(c))
        StartTag(true, c);
      else if (c == '>')
        state_ = State::Text;
      else
        state_ = State::BogusComment;
      break;
    case State::TagName:
      if (IsBlank(c) || c == '/') {
        state_ = State::BeforeAttrName;
      } else if (c == '>') {
        EmitTag(out);
      } else if (tagName_.size() <= kMaxNameBytes) {
        // Stops at 17 bytes, one over the limit, so EmitTag can tell a name that is too long from
        // one that just fits.
        tagName_ += static_cast<char>(Lower(c));
      }
      break;
    case State::BeforeAttrName:
      if (IsBlank(c) || c == '/') break;
      if (c == '>') {
        EmitTag(out);
        break;
      }
      // A new attribute begins here; its name replaces the previous one, whose role EndAttrName
      // has already recorded.
      attrName_.assign(1, static_cast<char>(Lower(c)));
      state_ = State::AttrName;
      break;
    case State::AttrName:
      if (IsBlank(c) || c == '/' || c == '=' || c == '>') {
        EndAttrName();
        if (c == '=')
          state_ = State::BeforeAttrValue;
        else if (c == '>')
          EmitTag(out);
        else
          state_ = IsBlank(c) ? State::AfterAttrName : State::BeforeAttrName;
      } else if (attrName_.size() <= kMaxNameBytes) {
        attrName_ += static_cast<char>(Lower(c));
      }
      break;
    case State::AfterAttrName:
      if (IsBlank(c)) break;
      if (c == '/') {
        state_ = State::BeforeAttrName;
      } else if (c == '=') {
        state_ = State::BeforeAttrValue;
      } else if (c == '>') {
        EmitTag(out);
      } else {
        attrName_.assign(1, static_cast<char>(Lower(c)));
        state_ = State::AttrName;
      }
      break;
    case State::BeforeAttrValue:
      if (IsBlank(c)) break;
      if (c == '>') {
        EmitTag(out);
        break;
      }
      BeginValue();
      if (c == '"') {
        state_ = State::AttrValueDouble;
      } else if (c == '\'') {
        state_ = State::AttrValueSingle;
      } else {
        state_ = State::AttrValueUnquoted;
        // The byte is already the first of the value, so it goes through the value state at once.
        TagChar(c, out);
      }
      break;
    case State::AttrValueDouble:
    case State::AttrValueSingle:
    case State::AttrValueUnquoted: {
      // In `href="?a=1&b=2"` the "=" after "b" ends the reference: "&b" is added to the address
      // literally and the "=" follows it. Other attributes skip this, as their values are not
      // kept.
      if (capturingHref_ && ref_ != RefState::None && RefChar(c, out)) break;
      bool ends = state_ == State::AttrValueDouble   ? c == '"'
                  : state_ == State::AttrValueSingle ? c == '\''
                                                     : (IsBlank(c) || c == '>');
      if (ends) {
        capturingHref_ = false;
        if (state_ != State::AttrValueUnquoted)
          state_ = State::AfterAttrValue;
        else if (c == '>')
          EmitTag(out);
        else
          state_ = State::BeforeAttrName;
      } else if (capturingHref_) {
        if (c == '&') {
          ref_ = RefState::Start;
          refInHref_ = true;
        } else {
          HrefByte(c);
        }
      }
      break;
    }
    case State::AfterAttrValue:
      if (IsBlank(c) || c == '/') {
        state_ = State::BeforeAttrName;
      } else if (c == '>') {
        EmitTag(out);
      } else {
        // Accepts attributes written without a blank between them, as in `a="1"b="2"`.
        state_ = State::BeforeAttrName;
        TagChar(c, out);
      }
      break;
    case State::MarkupDeclaration: {
      // Grows only while it is a beginning of "--" or "[CDATA[", so it holds a few bytes at most.
      // "<!DOCTYPE" differs at its first letter and is skipped up to ">".
      declaration_ += static_cast<char>(c);
      static constexpr std::string_view kComment = "--";
      static constexpr std::string_view kCData = "[CDATA[";
      if (declaration_ == kComment) {
        state_ = State::Comment;
        closers_ = 2;  // "<!-->" is an empty comment
        declaration_.clear();
      } else if (declaration_ == kCData) {
        state_ = State::CData;
        // Unlike a comment, this starts from zero: "]]" has to be seen before ">" ends the
        // section.
        closers_ = 0;
        declaration_.clear();
      } else if (!kComment.starts_with(declaration_) && !kCData.starts_with(declaration_)) {
        state_ = c == '>' ? State::Text : State::BogusComment;
        declaration_.clear();
      }
      break;
    }
    case State::Comment:
    case State::CData: {
      unsigned char closer = state_ == State::Comment ? '-' : ']';
      // The count stops at 2, so extra closers do no harm and "--->" ends a comment too; any other
      // byte resets it.
      if (c == '>' && closers_ >= 2)
        state_ = State::Text;
      else if (c == closer)
        closers_ = std::min(closers_ + 1, 2);
      else
        closers_ = 0;
      break;
    }
    case State::BogusComment:
      if (c == '>') state_ = State::Text;
      break;
    case State::RawText: {
      // Looking for "</" + name followed by a blank, "/" or ">".
      size_t wanted = 2 + rawName_.size();
      if (rawMatched_ == wanted) {
        if (IsBlank(c) || c == '/' || c == '>') {
          rawMatched_ = 0;
          // StartTag resets the attribute state and knows just one letter, so the full name is set
          // right after it. Feeding `c` then continues as in any end tag.
          StartTag(true, static_cast<unsigned char>(rawName_[0]));
          tagName_ = rawName_;
          TagChar(c, out);
          break;
        }
        // The name goes on, as in "</scripts", so this is no end tag; the current byte is still
        // tested as a possible new "<".
        rawMatched_ = 0;
      }
      unsigned char expected = rawMatched_ == 0 ? '<'
                               : rawMatched_ == 1
                                   ? '/'
                                   : static_cast<unsigned char>(rawName_[rawMatched_ - 2]);
      // After a mismatch only a "<" can start again, because it occurs nowhere else in the
      // pattern. In "<</style>" the second "<" sets the count to 1 and the match succeeds.
      if (Lower(c) == expected)
        ++rawMatched_;
      else
        rawMatched_ = c == '<' ? 1 : 0;
      break;
    }
  }
}

void HtmlToText::StartTag(bool endTag, unsigned char first) {
  endTag_ = endTag;
  tagName_.assign(1, static_cast<char>(Lower(first)));
  attrName_.clear();
  hrefAttr_ = false;
  hrefSeen_ = false;
  capturingHref_ = false;
  href_.clear();
  state_ = State::TagName;
}

void HtmlToText::EndAttrName() {
  // Only the first href of a start tag <a> counts, as in browsers.
  hrefAttr_ = !endTag_ && !hrefSeen_ && tagName_ == "a" && attrName_ == "href";
  if (hrefAttr_) hrefSeen_ = true;
}

// Clears `hrefAttr_` so that it serves one value only. For `<a href class="x">` EndAttrName has
// already reset it at "class", and "x" is not taken for an address.
void HtmlToText::BeginValue() {
  capturingHref_ = hrefAttr_;
  hrefAttr_ = false;
}

void HtmlToText::HrefByte(unsigned char c) {
  // Browsers drop tabs and line ends anywhere in a URL and blanks around it.
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return;
  if (href_.empty() && c == ' ') return;
  // One byte beyond the limit marks the URL as too long.
  if (href_.size() <= kMaxUrlBytes) href_ += static_cast<char>(c);
}

void HtmlToText::EmitTag(std::string& out) {
  // Set before the name is looked at, since a raw text element replaces it with RawText below.
  state_ = State::Text;
  capturingHref_ = false;
  // A name over the limit was cut off and becomes empty, so it matches no element.
  std::string_view name = tagName_.size() <= kMaxNameBytes ? std::string_view(tagName_) : "";
  if (!endTag_) {
    // Comes before the actions below, because Break, Blank and Content do nothing while in the
    // head.
    if (inHead_ && !IsHeadElement(name)) inHead_ = false;
    if (name == "head") {
      inHead_ = true;
    } else if (IsRawTextElement(name)) {
      state_ = State::RawText;
      rawName_ = name;
      rawMatched_ = 0;
    } else if (name == "a") {
      // A new <a> ends one that was never closed, and a link without a usable address then leaves
      // no number open.
      CloseLink(out);
      OpenLink(out);
    } else if (name == "br") {
      LineEnd();
    } else if (name == "li") {
      Break(1);
      // Without a bound, thousands of nested lists (a few bytes each) would
      // make every item a line of thousands of blanks.
      for (int i = 1; i < std::min(listDepth_, kMaxListIndent); ++i) {
        // Blank would be swallowed at the start of a line, hence hard spaces. A list at depth 3
        // runs the loop twice and indents by four.
        HardSpace();
        HardSpace();
      }
      Content("*", out);
      Blank();
    } else if (name == "ul" || name == "ol") {
      // Only the outermost list is set off by an empty line; a nested one starts on the next line.
      Break(listDepth_ == 0 ? 2 : 1);
      ++listDepth_;
    } else if (name == "pre") {
      Break(2);
      ++preDepth_;
    } else if (IsParagraphElement(name)) {
      Break(2);
    } else if (IsBlockElement(name)) {
      Break(1);
    } else if (name == "td" || name == "th") {
      // Cells of a row stay on one line with a space between them; "tr" starts the new line.
      Blank();
    }
  } else {
    if (name == "head") {
      inHead_ = false;
    } else if (name == "a") {
      CloseLink(out);
    } else if (name == "br") {
      LineEnd();
    } else if (name == "ul" || name == "ol") {
      // Lowered first, so the break below sees the depth outside the list. The floor of zero
      // absorbs stray end tags, as it does for "pre".
      listDepth_ = std::max(0, listDepth_ - 1);
      Break(listDepth_ == 0 ? 2 : 1);
    } else if (name == "pre") {
      Break(2);
      preDepth_ = std::max(0, preDepth_ - 1);
    } else if (IsParagraphElement(name)) {
      Break(2);
    } else if (IsBlockElement(name)) {
      Break(1);
    }
  }
  // Cleared last because `name` is a view into `tagName_`.
  tagName_.clear();
  attrName_.clear();
  href_.clear();
}

void HtmlToText::OpenLink(std::string&) {
  if (!hrefSeen_ || href_.size() > kMaxUrlBytes) return;
  std::string_view url = href_;
  while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
  // Relative addresses, fragments and other schemes get no number; the link text itself is still
  // written.
  if (!StartsWithNoCase(url, "http:") && !StartsWithNoCase(url, "https:") &&
      !StartsWithNoCase(url, "ftp:") && !StartsWithNoCase(url, "mailto:"))
    return;
  // A repeated address shares the number of its first use. The search precedes the limits below,
  // so known addresses keep working once the list is full.
  for (size_t i = 0; i < links_.size(); ++i) {
    if (links_[i] == url) {
      // Numbers start at 1 because 0 means that no link is open.
      openLink_ = static_cast<int>(i + 1);
      return;
    }
  }
  if (links_.size() >= kMaxLinks || linkBytes_ + url.size() > kMaxLinkBytes) return;
  links_.emplace_back(url);
  linkBytes_ += url.size();
  openLink_ = static_cast<int>(links_.size());
}

void HtmlToText::CloseLink(std::string& out) {
  if (openLink_ == 0) return;
  int number = openLink_;
  openLink_ = 0;
  if (inHead_) return;
  // Puts one space before the number, "here [1]", unless a blank is already waiting or the line is
  // empty.
  if (!LineEmpty() && pendingSpaces_ == 0) pendingSpaces_ = 1;
  Content("[" + std::to_string(number) + "]", out);
}

// Returns true when `c` was used up. On false the reference is finished, its text has been
// delivered, and the caller still has to handle `c`.
bool HtmlToText::RefChar(unsigned char c, std::string& out) {
  switch (ref_) {
    case RefState::None:
      return false;
    case RefState::Start:
      if (c == '#') {
        ref_ = RefState::Hash;
        return true;
      }
      if (IsAlnum(c)) {
        refName_.assign(1, static_cast<char>(c));
        ref_ = RefState::Named;
        return true;
      }
      ref_ = RefState::None;
      RefLiteral("&", out);
      return false;
    case RefState::Named:
      if (IsAlnum(c) && refName_.size() < kMaxRefName) {
        refName_ += static_cast<char>(c);
        return true;
      }
      // Names count only with their ";": "&copy 2" stays as written, and an unknown name is given
      // back with its semicolon.
      if (c == ';') {
        ref_ = RefState::None;
        std::string_view text = FindHtmlEntity(refName_);
        if (text.empty()) {
          RefLiteral("&" + refName_ + ";", out);
        } else {
          RefText(text, out);
        }
        refName_.clear();
        return true;
      }
      ref_ = RefState::None;
      RefLiteral("&" + refName_, out);
      refName_.clear();
      return false;
    case RefState::Hash:
      if (c == 'x' || c == 'X') {
        // Remembers whether "x" or "X" was written, so that a reference without digits can be
        // given back unchanged.
        refName_.assign(1, static_cast<char>(c));
        ref_ = RefState::HexMark;
        return true;
      }
      if (IsAsciiDigit(c)) {
        refValue_ = c - '0';
        ref_ = RefState::Decimal;
        return true;
      }
      ref_ = RefState::None;
      RefLiteral("&#", out);
      return false;
    case RefState::HexMark:
      if (HexValue(c) >= 0) {
        refValue_ = static_cast<uint32_t>(HexValue(c));
        refName_.clear();
        ref_ = RefState::Hex;
        return true;
      }
      ref_ = RefState::None;
      RefLiteral("&#" + refName_, out);
      refName_.clear();
      return false;
    case RefState::Decimal:
    case RefState::Hex: {
      int base = ref_ == RefState::Decimal ? 10 : 16;
      int digit = base == 10 ? (IsAsciiDigit(c) ? c - '0' : -1) : HexValue(c);
      if (digit >= 0) {
        // Saturates: any number of digits is read without growing anything.
        uint64_t value = uint64_t(refValue_) * base + digit;
        refValue_ = value >= kTooLarge ? kTooLarge : static_cast<uint32_t>(value);
        return true;
      }
      ref_ = RefState::None;
      RefCodePoint(ReferencedCodePoint(refValue_), out);
      // The ";" is swallowed, any other byte is handed back: "&#65;b" and "&#65 b" both start with
      // "A", but the second keeps its blank.
      return c == ';';
    }
  }
  return false;
}

// Gives the same results as RefChar when the input ends early: "&#65" is complete without its ";"
// and yields "A", while a name without one stays literal.
void HtmlToText::EndRef(std::string& out) {
  RefState was = ref_;
  ref_ = RefState::None;
  switch (was) {
    case RefState::None:
      break;
    case RefState::Start:
      RefLiteral("&", out);
      break;
    case RefState::Named:
      RefLiteral("&" + refName_, out);
      break;
    case RefState::Hash:
      RefLiteral("&#", out);
      break;
    case RefState::HexMark:
      RefLiteral("&#" + refName_, out);
      break;
    case RefState::Decimal:
    case RefState::Hex:
      RefCodePoint(ReferencedCodePoint(refValue_), out);
      break;
  }
  refName_.clear();
}

// `refInHref_`, set at the "&", decides whether the result goes to the address or to the text.
void HtmlToText::RefLiteral(std::string_view text, std::string& out) {
  if (refInHref_) {
    for (char c : text) HrefByte(static_cast<unsigned char>(c));
  } else {
    Content(text, out);
  }
}

void HtmlToText::RefText(std::string_view text, std::string& out) {
  if (refInHref_) {
    for (char c : text) HrefByte(static_cast<unsigned char>(c));
  } else if (text.size() == 1) {
    // Goes on to Visible and not back through TextChar, so a decoded "<" or "&" is plain text and
    // cannot open a tag or another reference.
    SpecialChar(static_cast<unsigned char>(text[0]), out);
  } else if (text == "\xC2\xA0") {
    SpecialChar(0xA0, out);
  } else {
    Content(text, out);
  }
}

void HtmlToText::RefCodePoint(uint32_t cp, std::string& out) {
  if (refInHref_) {
    std::string bytes;
    AppendUtf8(cp, bytes);
    for (char c : bytes) HrefByte(static_cast<unsigned char>(c));
    return;
  }
  SpecialChar(cp, out);
}

// A character from a reference or a raw U+00A0: blanks and the no-break space
// act as they would written out.
void HtmlToText::SpecialChar(uint32_t cp, std::string& out) {
  if (cp == 0xA0) {
    // In preformatted text the no-break space is written directly; elsewhere it waits as a hard
    // space and also comes out as an ordinary one.
    if (preDepth_ > 0)
      Content(" ", out);
    else
      HardSpace();
  } else if (cp == '\r') {
    Visible('\n', out);
  } else if (cp < 0x80) {
    Visible(static_cast<unsigned char>(cp), out);
  } else {
    std::string bytes;
    AppendUtf8(cp, bytes);
    Content(bytes, out);
  }
}

// Outside "pre" a line end is just a blank and runs of blanks shrink to one; inside, both keep
// their effect.
void HtmlToText::Visible(unsigned char c, std::string& out) {
  if (c == '\n') {
    if (preDepth_ > 0)
      LineEnd();
    else
      Blank();
  } else if (IsBlank(c)) {
    if (preDepth_ > 0)
      Content(std::string_view(reinterpret_cast<const char*>(&c), 1), out);
    else
      Blank();
  } else {
    Content(std::string_view(reinterpret_cast<const char*>(&c), 1), out);
  }
}

// Writes the pending line ends, then the pending spaces, then the bytes, so spaces counted after a
// break become the indentation of the new line. Nothing is written for pending blanks until text
// follows, so lines do not end in them.
void HtmlToText::Content(std::string_view bytes, std::string& out) {
  if (inHead_) return;
  if (started_ && pendingNewlines_ > 0) out.append(std::min(pendingNewlines_, 2), '\n');
  pendingNewlines_ = 0;
  out.append(pendingSpaces_, ' ');
  pendingSpaces_ = 0;
  out += bytes;
  started_ = true;
  lastBlank_ = false;
}

void HtmlToText::Blank() {
  if (inHead_) return;
  // Blanks at the start of a line vanish, unless hard spaces are already waiting there.
  if (LineEmpty() && pendingSpaces_ == 0) return;
  if (!lastBlank_) {
    ++pendingSpaces_;
    lastBlank_ = true;
  }
}

// Clears `lastBlank_`, so a following blank counts again: "a", a no-break space, a blank and "b"
// come out with two spaces, where two plain blanks would give one.
void HtmlToText::HardSpace() {
  if (inHead_) return;
  ++pendingSpaces_;
  lastBlank_ = false;
}

void HtmlToText::Break(int lines) {
  if (inHead_) return;
  pendingSpaces_ = 0;
  lastBlank_ = false;
  // Takes the larger request instead of adding up: "</p><p>" asks for 2 twice and gets one empty
  // line. Before the first text nothing is requested.
  if (started_) pendingNewlines_ = std::max(pendingNewlines_, lines);
}

void HtmlToText::LineEnd() {
  if (inHead_) return;
  pendingSpaces_ = 0;
  lastBlank_ = false;
  // Adds up, unlike Break, but stops at 2: three "<br>" in a row still give one empty line. A
  // "<br>" just before "</div>" stays a single line end, as Break(1) adds nothing to it.
  if (started_) pendingNewlines_ = std::min(pendingNewlines_ + 1, 2);
}

// Finish is needed even for complete input, as it writes the last line end and the list of links.
std::string HtmlToPlainText(std::string_view html) {
  HtmlToText converter;
  std::string text;
  converter.Feed(html, text);
  converter.Finish(text);
  return text;
}

}  // namespace mime
