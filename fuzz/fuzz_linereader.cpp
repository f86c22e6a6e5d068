// The line reader on arbitrary data split into arbitrary pieces: whatever the
// pieces, the lines must be the same as when the data comes whole.
#include <memory>
#include <string>
#include <vector>

#include "net/TTextReader.h"

namespace {

// Hands out the data in pieces whose sizes come from the input's first bytes.
class PieceStream : public platform::TStream {
 public:
  PieceStream(std::string data, std::vector<int> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  int32_t Read(void* buffer, int32_t count) override {
    if (offset_ >= data_.size()) return 0;
    // Without sizes each read gets all it asks for, the undivided case; otherwise the sizes are
    // used in rotation.
    int32_t n = pieces_.empty() ? count : pieces_[next_++ % pieces_.size()];
    if (n > count) n = count;
    if (n > static_cast<int32_t>(data_.size() - offset_)) n = int32_t(data_.size() - offset_);
    data_.copy(static_cast<char*>(buffer), static_cast<size_t>(n), offset_);
    offset_ += static_cast<size_t>(n);
    position_ += n;
    return n;
  }
  int32_t Write(const void*, int32_t) override { return -1; }
  // Moves only the reported position; offset_, and so the data Read returns next, stays where it
  // was.
  int32_t Seek(int32_t offset, int origin) override {
    if (origin == 0)
      position_ = offset;
    else if (origin == 1)
      position_ += offset;
    else
      position_ = offset + 2147483647;
    return position_;
  }

 private:
  std::string data_;
  std::vector<int> pieces_;
  size_t offset_ = 0;
  size_t next_ = 0;
  int32_t position_ = 0;
};

std::vector<std::string> Lines(const std::string& data, std::vector<int> pieces) {
  PieceStream stream(data, std::move(pieces));
  std::vector<std::string> lines;
  auto reader = CreateTextReader(stream);
  if (!reader) return lines;
  // Bounds the loop at 1,048,576 lines should EndOfData never be set.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    std::string line;
    reader->ReadLine(line);
    if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    // Stored before EndOfData is tested, so the text of the final call is compared too, even when
    // empty.
    lines.push_back(line);
    if (reader->EndOfData) break;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A first byte of 10 means 10 % 8 = 2 sizes; following bytes 31 and 32 make them 32 and 1, and
  // the text starts at the fourth byte.
  size_t pieceCount = data[0] % 8;
  if (size < 1 + pieceCount) return 0;
  std::vector<int> pieces;
  // The added 1 rules out a size of 0, which Read would return as if the data had ended.
  for (size_t i = 0; i < pieceCount; ++i) pieces.push_back(1 + data[1 + i] % 32);
  std::string text(reinterpret_cast<const char*>(data) + 1 + pieceCount, size - 1 - pieceCount);
  if (Lines(text, {}) != Lines(text, pieces)) __builtin_trap();
  return 0;
}
