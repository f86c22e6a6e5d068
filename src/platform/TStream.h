#pragma once
// The abstract byte stream of the class library: the socket stream derives from
// it and the line reader reads any stream through it.

#include <cstdint>

namespace platform {

class TStream {
 public:
  virtual ~TStream() = default;
  virtual void SetSize(int32_t /*newSize*/) {}
  /// Bytes read, 0 at the end of the data or on an error.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  /// origin 0: from the start, 1: from the current position, 2: from the end.
  virtual int32_t Seek(int32_t offset, int origin) = 0;

  int32_t Position() { return Seek(0, 1); }
  /// Computed through Seek, and the position restored, as the class library does.
  int32_t Size() {
    int32_t position = Seek(0, 1);
    int32_t size = Seek(0, 2);
    Seek(position, 0);
    return size;
  }
};

/// `a` + `b` with the 32-bit wrap-around of the class library's positions.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

/// Where Seek(offset, origin) leaves a stream that has no end of its own (a
/// connection): its size is 2147483647, and positions wrap around, so that a
/// reader may always take size minus position more bytes.
inline int32_t EndlessStreamSeek(int32_t position, int32_t offset, int origin) {
  constexpr int32_t kEndlessSize = 2147483647;
  if (origin == 0) return offset;
  if (origin == 1) return WrapAdd(position, offset);
  return WrapAdd(offset, kEndlessSize);
}

}  // namespace platform
