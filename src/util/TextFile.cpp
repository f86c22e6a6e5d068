#include "util/TextFile.h"

#include <algorithm>
#include <cerrno>

namespace {
// Work files of several megabytes are common (decoded attachments): the
// buffer keeps them to few system calls.
constexpr size_t kBufferSize = 65536;
}  // namespace

TextWriter::TextWriter(const std::string& fileName)
    : stream_(std::make_unique<TDosStream>(fileName, ModeCreatePrivate)) {
  Error = stream_->Error;
  buffer_.reserve(kBufferSize);
}

TextWriter::TextWriter(Opener open, const unsigned char* table)
    : open_(std::move(open)), table_(table) {
  buffer_.reserve(kBufferSize);
}

TextWriter::~TextWriter() {
  Close();
}

bool TextWriter::Open() {
  if (stream_) return true;
  if (!open_) return false;
  Opener open = std::move(open_);
  open_ = nullptr;
  stream_ = open(Error, lead_);
  if (!stream_ && Error == 0) Error = EIO;
  return stream_ != nullptr;
}

// Writes the lead still due, the buffered text (mapped) and `tail` with one
// call: for a small netmail that is all of it in one write.
void TextWriter::WriteOut(std::string_view tail) {
  if (table_) {
    for (char& c : buffer_) c = static_cast<char>(table_[static_cast<unsigned char>(c)]);
  }
  std::string_view out = buffer_;
  if (!lead_.empty() || !tail.empty()) {
    lead_.append(buffer_);
    lead_.append(tail);
    out = lead_;
  }
  if (!out.empty()) {
    stream_->Write(out.data(), static_cast<int32_t>(out.size()));
    Error = stream_->Error;
    if (Error == 0) written_ += static_cast<int64_t>(buffer_.size());
  }
  lead_.clear();
  lead_.shrink_to_fit();
  buffer_.clear();
}

void TextWriter::Flush() {
  if (Error == 0 && !buffer_.empty() && Open()) WriteOut({});
  buffer_.clear();
}

void TextWriter::Write(std::string_view text) {
  if (Error != 0 || (!stream_ && !open_)) return;
  if (buffer_.size() + text.size() > kBufferSize) {
    Flush();
    if (text.size() >= kBufferSize && !table_) {
      if (Error == 0 && Open()) {
        if (!lead_.empty()) WriteOut({});
        if (Error != 0) return;
        stream_->Write(text.data(), static_cast<int32_t>(text.size()));
        Error = stream_->Error;
        if (Error == 0) written_ += static_cast<int64_t>(text.size());
      }
      return;
    }
    // Text to be mapped goes out through the buffer, a buffer's worth at a time.
    while (Error == 0 && text.size() >= kBufferSize) {
      buffer_.assign(text.substr(0, kBufferSize));
      text.remove_prefix(kBufferSize);
      Flush();
    }
    if (Error != 0) return;
  }
  buffer_.append(text);
}

void TextWriter::WriteLine(std::string_view text) {
  Write(text);
  Write("\r\n");
}

std::unique_ptr<TDosStream> TextWriter::Release(std::string_view tail) {
  if (Error == 0 && Open()) WriteOut(tail);
  buffer_.clear();
  if (Error != 0) stream_.reset();
  return std::move(stream_);
}

void TextWriter::Discard() {
  buffer_.clear();
  lead_.clear();
  open_ = nullptr;
  stream_.reset();
}

bool TextWriter::Close(bool sync) {
  if (!stream_ && !open_) return Error == 0;
  Flush();
  if (Error == 0 && !stream_) return true;  // nothing was written: nothing opened
  if (Error == 0 && !lead_.empty()) WriteOut({});
  if (sync && Error == 0 && !stream_->Sync()) Error = stream_->Error;
  stream_.reset();
  return Error == 0;
}

TextReader::TextReader(const std::string& fileName)
    : stream_(std::make_unique<TDosStream>(fileName, ModeRead)) {
  Error = stream_->Error;
  ended_ = !stream_->IsOpen();
}

bool TextReader::Fill() {
  if (ended_) return false;
  count_ = stream_->Read(buffer_, sizeof buffer_);
  index_ = 0;
  if (stream_->Error != 0) Error = stream_->Error;
  if (count_ <= 0) {
    count_ = 0;
    ended_ = true;
    return false;
  }
  return true;
}

int TextReader::Peek() {
  if (index_ >= count_ && !Fill()) return -1;
  unsigned char c = static_cast<unsigned char>(buffer_[index_]);
  if (c == 0x1A) {
    ended_ = true;
    count_ = index_;
    return -1;
  }
  return c;
}

bool TextReader::AtEnd() {
  return Peek() < 0;
}

bool TextReader::ReadPiece(std::string& piece, size_t maxLength, bool& endsLine) {
  piece.clear();
  endsLine = false;
  if (Peek() < 0) return false;
  while (piece.size() < maxLength) {
    int c = Peek();
    if (c < 0) {
      endsLine = true;
      return true;
    }
    if (c == '\r') {
      ++index_;
      if (Peek() == '\n') ++index_;
      endsLine = true;
      return true;
    }
    // The run of ordinary bytes in the buffer, as much as the piece may take,
    // in one append: every netmail's text comes through here.
    const int32_t stop =
        index_ + static_cast<int32_t>(std::min<size_t>(maxLength - piece.size(),
                                                       static_cast<size_t>(count_ - index_)));
    int32_t end = index_;
    while (end < stop && buffer_[end] != '\r' && buffer_[end] != '\x1A') ++end;
    piece.append(buffer_ + index_, static_cast<size_t>(end - index_));
    index_ = end;
  }
  // A piece that fills `maxLength` exactly still ends its line when the line end
  // comes next, so that no empty piece follows it.
  int c = Peek();
  if (c < 0) {
    endsLine = true;
  } else if (c == '\r') {
    ++index_;
    if (Peek() == '\n') ++index_;
    endsLine = true;
  }
  return true;
}

bool TextReader::ReadLine(std::string& line) {
  line.clear();
  if (Peek() < 0) return false;
  for (;;) {
    int c = Peek();
    if (c < 0) return true;
    // Take the run of ordinary bytes in one append.
    int32_t start = index_;
    while (index_ < count_) {
      unsigned char b = static_cast<unsigned char>(buffer_[index_]);
      if (b == '\r' || b == 0x1A) break;
      ++index_;
    }
    line.append(buffer_ + start, static_cast<size_t>(index_ - start));
    if (index_ < count_ && buffer_[index_] == '\r') {
      ++index_;
      if (Peek() == '\n') ++index_;
      return true;
    }
  }
}
