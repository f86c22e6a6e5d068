#pragma once
// Lines of a format=flowed text body joined into paragraphs, one line at a time.
//
// A line that ends in a space is soft: the next line continues its paragraph.
// Quote marks (">" at the start of a line) give the line's quote depth; one
// space after them is stuffing and goes. A paragraph also ends where the quote
// depth changes, and the signature separator "-- " is never joined to anything.
// With DelSp=yes the space that makes a line soft is deleted when joining;
// without, it stays between the joined lines but never ends a line.
// Each finished line is written with its quote marks (">" per level, then a
// space before any text) and "\n". Nothing but a few flags is kept between
// lines, so a paragraph of any length costs no memory.

#include <string>
#include <string_view>

namespace mime {

class FlowedDecoder {
 public:
  explicit FlowedDecoder(bool delSp) : delSp_(delSp) {}
  /// One line of the body without its line end; appends its text to `out`.
  void Line(std::string_view line, std::string& out);
  /// Ends the body: ends an open paragraph.
  void Finish(std::string& out);

 private:
  bool delSp_;
  bool open_ = false;  // the last line was soft: its paragraph goes on
  size_t depth_ = 0;   // the quote depth of the open paragraph
  bool heldSpace_ = false;
};

/// The whole of `body` (lines ending in LF or CR LF) decoded at once.
std::string DecodeFlowed(std::string_view body, bool delSp);

}  // namespace mime
