// The mail of a sender with a Charset: the netmail text in UTF-8, the header
// texts as encoded words, a date with its zone, a Message-ID, and the 7-bit
// form for servers that do not take 8-bit text.

#include <cerrno>
#include <cstdio>
#include <vector>

#include "charset/Charset.h"
#include "config/Config.h"
#include "config/Xlt.h"
#include "outbound/Compose.h"
#include "platform/Clock.h"
#include "smtp/SendMail.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

namespace {

// RFC 5322 allows 998 octets in a line; a longer one must be encoded.
constexpr size_t kMaxLineOctets = 998;
constexpr size_t kMaxQuotedPrintableLine = 76;
constexpr int32_t kConvertBlock = 65536;
constexpr size_t kMaxKludgePiece = 255;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The DOS code pages: a netmail marked IBMPC was written in the code page of
// the writer's PC, which for a user of one of these is the user's own.
bool IsDosCodePage(const charset::FidoCharset& set) {
  for (const char* name : {"CP437", "CP850", "CP852", "CP848", "CP866"})
    if (set.Identifier == name) return true;
  return false;
}

std::string_view FirstWord(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t end = text.find(' ');
  return text.substr(0, end);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int WeekDayOf(int year, int month, int day) {
  const int64_t days = DaysFromCivil(year, month, day);
  return static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

bool ReadNumber(std::string_view text, int& value) {
  if (text.empty() || text.size() > 4) return false;
  value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "07 Mar 97  14:22:05" or "Fri  7 Mar 97 14:22" into a local time.
bool ParseStoredDate(const std::string& stored, platform::LocalTime& time) {
  std::vector<std::string_view> words;
  std::string_view rest(stored);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!words.empty() && words.front().size() == 3 && !IsDigit(words.front()[0]))
    words.erase(words.begin());
  if (words.size() < 4) return false;
  int day = 0, year = 0, month = 0;
  if (!ReadNumber(words[0], day) || !ReadNumber(words[2], year)) return false;
  for (int m = 0; m < 12; ++m)
    if (UpperCase(std::string(words[1])) == UpperCase(kMonths[m])) month = m + 1;
  std::string_view clock = words[3];
  int hour = 0, minute = 0, second = 0;
  if (clock.size() < 5 || clock[2] != ':' || !ReadNumber(clock.substr(0, 2), hour) ||
      !ReadNumber(clock.substr(3, 2), minute))
    return false;
  if (clock.size() >= 8 && clock[5] == ':' && !ReadNumber(clock.substr(6, 2), second)) return false;
  if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  const platform::LocalTime now = platform::Clk().Now();
  if (words[2].size() <= 2) {
    year += now.Year / 100 * 100;
    if (year > now.Year + 1) year -= 100;
  }
  time.Year = year;
  time.Month = month;
  time.Day = day;
  time.Hour = hour;
  time.Minute = minute;
  time.Second = second > 59 ? 59 : second;
  time.WeekDay = WeekDayOf(year, month, day);
  return true;
}

bool NeedsEncoding(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte >= 127) return true;
  }
  return false;
}

// A word that may stand in a display name as it is.
bool IsAtom(const std::string& word) {
  for (char c : word) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) == std::string_view::npos)
      return false;
  }
  // "=?" would start an encoded word to a reader.
  return !word.empty() && word.find("=?") == std::string::npos;
}

bool IsAttributeCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The header line (without its end) of a part's transfer encoding, and
// whether it names text that may hold 8-bit bytes.
bool IsTextEncodingLine(const std::string& line) {
  const std::string upper = UpperCase(line);
  const std::string name = "CONTENT-TRANSFER-ENCODING:";
  if (upper.compare(0, name.size(), name) != 0) return false;
  const std::string value = Trim(upper.substr(name.size()));
  return value == "8BIT" || value == "7BIT";
}

}  // namespace

const charset::FidoCharset& NetmailCharset(const std::string& workFile,
                                           const charset::FidoCharset& userSet) {
  TextReader reader(workFile);
  if (!reader.IsOpen()) return userSet;
  std::string piece;
  bool endsLine = false;
  while (reader.ReadPiece(piece, kMaxKludgePiece, endsLine)) {
    if (piece.empty() || piece[0] != '\x01') break;
    std::string rest;
    while (!endsLine && reader.ReadPiece(rest, kMaxKludgePiece, endsLine)) {
    }
    if (piece.size() < 6 || UpperCase(piece.substr(1, 5)) != "CHRS:") continue;
    const std::string value = piece.substr(6);
    if (UpperCase(std::string(FirstWord(value))) == "IBMPC" && IsDosCodePage(userSet))
      return userSet;
    if (const charset::FidoCharset* set = charset::FromChrsKludge(value)) return *set;
    return userSet;
  }
  return userSet;
}

bool ConvertFileToUtf8(const charset::FidoCharset& set, const std::string& from,
                       const std::string& to, TextShape& shape, int32_t& error) {
  auto converter = charset::Converter::FromFido(set, "utf-8");
  TDosStream in(from, ModeRead);
  if (in.Error != 0) {
    error = in.Error;
    return false;
  }
  TextWriter out(to);
  if (!out.IsOpen()) {
    error = out.Error;
    return false;
  }
  std::vector<char> block(kConvertBlock);
  std::string utf8;
  size_t lineLength = 0;
  auto measure = [&shape, &lineLength](const std::string& text) {
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        lineLength = 0;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) shape.EightBit = true;
      if (++lineLength >= kMaxLineOctets) shape.LongLines = true;
    }
  };
  for (;;) {
    const int32_t got = in.Read(block.data(), kConvertBlock);
    if (in.Error != 0) {
      error = in.Error;
      return false;
    }
    if (got <= 0) break;
    utf8.clear();
    converter->Convert(std::string_view(block.data(), static_cast<size_t>(got)), utf8);
    measure(utf8);
    out.Write(utf8);
  }
  utf8.clear();
  converter->Finish(utf8);
  measure(utf8);
  out.Write(utf8);
  if (!out.Close()) {
    error = out.Error;
    return false;
  }
  return true;
}

std::string TextToUtf8(const charset::FidoCharset& set, const std::string& text) {
  auto converter = charset::Converter::FromFido(set, "utf-8");
  return converter ? charset::ConvertAll(*converter, text) : text;
}

std::string MailDate(const std::string& storedDate) {
  platform::Clock& clock = platform::Clk();
  platform::LocalTime time;
  if (!ParseStoredDate(storedDate, time)) {
    time = clock.Now();
    time.WeekDay = WeekDayOf(time.Year, time.Month, time.Day);
  }
  const int offset = clock.UtcOffsetMinutes(time);
  const int magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                kWeekDays[time.WeekDay % 7], time.Day, kMonths[(time.Month + 11) % 12], time.Year,
                time.Hour, time.Minute, time.Second, offset < 0 ? '-' : '+', magnitude / 60 % 100,
                magnitude % 60);
  return text;
}

std::string MailboxText(const std::string& utf8Name, const std::string& address, size_t lead) {
  const std::string mailbox = "<" + HeaderSafe(address) + ">";
  if (utf8Name.empty()) return mailbox;
  if (!NeedsEncoding(utf8Name)) {
    std::string quoted = "\"";
    for (char c : utf8Name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\" " + mailbox;
  }
  // Each blank-separated word on its own: readers keep the blank between two
  // encoded words of a name, and so the blanks must be the name's own. A word
  // that is not a plain atom is encoded as well. All on one line: the SMTP
  // client puts the To line right after the From line, which would split a
  // folded one.
  std::string phrase;
  size_t start = 0;
  while (start <= utf8Name.size()) {
    size_t end = utf8Name.find(' ', start);
    if (end == std::string::npos) end = utf8Name.size();
    const std::string word = utf8Name.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!phrase.empty()) phrase += ' ';
    if (IsAtom(word)) {
      phrase += word;
      continue;
    }
    std::string words = EncodeWords("utf-8", word, lead, true);
    for (size_t at; (at = words.find("\r\n")) != std::string::npos;) words.erase(at, 2);
    phrase += words;
  }
  return phrase + " " + mailbox;
}

std::string SubjectText(const std::string& utf8Subject, size_t lead) {
  if (!NeedsEncoding(utf8Subject)) return utf8Subject;
  return EncodeWords("utf-8", utf8Subject, lead);
}

std::string MessageIdText(uint32_t serial) {
  const FidoAddress& a = GateAddress;
  return "<" + HexLong(serial) + "." + std::to_string(a.Zone) + "." + std::to_string(a.Net) + "." +
         std::to_string(a.Node) + "." + std::to_string(a.Point) + "@" + SmtpGreetingName() + ">";
}

std::string FileNameParameter(const std::string& attribute, const std::string& utf8Name) {
  if (!NeedsEncoding(utf8Name)) {
    std::string quoted;
    for (char ch : utf8Name) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    return attribute + "=\"" + quoted + "\"";
  }
  std::string value = attribute + "*=utf-8''";
  for (char ch : utf8Name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (IsAttributeCharacter(byte)) {
      value += ch;
    } else {
      value += "%" + HexByte(byte);
    }
  }
  return value;
}

void QuotedPrintableWriter::Emit(std::string_view token) {
  // Room for the "=" of a soft line break.
  if (line_.size() + token.size() > kMaxQuotedPrintableLine - 1) {
    out_.WriteLine(line_ + "=");
    line_.clear();
  }
  line_.append(token);
}

void QuotedPrintableWriter::Write(std::string_view piece) {
  for (char c : piece) {
    if (heldBlank_ != 0) {
      Emit(std::string_view(&heldBlank_, 1));
      heldBlank_ = 0;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t') {
      heldBlank_ = c;
    } else if (byte >= 33 && byte <= 126 && c != '=') {
      Emit(std::string_view(&c, 1));
    } else {
      Emit("=" + HexByte(byte));
    }
  }
}

void QuotedPrintableWriter::EndLine() {
  // A blank at the end of a line may be dropped on the way; escaped, it stays.
  if (heldBlank_ != 0) {
    Emit("=" + HexByte(static_cast<uint8_t>(heldBlank_)));
    heldBlank_ = 0;
  }
  out_.WriteLine(line_);
  line_.clear();
}

bool WriteSevenBitCopy(const std::string& from, const std::string& to, const std::string& boundary,
                       int32_t& error) {
  TextReader in(from);
  if (!in.IsOpen()) {
    error = in.Error != 0 ? in.Error : EIO;
    return false;
  }
  TextWriter out(to);
  if (!out.IsOpen()) {
    error = out.Error;
    return false;
  }
  QuotedPrintableWriter text(out);
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  bool inHeader = true;  // the message's header or a part's
  bool encodeBody = false;
  std::string piece;
  bool endsLine = false;
  bool lineStart = true;
  std::string line;  // the current line, while it may still be a header or delimiter line
  constexpr size_t kPiece = 4096;
  while (in.ReadPiece(piece, kPiece, endsLine)) {
    if (inHeader) {
      // Header lines are short; a long one is only copied.
      line += piece;
      if (!endsLine) continue;
      if (line.empty()) {
        inHeader = false;
        out.WriteLine("");
      } else if (IsTextEncodingLine(line)) {
        encodeBody = true;
        out.WriteLine("Content-Transfer-Encoding: quoted-printable");
      } else {
        out.WriteLine(line);
      }
      line.clear();
      continue;
    }
    if (lineStart && endsLine && !boundary.empty() && (piece == delimiter || piece == closing)) {
      out.WriteLine(piece);
      inHeader = piece == delimiter;
      encodeBody = false;
      continue;
    }
    if (encodeBody) {
      text.Write(piece);
      if (endsLine) text.EndLine();
    } else {
      out.Write(piece);
      if (endsLine) out.Write("\r\n");
    }
    lineStart = endsLine;
  }
  if (in.Error != 0) {
    error = in.Error;
    return false;
  }
  if (!out.Close()) {
    error = out.Error;
    return false;
  }
  return true;
}
