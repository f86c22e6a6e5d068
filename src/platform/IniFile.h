#pragma once
// KESTRO.INI access with the rules of the private-profile functions the
// configuration was designed around: section and key names match without regard
// to case, values are trimmed and read as at most 1023 characters, a missing
// file, section or key reads as the default.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class IniFile {
 public:
  /// Reads the whole file, without locking it; a missing or unreadable file (or
  /// anything but a regular file) behaves as an empty one.
  explicit IniFile(std::string path);

  /// The first occurrence of the section and, inside it, of the key wins.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  /// Decimal with an optional sign, or hexadecimal after "$", "0x" or "0X";
  /// anything else (empty, "12abc", out of range) gives `defaultValue`.
  int32_t ReadInteger(const std::string& section, const std::string& key,
                      int32_t defaultValue) const;

  /// The names of the sections in file order, as written; a name that comes
  /// again (in any case) is listed once, where it first appears.
  std::vector<std::string> SectionNames() const;
  /// The names of the keys of `section` (its first occurrence) in file order,
  /// as written, each once; empty when the section is missing.
  std::vector<std::string> KeyNames(const std::string& section) const;

  /// Sets the key to the decimal text of `value` in memory, creating the section
  /// and key when missing; every other byte of the file stays as it was.
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);

  /// Writes the changes made by WriteInteger, when the text differs from what was
  /// read, to a temporary file in the same directory, syncs it and renames it over
  /// the file, so that a crash or a full disk never leaves a half-written
  /// KESTRO.INI. The file keeps its permissions, and a symbolic link its target.
  /// Throws Failure("Unable to write to <path>") when that fails; the file is
  /// then as it was.
  void UpdateFile();

  /// Parses the integer text by the rules of ReadInteger (exposed for tests).
  static bool ParseInteger(const std::string& text, int32_t& value);

 private:
  struct Line {
    std::string Text;    // without its line end
    std::string Ending;  // "\r\n", "\n", "\r" or "" for a last line without one
  };
  void IndexSections();
  int FindSection(const std::string& section) const;  // index of the header line, or -1
  int FindKey(int sectionLine, const std::string& key) const;

  std::string path_;
  std::vector<Line> lines_;
  std::unordered_map<std::string, int> sections_;  // upper-case name -> first header line
  std::string newLine_ = "\r\n";
  bool bom_ = false;
  bool changed_ = false;
};

}  // namespace platform
