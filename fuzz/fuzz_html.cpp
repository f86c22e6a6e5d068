// The HTML converter on arbitrary bytes: fed whole and in pieces whose sizes
// come from the input, the text must be the same; the state it keeps stays
// within its promise; valid UTF-8 in gives valid UTF-8 out.
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "charset/Charset.h"
#include "mime/HtmlToText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 13;
  std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole = mime::HtmlToPlainText(html);

  mime::HtmlToText converter;
  std::string pieces;
  for (size_t at = 0; at < html.size(); at += piece) {
    converter.Feed(html.substr(at, piece), pieces);
    if (converter.BufferedBytes() > mime::HtmlToText::kMaxBufferedBytes) __builtin_trap();
  }
  converter.Finish(pieces);
  if (whole != pieces) __builtin_trap();
  if (charset::IsValidUtf8(html) && !charset::IsValidUtf8(whole)) __builtin_trap();
  // Never an empty line at the start, never two in a row.
  if (!whole.empty() && whole[0] == '\n') __builtin_trap();
  if (whole.find("\n\n\n") != std::string::npos) __builtin_trap();
  // No markup makes text out of proportion to itself: nested lists indent
  // only so far.
  if (whole.size() > 8 * html.size() + 64) __builtin_trap();
  return 0;
}
