#pragma once
// Small local forms of the header-word decoders, the HTML-to-text converter and
// the format=flowed joiner, kept until the full ones land.

#include <string>
#include <string_view>
#include <vector>

#include "mime/MimeWalker.h"

namespace mime {

/// A header value with its RFC 2047 words decoded, as UTF-8. Blanks between
/// two adjacent encoded words go; other text stays (read as UTF-8 when valid,
/// else as Latin-1).
std::string DecodeHeaderWords(std::string_view value);
/// The value of parameter `name` as UTF-8: RFC 2231 pieces joined and
/// decoded, or the plain value with its encoded words decoded. Empty if absent.
std::string DecodeParam(const std::vector<Param>& params, std::string_view name);
/// A name that is safe as a file name in one directory: no directory part, no
/// control characters or reserved names, no leading dot, bounded, never empty.
std::string SafeFileName(std::string_view name);

/// HTML (UTF-8) to text (UTF-8, "\n" line ends), in pieces: tags dropped,
/// blocks and <br> as line breaks, entities decoded, links listed at the end.
class HtmlText {
 public:
  void Feed(std::string_view html, std::string& out);
  void Finish(std::string& out);

 private:
  void Tag(std::string_view tag, std::string& out);
  void Text(char c, std::string& out);
  std::string pending_;  // an unfinished tag or entity
  bool inTag_ = false, inEntity_ = false, skip_ = false, space_ = false, lineStart_ = true;
  int newlines_ = 0;
  bool wrote_ = false;
  std::string skipUntil_;
  std::vector<std::string> links_;
};

/// format=flowed (RFC 3676) lines joined into paragraphs; text in "\n" lines.
class FlowedText {
 public:
  explicit FlowedText(bool delSp) : delSp_(delSp) {}
  void Feed(std::string_view text, std::string& out);
  void Finish(std::string& out);

 private:
  void Line(std::string line, std::string& out);
  bool delSp_;
  std::string line_;
  bool inParagraph_ = false;
  int depth_ = 0;
};

}  // namespace mime
