#include "config/Xlt.h"

#include <algorithm>

#include "config/Config.h"
#include "platform/IniFile.h"
#include "platform/Platform.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

std::vector<std::unique_ptr<TXLT>> XltList;

namespace {
constexpr size_t kMaxName = 50;
}  // namespace

void CreateTable(const std::string& name, const std::string& charset, const std::string& path) {
  TDosStream file(path, ModeRead);
  if (file.Error != 0) throw platform::Failure("Cannot open file " + path);
  auto table = std::make_unique<TXLT>();
  table->Name = name.substr(0, kMaxName);
  table->Charset = charset.substr(0, kMaxName);
  table->Path = path;
  for (int b = 0; b < 256; ++b) {
    table->Inbound[b] = static_cast<unsigned char>(b);
    table->Outbound[b] = static_cast<unsigned char>(b);
  }
  int64_t size = file.GetSize();
  int32_t wanted = static_cast<int32_t>(size < 512 ? size : 512);
  unsigned char buffer[512];
  int32_t got = wanted > 0 ? file.Read(buffer, wanted) : 0;
  // A table that could not be read whole is left out: no user gets half a map.
  if (got != wanted || file.Error != 0) return;
  for (int32_t k = 0; k < wanted / 2; ++k) {
    unsigned char x = buffer[2 * k];
    unsigned char y = buffer[2 * k + 1];
    table->Inbound[x] = y;
    table->Outbound[y] = x;
  }
  XltList.push_back(std::move(table));
}

void LoadTables(const platform::IniFile& ini) {
  const int32_t count = ini.ReadInteger("XLT", "Count", 0);
  for (int32_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    std::string name = ini.ReadString("XLT", "Table " + n, "");
    std::string charset = ini.ReadString("XLT", "Charset " + n, "");
    std::string path = ini.ReadString("XLT", "XLat " + n, "");
    if (!name.empty() && !charset.empty() && !path.empty()) CreateTable(name, charset, path);
  }
  for (auto& user : UserList) user->Table = FindTable(user->Xlat, false);
}

TXLT* FindTable(const std::string& text, bool byCharset) {
  for (auto& table : XltList) {
    if (SameText(byCharset ? table->Charset : table->Name, text)) return table.get();
  }
  return nullptr;
}

namespace {
std::string Map(const unsigned char (&map)[256], const std::string& text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(map[static_cast<unsigned char>(c)]);
  return result;
}
}  // namespace

std::string TranslateIn(const TXLT& table, const std::string& text) {
  return Map(table.Inbound, text);
}

std::string TranslateOut(const TXLT& table, const std::string& text) {
  return Map(table.Outbound, text);
}

bool TranslateFile(const TXLT& table, const std::string& path, Direction direction,
                   int32_t* error) {
  TDosStream file(path, ModeReadWrite);
  auto fail = [&](int32_t code) {
    if (error) *error = code;
    return false;
  };
  if (file.Error != 0) return fail(file.Error);
  const unsigned char* map = direction == Direction::Inbound ? table.Inbound : table.Outbound;
  // In blocks rather than one piece: a work file can hold a message of any size.
  std::string buffer(65536, '\0');
  int64_t position = 0;
  for (;;) {
    file.Seek(position);
    int32_t n = file.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (file.Error != 0) return fail(file.Error);
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i) {
      buffer[i] = static_cast<char>(map[static_cast<unsigned char>(buffer[i])]);
    }
    file.Seek(position);
    file.Write(buffer.data(), n);
    if (file.Error != 0) return fail(file.Error);
    position += n;
  }
  if (error) *error = 0;
  return true;
}

bool TranslateUserFileIn(const TUser& user, const std::string& path, int32_t* error) {
  if (!user.Table) return true;
  return TranslateFile(*user.Table, path, Direction::Inbound, error);
}

bool TranslateUserFileOut(const TUser& user, const std::string& path, int32_t* error) {
  if (!user.Table) return true;
  return TranslateFile(*user.Table, path, Direction::Outbound, error);
}

namespace {

// The longest encoded word, and the longest header line that holds one.
constexpr size_t kMaxWord = 75;
constexpr size_t kMaxLine = 76;

bool IsUtf8(const std::string& charset) {
  return SameText(charset, "utf-8") || SameText(charset, "utf8");
}

// Bytes of the character that starts at `at`: one in an 8-bit charset; in
// UTF-8 the lead byte and the continuation bytes it announces that follow.
size_t CharacterLength(const std::string& text, size_t at, bool utf8) {
  if (!utf8) return 1;
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t wanted = lead >= 0xF0 && lead < 0xF8   ? 4
                        : lead >= 0xE0 && lead < 0xF0 ? 3
                        : lead >= 0xC0 && lead < 0xE0 ? 2
                                                      : 1;
  size_t length = 1;
  while (length < wanted && at + length < text.size() &&
         (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

// One byte in the Q encoding of a header text: readers that follow the rules
// strictly take only printable ASCII as it stands, and "_" means a blank.
// In a display name (a "phrase") a word may hold only letters, digits and
// "!*+-/", or the name would not parse as one.
void AppendQ(std::string& out, unsigned char byte, bool phrase) {
  const bool plain = phrase ? (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                  (byte >= '0' && byte <= '9') || byte == '!' || byte == '*' ||
                                  byte == '+' || byte == '-' || byte == '/'
                            : byte >= 32 && byte < 127 && byte != '=' && byte != '?' && byte != '_';
  if (byte == ' ') {
    out += '_';
  } else if (!plain) {
    out += "=" + HexByte(byte);
  } else {
    out += static_cast<char>(byte);
  }
}

}  // namespace

std::string EncodeHeaderText(const TUser& user, const std::string& text, size_t lead) {
  if (!user.Table) return text;
  bool plain = true;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b > 127) plain = false;
  }
  if (plain) return text;
  return EncodeWords(user.Table->Charset, TranslateOut(*user.Table, text), lead);
}

std::string EncodeWords(const std::string& charsetName, const std::string& translated, size_t lead,
                        bool phrase) {
  const std::string charset = HeaderSafe(charsetName);
  const std::string open = "=?" + charset + "?Q?";
  const std::string close = "?=";
  const bool utf8 = IsUtf8(charset);

  std::string result, word, piece;
  size_t room = kMaxLine > lead ? std::min(kMaxWord, kMaxLine - lead) : 0;
  for (size_t at = 0; at < translated.size();) {
    const size_t length = CharacterLength(translated, at, utf8);
    piece.clear();
    for (size_t i = 0; i < length; ++i) {
      AppendQ(piece, static_cast<unsigned char>(translated[at + i]), phrase);
    }
    at += length;
    // A word holds at least one character, so a charset name too long for the
    // room still gives words, only longer ones.
    if (!word.empty() && open.size() + word.size() + piece.size() + close.size() > room) {
      result += open + word + close + "\r\n ";
      word.clear();
      room = kMaxWord;  // a continuation line: one blank and the word
    }
    word += piece;
  }
  return result + open + word + close;
}
