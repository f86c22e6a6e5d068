#pragma once
// Charset translation tables: byte-for-byte maps between a FidoNet character
// set and the Internet one, named in [XLT] and chosen per user by Xlat.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class IniFile;
}
struct TUser;

struct TXLT {
  std::string Name;             // at most 50 characters
  std::string Charset;          // MIME charset name of the Internet side, at most 50
  std::string Path;             // the table file, as configured
  unsigned char Inbound[256];   // Internet -> FidoNet
  unsigned char Outbound[256];  // FidoNet -> Internet
};

/// The loaded tables in [XLT] order; owns them for the whole run.
extern std::vector<std::unique_ptr<TXLT>> XltList;

/// Reads [XLT] and resolves every user's Table. A table file that cannot be
/// opened throws platform::Failure("Cannot open file <path>").
void LoadTables(const platform::IniFile& ini);
/// Builds one table from its file and adds it to XltList when the file was read
/// in full. Throws platform::Failure when the file cannot be opened.
void CreateTable(const std::string& name, const std::string& charset, const std::string& path);
/// First table whose Charset (byCharset) or Name equals `text` ignoring a-z case.
TXLT* FindTable(const std::string& text, bool byCharset);

std::string TranslateIn(const TXLT& table, const std::string& text);
std::string TranslateOut(const TXLT& table, const std::string& text);

enum class Direction { Inbound, Outbound };
/// Translates the file in place; it keeps its length. Returns false (with the
/// system's code in `error`) when the file cannot be opened, read or written:
/// the caller must then not use the file as translated.
bool TranslateFile(const TXLT& table, const std::string& path, Direction direction,
                   int32_t* error = nullptr);
/// TranslateFile with the user's table; true and nothing done without a table.
bool TranslateUserFileIn(const TUser& user, const std::string& path, int32_t* error = nullptr);
bool TranslateUserFileOut(const TUser& user, const std::string& path, int32_t* error = nullptr);

/// The subject as it goes out: unchanged without a table or when it is plain
/// ASCII 32..127; otherwise the translated text as "=?charset?Q?...?=" words
/// (a blank as "_"; "=", "?", "_", control and 8-bit bytes as "=XX"). Words
/// are at most 75 characters and are joined by CR LF and a blank, a folded
/// header in which no line passes 76 characters: `lead` is what the first line
/// holds before the text ("Subject: " is 9). A word never ends inside a UTF-8
/// character when the charset is UTF-8.
std::string EncodeHeaderText(const TUser& user, const std::string& text, size_t lead = 0);
/// `text`, already in `charset`, as encoded words the way EncodeHeaderText
/// writes them, whatever its bytes. With `phrase` the words may stand in a
/// display name: everything but letters, digits and "!*+-/" is escaped.
std::string EncodeWords(const std::string& charset, const std::string& text, size_t lead = 0,
                        bool phrase = false);
