#include "platform/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/FileApi.h"
#include "platform/Platform.h"

namespace platform {
namespace {

constexpr size_t kMaxValue = 1023;

// Blanks, tabs and other control bytes around names and values are not part of
// them (a DOS end-of-file byte 0x1A included).
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool IsSectionHeader(const std::string& line, std::string* name) {
  std::string trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[') return false;
  size_t close = trimmed.find(']');
  if (close == std::string::npos) return false;
  if (name) *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

// Splits "key = value"; comment lines (";" or "#") and lines without "=" are no keys.
bool SplitKey(const std::string& line, std::string* key, std::string* value) {
  std::string trimmed = Trim(line);
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') return false;
  size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  if (key) *key = Trim(line.substr(0, equals));
  if (value) {
    // A value is a C string to the profile functions: a NUL byte ends it.
    std::string text = line.substr(equals + 1);
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    *value = Trim(text);
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  // Read without the exclusive lock of the stream files: the profile functions
  // share the file, so a second run starting while another writes its counters
  // back still reads the configuration (the write is an atomic rename anyway).
  std::string content;
  // A missing or unreadable file reads as an empty one.
  ReadSharedFile(path_, content);

  // Editors that save UTF-8 may put a byte-order mark before the first section;
  // it is kept for the write-back but is not part of the first line.
  size_t start = 0;
  if (content.compare(0, 3, kUtf8Bom) == 0) {
    bom_ = true;
    start = 3;
  }
  bool sawLf = false;
  while (start < content.size()) {
    size_t end = content.find_first_of("\r\n", start);
    Line line;
    if (end == std::string::npos) {
      line.Text = content.substr(start);
      start = content.size();
    } else {
      line.Text = content.substr(start, end - start);
      if (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') {
        line.Ending = "\r\n";
      } else {
        line.Ending = std::string(1, content[end]);
      }
      if (line.Ending == "\n") sawLf = true;
      start = end + line.Ending.size();
    }
    lines_.push_back(std::move(line));
  }
  // New lines follow the file's own style, so an edited file stays consistent.
  if (!lines_.empty() && lines_.front().Ending == "\n" && sawLf) newLine_ = "\n";
  IndexSections();
}

void IniFile::IndexSections() {
  // Only the first section of a name counts, as with the profile functions; a
  // map keeps the lookups of a long file from scanning it once per key.
  sections_.clear();
  std::string name;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (IsSectionHeader(lines_[i].Text, &name)) {
      sections_.emplace(UpperAscii(name), static_cast<int>(i));
    }
  }
}

int IniFile::FindSection(const std::string& section) const {
  auto found = sections_.find(UpperAscii(section));
  return found == sections_.end() ? -1 : found->second;
}

int IniFile::FindKey(int sectionLine, const std::string& key) const {
  std::string name;
  for (size_t i = static_cast<size_t>(sectionLine) + 1; i < lines_.size(); ++i) {
    if (IsSectionHeader(lines_[i].Text, nullptr)) break;
    if (SplitKey(lines_[i].Text, &name, nullptr) && SameIgnoringCase(name, key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
  int sectionLine = FindSection(section);
  if (sectionLine < 0) return defaultValue;
  int keyLine = FindKey(sectionLine, key);
  if (keyLine < 0) return defaultValue;
  std::string value;
  SplitKey(lines_[keyLine].Text, nullptr, &value);
  if (value.size() > kMaxValue) value = Trim(value.substr(0, kMaxValue));
  return value;
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  std::string name;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (IsSectionHeader(lines_[i].Text, &name) && FindSection(name) == static_cast<int>(i)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> IniFile::KeyNames(const std::string& section) const {
  std::vector<std::string> names;
  const int sectionLine = FindSection(section);
  if (sectionLine < 0) return names;
  std::string name;
  for (size_t i = static_cast<size_t>(sectionLine) + 1; i < lines_.size(); ++i) {
    if (IsSectionHeader(lines_[i].Text, nullptr)) break;
    // Only the first of a key counts when it is read, so it is the one listed.
    if (SplitKey(lines_[i].Text, &name, nullptr) &&
        FindKey(sectionLine, name) == static_cast<int>(i)) {
      names.push_back(name);
    }
  }
  return names;
}

bool IniFile::ParseInteger(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool hex = false;
  if (text[0] == '$') {
    hex = true;
    i = 1;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = true;
    i = 2;
  }
  if (hex) {
    if (i >= text.size() || text.size() - i > 8) return false;
    uint32_t result = 0;
    for (; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      result = result * 16 + static_cast<uint32_t>(digit);
    }
    value = static_cast<int32_t>(result);
    return true;
  }
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return false;
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    if (result > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) result = -result;
  if (result > INT32_MAX || result < INT32_MIN) return false;
  value = static_cast<int32_t>(result);
  return true;
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& key,
                             int32_t defaultValue) const {
  int32_t value = 0;
  return ParseInteger(ReadString(section, key, ""), value) ? value : defaultValue;
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  std::string text = std::to_string(value);
  int sectionLine = FindSection(section);
  if (sectionLine < 0) {
    // A file whose last line has no line end gets one before the new section.
    if (!lines_.empty() && lines_.back().Ending.empty()) lines_.back().Ending = newLine_;
    lines_.push_back({"[" + section + "]", newLine_});
    lines_.push_back({key + "=" + text, newLine_});
    changed_ = true;
    IndexSections();
    return;
  }
  int keyLine = FindKey(sectionLine, key);
  if (keyLine >= 0) {
    std::string& line = lines_[keyLine].Text;
    std::string current;
    SplitKey(line, nullptr, &current);
    if (current == text) return;
    // The key, the "=" and the blanks after it stay as the sysop wrote them.
    size_t valueStart = line.find('=') + 1;
    while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) {
      ++valueStart;
    }
    line = line.substr(0, valueStart) + text;
    changed_ = true;
    return;
  }
  // A new key goes after the last key of its section, before any blank lines
  // that separate it from the next section.
  size_t insertAt = static_cast<size_t>(sectionLine) + 1;
  for (size_t i = insertAt; i < lines_.size(); ++i) {
    if (IsSectionHeader(lines_[i].Text, nullptr)) break;
    if (!Trim(lines_[i].Text).empty()) insertAt = i + 1;
  }
  if (insertAt == lines_.size() && !lines_.empty() && lines_.back().Ending.empty()) {
    lines_.back().Ending = newLine_;
  }
  lines_.insert(lines_.begin() + static_cast<long>(insertAt), Line{key + "=" + text, newLine_});
  changed_ = true;
  IndexSections();
}

void IniFile::UpdateFile() {
  if (!changed_) return;
  std::string content = bom_ ? kUtf8Bom : "";
  for (const Line& line : lines_) content += line.Text + line.Ending;

  // A KESTRO.INI that is a symbolic link keeps its link: the file it points to
  // is the one replaced.
  std::string target = path_;
  std::string resolved;
  int32_t resolveError = 0;
  if (RealFiles().RealPath(path_, resolved, resolveError)) target = resolved;

  FileApi& files = Files();
  const std::string temporary = target + ".new";
  int32_t error = 0;
  bool ok = false;
  int handle = files.Open(temporary, OpenMode::Create, error);
  if (handle >= 0) {
    // The file holds POP3 passwords: the new copy gets the old one's permissions.
    CopyPermissions(target, handle);
    ok = files.Write(handle, content.data(), static_cast<int64_t>(content.size()), error) ==
             static_cast<int64_t>(content.size()) &&
         files.Sync(handle, error);
    files.Close(handle);
    ok = ok && files.Rename(temporary, target, error);
    if (!ok) files.Remove(temporary, error);
  }
  if (!ok) throw Failure("Unable to write to " + path_);
  changed_ = false;
}

}  // namespace platform
