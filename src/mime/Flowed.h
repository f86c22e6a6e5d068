#pragma once
// Lines of a format=flowed text body joined into paragraphs, streaming.
//
// A line that ends in a space is soft: the next line continues its paragraph.
// Quote marks (">" at the start of a line) give the line's quote depth; one
// space after them is stuffing and goes. A paragraph also ends where the quote
// depth changes, and the signature separator "-- " is never joined to anything.
// With DelSp=yes the space that makes a line soft is deleted when joining;
// without, it stays between the joined lines but never ends a line.
// Each finished line is written with its quote marks (">" per level, at most
// kMaxQuoteMarks of them, then a space before any text) and "\n". Between
// calls the decoder keeps a few counters and at most three bytes, so neither
// a long line, a long paragraph nor a deep quote costs memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

class FlowedDecoder {
 public:
  /// Quote marks shown at most; a deeper quote keeps its depth for joining
  /// lines but shows no more marks.
  static constexpr size_t kMaxQuoteMarks = 16;

  explicit FlowedDecoder(bool delSp) : delSp_(delSp) {}
  /// The next piece of the body, cut anywhere; lines end in LF, CR LF or CR.
  /// Appends the text finished so far to `out`.
  void Feed(std::string_view text, std::string& out);
  /// One whole line without its line end (CR and LF in it are text).
  void Line(std::string_view line, std::string& out);
  /// Ends the body: ends a line and a paragraph still open.
  void Finish(std::string& out);

 private:
  enum class Phase { Quotes, Stuffing, Head, Body };
  void Byte(char c, std::string& out);
  void EndLine(std::string& out);
  void Begin(bool signature, std::string& out);
  void BodyByte(char c, std::string& out);
  void Lead(std::string& out);

  bool delSp_;
  bool open_ = false;       // the last line was soft: its paragraph goes on
  size_t depth_ = 0;        // the quote depth of the open paragraph
  bool heldSpace_ = false;  // the soft space of the last line, not yet written
  bool lastCr_ = false;
  // The line being read.
  bool inLine_ = false;
  Phase phase_ = Phase::Quotes;
  size_t lineDepth_ = 0;
  std::string head_;          // up to "-- ": the line may be a signature separator
  size_t spaces_ = 0;         // blanks read but not written: they may end the line
  bool leadPending_ = false;  // a blank is due before the line's first text
};

/// The whole of `body` decoded at once.
std::string DecodeFlowed(std::string_view body, bool delSp);

}  // namespace mime
