// The IMAP response reader against a server that answers with arbitrary
// bytes: responses cut at any point, literals of any declared size, lines
// without end. Every response must be read within its bounds, every literal
// handed on whole or not at all, and the reading must end with the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "imap/ImapReader.h"
#include "platform/TStream.h"

namespace {

/// The input as a connection delivers it: in reads of at most `piece` bytes.
class PieceStream : public platform::TStream {
 public:
  PieceStream(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  int32_t Read(void* buffer, int32_t count) override {
    const size_t take = std::min({size_ - at_, piece_, static_cast<size_t>(count)});
    std::copy(data_ + at_, data_ + at_ + take, static_cast<uint8_t*>(buffer));
    at_ += take;
    return static_cast<int32_t>(take);
  }
  int32_t Write(const void*, int32_t count) override { return count; }
  int32_t Seek(int32_t offset, int origin) override {
    return platform::EndlessStreamSeek(0, offset, origin);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads, the rest is what the server says.
  const size_t piece = 1 + data[0] % 64 * 97;
  PieceStream stream(data + 1, size - 1, piece);
  ImapReader reader(stream);
  constexpr size_t kMaxText = 4096;
  size_t responses = 0;
  for (;;) {
    ImapResponse response;
    int64_t literalBytes = 0;
    const ResponseRead read =
        ReadResponse(reader, response, kMaxText, [&](const std::string& before, int64_t size) {
          if (TrailingLiteral(before) != size) abort();
          (void)LiteralIsWholeMessage(before);
          int64_t got = 0;
          const bool whole = reader.ReadBytes(size, [&](std::string_view bytes) {
            got += static_cast<int64_t>(bytes.size());
            return true;
          });
          if (whole && got != size) abort();
          if (got > size) abort();
          literalBytes += got;
          return whole;
        });
    if (read != ResponseRead::Ok) break;
    if (response.Text.size() > kMaxText) abort();
    if (literalBytes > static_cast<int64_t>(size)) abort();
    FetchItems items;
    (void)ParseFetch(response.Text, items);
    uint32_t validity = 0;
    (void)ResponseCodeNumber(response.Text, "UIDVALIDITY", validity);
    int64_t count = 0;
    (void)ExistsCount(response.Text, count);
    (void)FirstWord(response.Text);
    // Each response takes at least one byte of the input.
    if (++responses > size) abort();
  }
  // A folder name of any bytes comes out as printable ASCII.
  const std::string name = ImapFolderName(std::string(reinterpret_cast<const char*>(data), size));
  for (char c : name)
    if (c < 0x20 || c > 0x7E) abort();
  std::string quoted;
  if (!QuoteImapString(name, quoted)) abort();
  return 0;
}
