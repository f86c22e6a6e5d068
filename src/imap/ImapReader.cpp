/*
 * Turns the bytes of an IMAP server into tagged responses, picks single values out of their text,
 * and spells strings and folder names for commands. ReadResponse gathers lines through ReadLine; a
 * line ending in a literal mark makes it call the handler, which has to take the literal's bytes
 * from the same reader before the next line is read. ReadLine and ReadBytes share one buffer and
 * read position, which Fill replenishes once everything in it is used up. The parsers work on the
 * gathered text alone, where a literal is just its "{N}" mark, and do not touch the stream.
 */
#include "imap/ImapReader.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts plain digits only: no sign, no blank, at most 19 characters, leading zeros included.
// After a false result `value` may hold the digits read so far, so callers use it only on true.
bool ParseNumber(std::string_view text, int64_t limit, int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so the sum cannot overflow. With limit 4294967295 and value
    // 429496729, a next digit 5 passes (4294967290 / 10 = 429496729), while a 6 is refused
    // (4294967289 / 10 = 429496728).
    if (value > (limit - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

/// Splits the inside of a parenthesised list into its items at depth one:
/// atoms, quoted strings, literals ("{N}") and nested lists each one item.
/// Bounded by the text: every step consumes at least one byte.
std::vector<std::string_view> ListItems(std::string_view list) {
  std::vector<std::string_view> items;
  size_t at = 0;
  while (at < list.size()) {
    if (list[at] == ' ') {
      ++at;
      continue;
    }
    const size_t start = at;
    if (list[at] == '"') {
      ++at;
      while (at < list.size() && list[at] != '"') at += list[at] == '\\' ? 2 : 1;
      // Steps over the closing quote. A backslash as the last byte moves the position one past the
      // end, and the clamp brings it back so that substr gets a valid range.
      at = std::min(at + 1, list.size());
    } else if (list[at] == '(' || list[at] == '[') {
      int depth = 0;
      for (; at < list.size(); ++at) {
        if (list[at] == '(' || list[at] == '[') ++depth;
        if ((list[at] == ')' || list[at] == ']') && --depth == 0) {
          ++at;
          break;
        }
      }
    } else {
      // An atom may carry a section in brackets, blanks and all: BODY[HEADER.FIELDS (A B)].
      int depth = 0;
      for (; at < list.size(); ++at) {
        if (list[at] == '[') ++depth;
        if (list[at] == ']' && depth > 0) --depth;
        if (depth == 0 && (list[at] == ' ' || list[at] == '(' || list[at] == ')')) break;
      }
      if (at == start) ++at;  // a stray ")" is an item of its own
    }
    items.push_back(list.substr(start, at - start));
  }
  return items;
}

/// Whether the text ends in "{digits}" or "{digits+}", whatever their value.
bool EndsInLiteralMark(std::string_view text) {
  // Tells a literal too large to count from ordinary text, since TrailingLiteral gives -1 for
  // both.
  if (text.empty() || text.back() != '}') return false;
  const size_t open = text.rfind('{');
  if (open == std::string_view::npos) return false;
  std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Call it only when at_ equals count_, because the read overwrites the buffer from its start. The
// end is remembered: after one failed or empty read the stream is not asked again.
bool ImapReader::Fill() {
  if (ended_) return false;
  const int32_t got = stream_.Read(buffer_, static_cast<int32_t>(sizeof buffer_));
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  count_ = static_cast<size_t>(got);
  at_ = 0;
  return true;
}

ImapReader::Line ImapReader::ReadLine(std::string& line, size_t maxLength) {
  line.clear();
  for (;;) {
    if (at_ == count_ && !Fill()) return Line::Ended;
    const char* begin = buffer_ + at_;
    const char* end = buffer_ + count_;
    const char* lf = std::find(begin, end, '\n');
    const size_t take = static_cast<size_t>(lf - begin);
    if (line.size() + take > maxLength + 1) {
      // The CR of a line of exactly maxLength bytes may still come; anything
      // beyond is too long, and is left unread.
      return Line::TooLong;
    }
    line.append(begin, take);
    at_ += take;
    if (lf != end) {
      ++at_;
      // The CR is taken off the gathered line, not looked for in the buffer, so a CR LF split
      // between two reads is still recognised.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() > maxLength ? Line::TooLong : Line::Ok;
    }
  }
}

bool ImapReader::ReadBytes(int64_t size, const std::function<bool(std::string_view)>& sink) {
  while (size > 0) {
    if (at_ == count_ && !Fill()) return false;
    const size_t take = static_cast<size_t>(std::min<int64_t>(size, count_ - at_));
    const std::string_view piece(buffer_ + at_, take);
    // The piece counts as read before the sink sees it, so a sink that says false has still
    // consumed it. The piece points into the buffer and is overwritten by a later Fill.
    at_ += take;
    size -= static_cast<int64_t>(take);
    if (!sink(piece)) return false;
  }
  return true;
}

int64_t TrailingLiteral(std::string_view text) {
  if (text.empty() || text.back() != '}') return -1;
  const size_t open = text.rfind('{');
  if (open == std::string_view::npos) return -1;
  // The text ends in "}", so the mark is at least two characters long and the length cannot wrap:
  // "{300}" gives 5 - 0 - 2 = 3 digits. An empty "{}" fails in ParseNumber.
  std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  int64_t value = 0;
  if (!ParseNumber(digits, INT64_MAX, value)) return -1;
  return value;
}

// On any result but Ok the response may be partly filled and the reader may stand in the middle of
// it, so what follows cannot be taken for the start of a new response.
ResponseRead ReadResponse(ImapReader& reader, ImapResponse& response, size_t maxText,
                          const LiteralHandler& onLiteral) {
  response = ImapResponse{};
  std::string line;
  bool first = true;
  for (;;) {
    const size_t room = maxText - std::min(maxText, response.Text.size());
    // The first line also carries the tag, which is not part of the text, hence the 64 extra
    // bytes. Later lines get only what the earlier ones left of maxText.
    switch (reader.ReadLine(line, room + (first ? 64 : 0))) {
      case ImapReader::Line::TooLong:
        return ResponseRead::TooLong;
      case ImapReader::Line::Ended:
        return ResponseRead::Ended;
      case ImapReader::Line::Ok:
        break;
    }
    if (first) {
      first = false;
      const size_t blank = line.find(' ');
      response.Tag = line.substr(0, blank);
      if (response.Tag.empty() || response.Tag.size() > 64) return ResponseRead::Malformed;
      line.erase(0, blank == std::string::npos ? line.size() : blank + 1);
      // A continuation request carries free text (or base64), never literals.
      if (response.Tag == "+") {
        response.Text = line;
        return ResponseRead::Ok;
      }
    }
    // The extra room for the tag may have let in too much text, so the sum is checked again once
    // the tag is cut off.
    if (response.Text.size() + line.size() > maxText) return ResponseRead::TooLong;
    response.Text += line;
    const int64_t literal = TrailingLiteral(line);
    if (literal < 0) {
      // A literal whose size does not fit cannot be read past.
      return EndsInLiteralMark(line) ? ResponseRead::Malformed : ResponseRead::Ok;
    }
    // Bytes of the literal left unread here would be parsed as response lines in the next round.
    // After the handler succeeds, the loop appends the rest of the response directly behind the
    // mark.
    if (!onLiteral(response.Text, literal)) return ResponseRead::Refused;
  }
}

std::string FirstWord(std::string_view text) {
  // Without a blank, find gives npos and the minimum becomes 64, so an endless word is cut there.
  return Upper(text.substr(0, std::min(text.find(' '), size_t{64})));
}

bool ResponseCodeNumber(std::string_view text, std::string_view code, uint32_t& value) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view rest = text.substr(blank + 1);
  if (rest.empty() || rest[0] != '[') return false;
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  // For "OK [UIDVALIDITY 123] done" this is "UIDVALIDITY 123", split below at its blank into code
  // and number. `value` is written only on success.
  const std::string_view inside = rest.substr(1, close - 1);
  const size_t space = inside.find(' ');
  if (space == std::string_view::npos || Upper(inside.substr(0, space)) != Upper(code))
    return false;
  int64_t number = 0;
  if (!ParseNumber(inside.substr(space + 1), UINT32_MAX, number) || number == 0) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool ExistsCount(std::string_view text, int64_t& count) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || Upper(text.substr(blank + 1)) != "EXISTS") return false;
  return ParseNumber(text.substr(0, blank), INT64_MAX, count);
}

bool ParseFetch(std::string_view text, FetchItems& items) {
  items = FetchItems{};
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  if (!ParseNumber(text.substr(0, blank), INT64_MAX, items.Number)) return false;
  std::string_view rest = text.substr(blank + 1);
  if (rest.size() < 7 || Upper(rest.substr(0, 7)) != "FETCH (") return false;
  rest.remove_prefix(7);
  // Removes the parenthesis closing the whole list, so that ListItems sees only the names and
  // values inside it.
  if (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  const std::vector<std::string_view> list = ListItems(rest);
  // Items come as name and value in turn: "UID 5 BODY[] {300} FLAGS (\Seen)" makes three pairs. A
  // name without a value is dropped, a repeated one overwrites the earlier, and an unusable number
  // leaves the default.
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    const std::string name = Upper(list[i]);
    int64_t number = 0;
    if (name == "UID" && ParseNumber(list[i + 1], UINT32_MAX, number) && number > 0) {
      items.Uid = static_cast<uint32_t>(number);
    } else if (name == "RFC822.SIZE" && ParseNumber(list[i + 1], INT64_MAX, number)) {
      items.Size = number;
    }
  }
  return true;
}

bool LiteralIsWholeMessage(std::string_view before) {
  const size_t open = before.rfind('{');
  if (open == std::string_view::npos) return false;
  std::string_view name = before.substr(0, open);
  if (name.empty() || name.back() != ' ') return false;
  name.remove_suffix(1);
  // Cuts at the last blank or "(", so "12 FETCH (UID 5 BODY[]" gives "BODY[]", and a header
  // section such as "BODY[HEADER.FIELDS (A B)]" gives "B)]", which matches nothing.
  const size_t start = name.find_last_of(" (");
  const std::string item = Upper(start == std::string_view::npos ? name : name.substr(start + 1));
  return item == "BODY[]" || item == "RFC822";
}

bool QuoteImapString(std::string_view text, std::string& quoted) {
  quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\r' || byte == '\n' || byte >= 0x80) return false;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return true;
}

std::string ImapFolderName(std::string_view utf8) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<uint16_t> units;  // UTF-16 waiting to be written in base64
  auto flush = [&] {
    if (units.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t unit : units) {
      // At most 4 bits are left over from the unit before, so 20 bits are in use at once. U+00E9
      // gives "A" and "O" here and leaves 1001.
      bits = (bits << 16) | unit;
      count += 16;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 0x3F];
      }
      bits &= (1u << count) - 1;
    }
    // The leftover bits are filled up with zeros on the right: 1001 becomes 100100, or 36, which
    // is "k", so U+00E9 is written as "&AOk-".
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
    units.clear();
  };
  size_t at = 0;
  while (at < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      // Waiting units must be written before the plain character, or the name would come out in
      // the wrong order.
      flush();
      out += byte == '&' ? std::string("&-") : std::string(1, static_cast<char>(byte));
      ++at;
      continue;
    }
    // One UTF-8 sequence; a broken one stands for its first byte (Latin-1).
    uint32_t code = byte;
    size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the name fails this test and is taken as a single byte, so
    // nothing past the end is read. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (length > 1 && at + length <= utf8.size()) {
      uint32_t value = byte & (0x7F >> length);
      bool valid = true;
      for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(utf8[at + i]);
        if ((next & 0xC0) != 0x80) valid = false;
        value = (value << 6) | (next & 0x3F);
      }
      if (valid && value <= 0x10FFFF) {
        code = value;
      } else {
        length = 1;
      }
    } else {
      length = 1;
    }
    at += length;
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
    // and DE00. The bound of 0x10FFFF above keeps the first half within DBFF.
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  flush();
  return out;
}
