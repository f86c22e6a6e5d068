#include "util/TDosStream.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/FileApi.h"

namespace {

platform::OpenMode OpenModeFor(int mode) {
  switch (mode) {
    case ModeReadWrite:
      return platform::OpenMode::ReadWrite;
    case ModeWrite:
      return platform::OpenMode::Write;
    case ModeCreate:
      return platform::OpenMode::Create;
    case ModeCreatePrivate:
      return platform::OpenMode::CreatePrivate;
    case ModeCreateNew:
      return platform::OpenMode::CreateNew;
    default:
      return platform::OpenMode::Read;
  }
}

}  // namespace

TDosStream::TDosStream(const std::string& fileName, int mode) {
  Handle = platform::Files().Open(fileName, OpenModeFor(mode), Error);
}

TDosStream::~TDosStream() {
  if (Handle >= 0) platform::Files().Close(Handle);
}

int32_t TDosStream::Read(void* buffer, int32_t count) {
  if (Handle < 0) {
    Error = EBADF;
    return 0;
  }
  int64_t n = platform::Files().Read(Handle, buffer, count, Error);
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t TDosStream::Write(const void* buffer, int32_t count) {
  if (Handle < 0) {
    Error = EBADF;
    return 0;
  }
  int64_t n = platform::Files().Write(Handle, buffer, count, Error);
  if (n > 0 && writebackEvery_ > 0 && (unstarted_ += n) >= writebackEvery_) {
    unstarted_ = 0;
    StartWriteback();
  }
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

void TDosStream::Seek(int64_t offset) {
  if (Handle < 0) {
    Error = EBADF;
    return;
  }
  platform::Files().Seek(Handle, offset, Error);
}

int64_t TDosStream::GetPosition() {
  return Handle < 0 ? -1 : platform::Files().Position(Handle);
}

int64_t TDosStream::GetSize() {
  return Handle < 0 ? -1 : platform::Files().Size(Handle);
}

void TDosStream::CopyFrom(TDosStream& source, int64_t count) {
  int64_t left = source.GetSize() - source.GetPosition();
  if (count > left) count = left;
  if (count <= 0) return;
  // Not zeroed, and no larger than the copy: a small netmail costs little.
  constexpr int64_t kPiece = 16384;
  const int64_t pieceSize = count < kPiece ? count : kPiece;
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(pieceSize)]);
  while (count > 0) {
    int32_t n = static_cast<int32_t>(count >= pieceSize ? pieceSize : count);
    int32_t got = source.Read(buffer.get(), n);
    if (source.Error != 0) {
      Error = source.Error;
      return;
    }
    if (got <= 0) return;
    Write(buffer.get(), got);
    if (Error != 0) return;
    count -= got;
  }
}

void TDosStream::Truncate() {
  if (Handle < 0) {
    Error = EBADF;
    return;
  }
  platform::Files().Truncate(Handle, Error);
}

bool TDosStream::Sync() {
  if (Handle < 0) {
    Error = EBADF;
    return false;
  }
  return platform::Files().Sync(Handle, Error);
}

void TDosStream::StartWriteback() {
  if (Handle >= 0) platform::Files().StartWriteback(Handle);
}

bool TDosStream::WaitForWriteback() {
  if (Handle < 0) {
    Error = EBADF;
    return false;
  }
  return platform::Files().WaitForWriteback(Handle, Error);
}

bool RemoveFile(const std::string& fileName, int32_t* error) {
  int32_t code = 0;
  bool ok = platform::Files().Remove(fileName, code);
  if (error) *error = code;
  return ok;
}

bool FileExists(const std::string& fileName) {
  return platform::Files().IsFile(fileName);
}

bool ReplaceFileDurably(const std::string& path, const std::string& temporary,
                        const std::string& bytes, int32_t& error) {
  RemoveFile(temporary);
  {
    TDosStream file(temporary, ModeCreateNew);
    if (file.Error == 0) file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (file.Error == 0) file.Sync();
    error = file.Error;
  }
  if (error == 0 && platform::Files().Rename(temporary, path, error))
    return platform::Files().SyncDirectory(".", error);
  RemoveFile(temporary);
  return false;
}
