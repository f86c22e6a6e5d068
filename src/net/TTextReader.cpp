#include "net/TTextReader.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int32_t kBufferSize = 16384;

}  // namespace

TTextReader::~TTextReader() {
  if (OwnsStream) delete Stream;
}

bool TTextReader::Refill(int32_t remaining) {
  Count = Stream->Read(Buffer, std::min(remaining, kBufferSize));
  Index = 0;
  if (Count <= 0) {
    Count = 0;
    return false;
  }
  StreamPos += Count;
  if (Key != 0) {
    for (int32_t i = 0; i < Count; ++i) Buffer[i] ^= Key;
  }
  return true;
}

void TTextReader::ReadLine(std::string& line) {
  ReadLine(line, SIZE_MAX);
}

bool TTextReader::ReadLine(std::string& line, size_t maxLength) {
  line.clear();
  if (maxLength == 0) maxLength = 1;
  if (EndOfData) return false;
  int32_t runStart = Index;  // first byte of the current run not yet in `line`
  char lineEnd = 0;          // the first line-end byte taken in this call
  for (;;) {
    if (Index == Count) {
      if (lineEnd == 0)
        line.append(reinterpret_cast<const char*>(Buffer) + runStart, Index - runStart);
      int32_t remaining = StartPos + Limit - StreamPos;
      if (remaining <= 0 || !Refill(remaining)) {
        EndOfData = true;
        return false;
      }
      runStart = 0;
      // The line ended with the last byte received; its second line-end byte,
      // if any, is at the start of the new data and is skipped by the next call.
      // Returning here keeps a reply from waiting on data that is not coming.
      if (lineEnd != 0) {
        PendingLineEnd = lineEnd;
        return false;
      }
    }
    // Between runStart and Index lie only bytes of the line itself.
    if (lineEnd == 0 && line.size() + static_cast<size_t>(Index - runStart) >= maxLength) {
      line.append(reinterpret_cast<const char*>(Buffer) + runStart, Index - runStart);
      return true;
    }
    char b = static_cast<char>(Buffer[Index++]);
    if (b == '\r' || b == '\n') {
      if (PendingLineEnd != 0) {
        char pending = PendingLineEnd;
        PendingLineEnd = 0;
        if (b != pending) {
          runStart = Index;
          continue;
        }
      }
      if (lineEnd != 0) {
        // CR CR and LF LF are two line ends: the second begins the next one.
        if (b == lineEnd) --Index;
        return false;
      }
      line.append(reinterpret_cast<const char*>(Buffer) + runStart, Index - 1 - runStart);
      lineEnd = b;
      continue;
    }
    if (lineEnd != 0) {
      --Index;
      return false;
    }
    PendingLineEnd = 0;
  }
}

int32_t TTextReader::Unread() const {
  int32_t unread = Count - Index;
  if (unread > 0 && PendingLineEnd != 0) {
    const char next = static_cast<char>(Buffer[Index]);
    if ((next == '\r' || next == '\n') && next != PendingLineEnd) --unread;
  }
  return unread;
}

std::unique_ptr<TTextReader> CreateTextReader(platform::TStream& stream, int32_t byteCount,
                                              unsigned char key) {
  std::unique_ptr<TTextReader> reader(new TTextReader());
  reader->Key = key;
  reader->StartPos = reader->StreamPos = stream.Position();
  reader->Limit = byteCount < 0 ? stream.Size() - reader->StartPos : byteCount;
  reader->Stream = &stream;
  if (reader->Limit == 0) {
    reader->EndOfData = true;
    return reader;
  }
  if (!reader->Refill(reader->Limit)) return nullptr;
  return reader;
}
