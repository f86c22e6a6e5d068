#include "platform/ScratchFiles.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Handles of files in memory are numbered far above those of the file systems
// underneath, which count from the lowest free one.
constexpr int kFirstHandle = 0x40000000;

bool Creates(OpenMode mode) {
  return mode == OpenMode::Create || mode == OpenMode::CreatePrivate;
}

}  // namespace

ScratchFiles::ScratchFiles(FileApi& disk, const std::vector<std::string>& names, size_t limit)
    : disk_(disk), limit_(limit), nextHandle_(kFirstHandle) {
  for (const std::string& name : names) files_[name];
}

ScratchFiles::~ScratchFiles() {
  for (auto& [number, handle] : handles_) {
    if (handle.Disk >= 0) disk_.Close(handle.Disk);
  }
}

ScratchFiles::File* ScratchFiles::Kept(const std::string& name) {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

ScratchFiles::Handle* ScratchFiles::Memory(int handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

int ScratchFiles::Open(const std::string& name, OpenMode mode, int32_t& error) {
  File* file = Kept(name);
  // With no room at all, every file is the disk's from the start.
  if (file == nullptr || limit_ == 0 || (!file->InMemory && !Creates(mode))) {
    return disk_.Open(name, mode, error);
  }
  if (mode == OpenMode::CreateNew) {
    error = EEXIST;
    return -1;
  }
  if (file->Open) {
    // As the lock on the disk file would refuse a second open.
    error = EWOULDBLOCK;
    return -1;
  }
  if (Creates(mode)) {
    if (file->MaybeOnDisk) {
      // A file of this name left on the disk must not be read in its place
      // later, nor stay behind with mail in it.
      int32_t removal = 0;
      if (disk_.Remove(name, removal) || removal == ENOENT) file->MaybeOnDisk = false;
    }
    file->Data.clear();
    file->InMemory = true;
    file->CreatedAs = mode;
  }
  file->Open = true;
  Handle handle;
  handle.Of = file;
  handle.Name = name;
  handle.Readable = mode != OpenMode::Write;
  handle.Writable = mode != OpenMode::Read;
  const int number = nextHandle_++;
  handles_[number] = std::move(handle);
  error = 0;
  return number;
}

bool ScratchFiles::Spill(const std::string& name, File& file, Handle* open, int32_t& error) {
  const int disk = disk_.Open(name, file.CreatedAs, error);
  if (disk < 0) return false;
  const int64_t size = static_cast<int64_t>(file.Data.size());
  bool ok = size == 0 || disk_.Write(disk, file.Data.data(), size, error) == size;
  if (ok && open != nullptr) ok = disk_.Seek(disk, open->Position, error);
  if (!ok || open == nullptr) disk_.Close(disk);
  if (!ok) {
    // The write that needed the room fails; the file stays as it was, in
    // memory, and no part of it on the disk.
    int32_t ignored = 0;
    disk_.Remove(name, ignored);
    return false;
  }
  if (open != nullptr) open->Disk = disk;
  file.Data = std::string();
  file.InMemory = false;
  file.MaybeOnDisk = true;
  ++spilled_;
  return true;
}

bool ScratchFiles::ToDisk(const std::string& name, int32_t& error) {
  File* file = Kept(name);
  if (file == nullptr || !file->InMemory) return true;
  if (file->Open) {
    error = EWOULDBLOCK;
    return false;
  }
  return Spill(name, *file, nullptr, error);
}

int64_t ScratchFiles::Read(int handle, void* buffer, int64_t count, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Read(handle, buffer, count, error);
  if (h->Disk >= 0) return disk_.Read(h->Disk, buffer, count, error);
  if (!h->Readable) {
    error = EBADF;
    return -1;
  }
  const std::string& data = h->Of->Data;
  const int64_t size = static_cast<int64_t>(data.size());
  const int64_t n = std::max<int64_t>(0, std::min(count, size - h->Position));
  if (n > 0) std::memcpy(buffer, data.data() + h->Position, static_cast<size_t>(n));
  h->Position += n;
  error = 0;
  return n;
}

int64_t ScratchFiles::Write(int handle, const void* buffer, int64_t count, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Write(handle, buffer, count, error);
  if (h->Disk >= 0) return disk_.Write(h->Disk, buffer, count, error);
  if (!h->Writable) {
    error = EBADF;
    return -1;
  }
  std::string& data = h->Of->Data;
  const int64_t end = h->Position + count;
  if (end > static_cast<int64_t>(limit_)) {
    // Too big to hold: from here on an ordinary file, written where it was.
    if (!Spill(h->Name, *h->Of, h, error)) return -1;
    return disk_.Write(h->Disk, buffer, count, error);
  }
  if (end > static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(end));
  if (count > 0) std::memcpy(data.data() + h->Position, buffer, static_cast<size_t>(count));
  h->Position = end;
  error = 0;
  return count;
}

bool ScratchFiles::Seek(int handle, int64_t offset, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Seek(handle, offset, error);
  if (h->Disk >= 0) return disk_.Seek(h->Disk, offset, error);
  if (offset < 0) {
    error = EINVAL;
    return false;
  }
  h->Position = offset;
  error = 0;
  return true;
}

int64_t ScratchFiles::Position(int handle) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Position(handle);
  return h->Disk >= 0 ? disk_.Position(h->Disk) : h->Position;
}

int64_t ScratchFiles::Size(int handle) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Size(handle);
  return h->Disk >= 0 ? disk_.Size(h->Disk) : static_cast<int64_t>(h->Of->Data.size());
}

bool ScratchFiles::Truncate(int handle, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Truncate(handle, error);
  if (h->Disk >= 0) return disk_.Truncate(h->Disk, error);
  if (!h->Writable) {
    error = EBADF;
    return false;
  }
  std::string& data = h->Of->Data;
  if (h->Position < static_cast<int64_t>(data.size()))
    data.resize(static_cast<size_t>(h->Position));
  error = 0;
  return true;
}

bool ScratchFiles::Sync(int handle, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.Sync(handle, error);
  if (h->Disk >= 0) return disk_.Sync(h->Disk, error);
  // A work file never has to outlive the run.
  error = 0;
  return true;
}

void ScratchFiles::StartWriteback(int handle) {
  Handle* h = Memory(handle);
  if (h == nullptr) {
    disk_.StartWriteback(handle);
  } else if (h->Disk >= 0) {
    disk_.StartWriteback(h->Disk);
  }
}

bool ScratchFiles::SyncDirectory(const std::string& directory, int32_t& error) {
  return disk_.SyncDirectory(directory, error);
}

bool ScratchFiles::WaitForWriteback(int handle, int32_t& error) {
  Handle* h = Memory(handle);
  if (h == nullptr) return disk_.WaitForWriteback(handle, error);
  if (h->Disk >= 0) return disk_.WaitForWriteback(h->Disk, error);
  error = 0;
  return true;
}

bool ScratchFiles::SyncFileSystem(const std::string& path, int32_t& error) {
  return disk_.SyncFileSystem(path, error);
}

void ScratchFiles::Close(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    disk_.Close(handle);
    return;
  }
  if (it->second.Disk >= 0) disk_.Close(it->second.Disk);
  it->second.Of->Open = false;
  handles_.erase(it);
}

bool ScratchFiles::Remove(const std::string& name, int32_t& error) {
  File* file = Kept(name);
  if (file == nullptr || !file->InMemory) {
    if (file != nullptr && !file->MaybeOnDisk) {
      // Known not to be there: no need to ask the disk.
      error = ENOENT;
      return false;
    }
    const bool removed = disk_.Remove(name, error);
    if (file != nullptr && (removed || error == ENOENT)) file->MaybeOnDisk = false;
    return removed;
  }
  if (file->Open) {
    error = EBUSY;
    return false;
  }
  file->Data = std::string();
  file->InMemory = false;
  error = 0;
  return true;
}

bool ScratchFiles::Rename(const std::string& from, const std::string& to, int32_t& error) {
  if (!ToDisk(from, error)) return false;
  if (File* target = Kept(to); target != nullptr && target->InMemory) {
    if (target->Open) {
      error = EBUSY;
      return false;
    }
    target->Data = std::string();
    target->InMemory = false;
  }
  if (!disk_.Rename(from, to, error)) return false;
  if (File* source = Kept(from)) source->MaybeOnDisk = false;
  if (File* target = Kept(to)) target->MaybeOnDisk = true;
  return true;
}

bool ScratchFiles::RenameNoReplace(const std::string& from, const std::string& to, int32_t& error) {
  if (File* target = Kept(to); target != nullptr && target->InMemory) {
    error = EEXIST;
    return false;
  }
  if (!ToDisk(from, error)) return false;
  if (!disk_.RenameNoReplace(from, to, error)) return false;
  if (File* source = Kept(from)) source->MaybeOnDisk = false;
  if (File* target = Kept(to)) target->MaybeOnDisk = true;
  return true;
}

bool ScratchFiles::Append(const std::string& name, std::string_view data, bool create,
                          int32_t& error) {
  if (!ToDisk(name, error)) return false;
  return disk_.Append(name, data, create, error);
}

std::vector<std::string> ScratchFiles::List(const std::string& directory,
                                            const std::string& suffix) {
  return disk_.List(directory, suffix);
}

bool ScratchFiles::IsFile(const std::string& name) {
  File* file = Kept(name);
  if (file != nullptr && file->InMemory) return true;
  return disk_.IsFile(name);
}

bool ScratchFiles::RealPath(const std::string& name, std::string& resolved, int32_t& error) {
  if (!ToDisk(name, error)) return false;
  return disk_.RealPath(name, resolved, error);
}

}  // namespace platform
