#pragma once
// Buffered text files for the work files, the templates and the help text.
// Lines are written with CR LF. Reading follows the DOS text rules the netmail
// world keeps: a line ends at CR (an LF right after it belongs to the line end,
// an LF elsewhere is an ordinary byte) and the byte 0x1A ends the file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/TDosStream.h"

/// Writes through a 64 KiB buffer. The first failure is kept in `Error` and
/// every later call does nothing, so a caller checks once, at Close.
class TextWriter {
 public:
  /// Creates (or empties) `fileName`, exclusively, readable by its owner alone:
  /// every text file the gateway writes is a work file holding mail.
  explicit TextWriter(const std::string& fileName);
  /// Gives the stream the text goes to, or null with the error set; `lead`
  /// may take bytes the stream is to start with, which go out (unmapped) in
  /// one write with the first text.
  using Opener = std::function<std::unique_ptr<TDosStream>(int32_t& error, std::string& lead)>;
  /// A writer whose stream is opened by `open` only when the first bytes go
  /// out (a full buffer, Close or Release); the stream may hold bytes of its
  /// own before the text. With `table`, every byte is mapped through it on its
  /// way out.
  explicit TextWriter(Opener open, const unsigned char* table = nullptr);
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  bool IsOpen() const { return (stream_ && stream_->IsOpen()) || open_ != nullptr; }
  void Write(std::string_view text);
  void WriteLine(std::string_view text);  // text and CR LF
  /// Flushes and closes; with `sync` also forces the data to disk first.
  /// False (and `Error`) when anything since the open failed.
  bool Close(bool sync = false);
  /// Flushes and hands over the stream, still open, instead of closing it
  /// (opening it first if no byte went out yet); null when anything since the
  /// open failed (`Error`). `tail` goes out (unmapped, not counted in Size)
  /// after the text, in the same write as its last bytes.
  std::unique_ptr<TDosStream> Release(std::string_view tail = {});
  /// Drops what is still buffered and closes without writing it: a writer
  /// that opens late opens nothing for text that is not wanted.
  void Discard();
  /// The bytes of text written so far.
  int64_t Size() const { return written_ + static_cast<int64_t>(buffer_.size()); }

  int32_t Error = 0;

 private:
  void Flush();
  bool Open();
  void WriteOut(std::string_view tail);
  std::unique_ptr<TDosStream> stream_;
  Opener open_;
  const unsigned char* table_ = nullptr;
  std::string buffer_;
  std::string lead_;
  int64_t written_ = 0;
};

/// Reads through a 4096-byte buffer.
class TextReader {
 public:
  /// Opens `fileName` read-only, exclusively. Check IsOpen().
  explicit TextReader(const std::string& fileName);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  bool IsOpen() const { return stream_->IsOpen(); }
  /// The next whole line without its line end; false at the end of the file
  /// (or 0x1A, or a read error, which sets `Error`).
  bool ReadLine(std::string& line);
  /// At most `maxLength` bytes of the current line; `endsLine` tells whether the
  /// line ends after them. A long line comes as several pieces; an empty line as
  /// one empty piece. False at the end of the file.
  bool ReadPiece(std::string& piece, size_t maxLength, bool& endsLine);
  /// True when only the end of the file is left.
  bool AtEnd();

  int32_t Error = 0;

 private:
  bool Fill();  // false at the end of the data
  int Peek();   // next byte, or -1 at the end
  std::unique_ptr<TDosStream> stream_;
  char buffer_[4096];
  int32_t count_ = 0;
  int32_t index_ = 0;
  bool ended_ = false;
};
