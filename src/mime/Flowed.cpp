#include "mime/Flowed.h"

namespace mime {

void FlowedDecoder::Line(std::string_view line, std::string& out) {
  size_t depth = 0;
  while (depth < line.size() && line[depth] == '>') ++depth;
  line.remove_prefix(depth);
  // A paragraph never runs on into another quote depth.
  if (open_ && depth != depth_) {
    out += '\n';
    open_ = false;
  }
  bool soft = !line.empty() && line.back() == ' ';
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  bool signature = line == "-- ";
  if (signature) {
    soft = false;
    if (open_) {
      out += '\n';
      open_ = false;
    }
  }
  if (!open_) {
    out.append(depth, '>');
    if (depth > 0 && !line.empty()) out += ' ';
  }
  // The space that makes a line soft is held back: a paragraph that ends
  // after it should not leave a blank at the end of its line.
  if (soft && !line.empty() && line.back() == ' ') line.remove_suffix(1);
  if (open_ && heldSpace_ && !line.empty()) out += ' ';
  heldSpace_ = soft && !delSp_;
  out += line;
  if (soft) {
    open_ = true;
    depth_ = depth;
  } else {
    out += '\n';
    open_ = false;
  }
}

void FlowedDecoder::Finish(std::string& out) {
  if (open_) out += '\n';
  open_ = false;
}

std::string DecodeFlowed(std::string_view body, bool delSp) {
  FlowedDecoder decoder(delSp);
  std::string text;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    decoder.Line(line, text);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  decoder.Finish(text);
  return text;
}

}  // namespace mime
