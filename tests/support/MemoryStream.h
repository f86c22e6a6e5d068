#pragma once
// A stream over bytes in memory that hands them out in chunks of a chosen size,
// as a network connection might: whole, one byte per Read, or cut at chosen places.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/TStream.h"

class ChunkedStream : public platform::TStream {
 public:
  /// Each Read returns at most `chunk` bytes (0: as many as asked for).
  ChunkedStream(std::string data, int32_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  /// Each Read returns the next of `pieces`, cut further to the size asked for.
  explicit ChunkedStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    for (const std::string& p : pieces_) data_ += p;
  }

  int32_t Read(void* buffer, int32_t count) override {
    ++Reads;
    size_t left = data_.size() - offset_;
    size_t n = std::min(left, static_cast<size_t>(count));
    if (!pieces_.empty()) {
      size_t pieceEnd = 0;
      for (const std::string& p : pieces_) {
        pieceEnd += p.size();
        if (pieceEnd > offset_) break;
      }
      n = std::min(n, pieceEnd - offset_);
    } else if (chunk_ > 0) {
      n = std::min(n, static_cast<size_t>(chunk_));
    }
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    position_ += static_cast<int32_t>(n);
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return -1; }
  /// Sized like a socket stream: no end but the data's.
  int32_t Seek(int32_t offset, int origin) override {
    if (origin == 0) position_ = offset;
    if (origin == 1) position_ += offset;
    if (origin == 2) position_ = 2147483647 + offset;
    return position_;
  }

  int Reads = 0;

 private:
  std::string data_;
  std::vector<std::string> pieces_;
  int32_t chunk_ = 0;
  size_t offset_ = 0;
  int32_t position_ = 0;
};
