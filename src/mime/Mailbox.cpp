// Address lists read token by token: words, quoted strings, comments, domain
// literals and the special characters between them; then each entry of the
// list is tried in turn until one has a well-formed address.
#include "mime/Mailbox.h"

#include <vector>

namespace mime {
namespace {

enum class Kind { Word, Quoted, Comment, Literal, Special };

struct Token {
  Kind Type = Kind::Word;
  std::string Text;          // unquoted; the special character itself
  bool SpaceBefore = false;  // blanks or a comment stand before it
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsSpecial(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == ':' ||
         c == ';' || c == '@' || c == '\\' || c == ',' || c == '.' || c == '"';
}

// An atom character of RFC 5322, or any byte of a UTF-8 address (RFC 6532).
bool IsAtext(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if (c <= 32 || c == 127) return false;
  return !IsSpecial(ch);
}

// The end of the encoded word ("=?charset?x?text?=") at `at`, or `at` when
// there is none. Mailers put specials (",", ".") inside the text of encoded
// words in display names, so such a word is read whole, as one word.
size_t EncodedWordEnd(std::string_view text, size_t at) {
  if (text.substr(at, 2) != "=?") return at;
  size_t marks = 0;
  for (size_t i = at + 2; i + 1 < text.size() && !IsSpace(text[i]); ++i) {
    if (text[i] != '?') continue;
    if (++marks == 3) return text[i + 1] == '=' ? i + 2 : at;
  }
  return at;
}

// Reads a quoted string or a comment from just after its opening character
// to just after its end (or to the end of the text); escapes taken out.
// Nested comments keep their parentheses.
std::string ReadEnclosed(std::string_view text, size_t& at, char open, char close) {
  std::string inner;
  int depth = 1;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '\r' || c == '\n') continue;  // a fold, not text
    if (c == '\\' && at < text.size()) {
      inner += text[at++];
      continue;
    }
    if (c == close && --depth == 0) break;
    if (open != close && c == open) ++depth;
    inner += c;
  }
  return inner;
}

std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  bool space = false;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (IsSpace(c)) {
      space = true;
      ++at;
      continue;
    }
    Token token;
    token.SpaceBefore = space;
    space = false;
    if (c == '"') {
      ++at;
      token.Type = Kind::Quoted;
      token.Text = ReadEnclosed(text, at, '"', '"');
    } else if (c == '(') {
      ++at;
      token.Type = Kind::Comment;
      token.Text = ReadEnclosed(text, at, '(', ')');
      space = true;  // a comment separates words as a blank does
    } else if (c == '[') {
      const size_t end = text.find(']', at);
      const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
      token.Type = Kind::Literal;
      token.Text = std::string(text.substr(at, stop - at));
      at = stop;
    } else if (const size_t end = EncodedWordEnd(text, at); end != at) {
      token.Text = std::string(text.substr(at, end - at));
      at = end;
    } else if (IsSpecial(c)) {
      token.Type = Kind::Special;
      token.Text = std::string(1, c);
      ++at;
    } else {
      const size_t start = at;
      while (at < text.size() && !IsSpace(text[at]) && !IsSpecial(text[at]) &&
             EncodedWordEnd(text, at) == at)
        ++at;
      token.Text = std::string(text.substr(start, at - start));
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool IsSpecial(const Token& token, char c) {
  return token.Type == Kind::Special && token.Text[0] == c;
}

bool IsAtom(const Token& token) {
  if (token.Type != Kind::Word || token.Text.empty()) return false;
  for (char c : token.Text)
    if (!IsAtext(c)) return false;
  return true;
}

std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// local-part "@" domain out of the tokens [begin, end), comments skipped
// (and, outside angle brackets, a stray ">"). Empty when they are no address.
std::string AddressOf(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::vector<const Token*> parts;
  for (size_t i = begin; i < end; ++i) {
    const Token& t = tokens[i];
    if (t.Type == Kind::Comment || IsSpecial(t, '>')) continue;
    parts.push_back(&t);
  }
  std::string address;
  size_t i = 0;
  // The local part: words separated by dots.
  for (;;) {
    if (i >= parts.size()) return {};
    const Token& word = *parts[i++];
    if (word.Type == Kind::Quoted) {
      for (char c : word.Text)
        if (static_cast<unsigned char>(c) < 32 || c == 127) return {};
      address += Quote(word.Text);
    } else if (IsAtom(word)) {
      address += word.Text;
    } else {
      return {};
    }
    if (i < parts.size() && IsSpecial(*parts[i], '.')) {
      address += '.';
      ++i;
      continue;
    }
    break;
  }
  if (i >= parts.size() || !IsSpecial(*parts[i], '@')) return {};
  address += '@';
  ++i;
  if (i < parts.size() && parts[i]->Type == Kind::Literal) {
    const std::string& literal = parts[i]->Text;
    if (literal.size() < 3 || literal.back() != ']') return {};
    for (size_t k = 1; k + 1 < literal.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(literal[k]);
      if (c <= 32 || c == 127 || c == '[' || c == '\\') return {};
    }
    address += literal;
    ++i;
  } else {
    for (;;) {
      if (i >= parts.size() || !IsAtom(*parts[i])) return {};
      address += parts[i++]->Text;
      if (i < parts.size() && IsSpecial(*parts[i], '.')) {
        address += '.';
        ++i;
        continue;
      }
      break;
    }
  }
  return i == parts.size() ? address : std::string();
}

// The words of a display name, joined as they were spaced, comments left out.
std::string PhraseOf(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string phrase;
  for (size_t i = begin; i < end; ++i) {
    const Token& t = tokens[i];
    if (t.Type == Kind::Comment) continue;
    if (!phrase.empty() && t.SpaceBefore) phrase += ' ';
    phrase += t.Text;
  }
  return phrase;
}

// The text of the last comment in [begin, end) that nothing but comments
// follows.
std::string TrailingComment(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string comment;
  for (size_t i = end; i > begin; --i) {
    const Token& t = tokens[i - 1];
    if (t.Type != Kind::Comment) break;
    if (comment.empty()) comment = t.Text;
  }
  // Blanks at either end of a comment are no part of the name.
  const size_t first = comment.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return comment.substr(first, comment.find_last_not_of(" \t\r\n") + 1 - first);
}

// One entry of the list, tokens [begin, end).
bool ReadEntry(const std::vector<Token>& tokens, size_t begin, size_t end, Mailbox& mailbox) {
  size_t open = begin;
  while (open < end && !IsSpecial(tokens[open], '<')) ++open;
  if (open == end) {
    std::string address = AddressOf(tokens, begin, end);
    if (address.empty()) return false;
    mailbox.Address = std::move(address);
    mailbox.Name = TrailingComment(tokens, begin, end);
    return true;
  }
  size_t close = open + 1;
  while (close < end && !IsSpecial(tokens[close], '>')) ++close;
  // An old source route ("<@relay.org:user@host>") goes.
  size_t start = open + 1;
  for (size_t i = open + 1; i < close; ++i)
    if (IsSpecial(tokens[i], ':')) start = i + 1;
  std::string address = AddressOf(tokens, start, close);
  if (address.empty()) return false;
  mailbox.Address = std::move(address);
  mailbox.Name = PhraseOf(tokens, begin, open);
  if (mailbox.Name.empty() && close < end) mailbox.Name = TrailingComment(tokens, close + 1, end);
  return true;
}

}  // namespace

bool FirstMailbox(std::string_view value, Mailbox& mailbox) {
  const std::vector<Token> tokens = Tokens(value);
  // Commas inside angle brackets belong to a source route; after a "<" that
  // is never closed they separate entries again.
  size_t lastClose = 0;
  for (size_t i = 0; i < tokens.size(); ++i)
    if (IsSpecial(tokens[i], '>')) lastClose = i;
  size_t begin = 0;
  bool inAngle = false;
  for (size_t i = 0; i <= tokens.size(); ++i) {
    if (i < tokens.size()) {
      const Token& t = tokens[i];
      if (IsSpecial(t, '<') && i < lastClose) inAngle = true;
      if (IsSpecial(t, '>')) inAngle = false;
      if (inAngle || t.Type != Kind::Special) continue;
      if (t.Text[0] == ':') {
        // A group's name ends here; its members follow.
        begin = i + 1;
        continue;
      }
      if (t.Text[0] != ',' && t.Text[0] != ';') continue;
    }
    Mailbox entry;
    if (begin < i && ReadEntry(tokens, begin, i, entry)) {
      mailbox = std::move(entry);
      return true;
    }
    begin = i + 1;
    inAngle = false;
  }
  return false;
}

}  // namespace mime
