#pragma once
// Work files kept in memory. Every netmail that goes out is composed through
// a few work files of fixed names (the text, the message, the recipients),
// each made, read once and removed: on a disk that is three creations and
// three removals per netmail, a third of what a shared SMTP session costs the
// gateway per message. While a ScratchFiles is in use, the names it was given
// live in memory instead, and reach the disk only when one grows past the
// limit (a netmail with attached files): from then on that file is an
// ordinary file, made with the mode it was created with. Every other name
// goes to the file system underneath unchanged.
//
// The work files never had to survive a crash (the netmail is removed only
// after the server took its message), so nothing is lost by keeping them in
// memory; a file in memory is private to this process, as the lock on the
// disk file made it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileApi.h"

namespace platform {

class ScratchFiles final : public FileApi {
 public:
  /// `names` are kept in memory up to `limit` bytes each; `disk` is the file
  /// system everything else (and a file that outgrew the limit) goes to.
  ScratchFiles(FileApi& disk, const std::vector<std::string>& names, size_t limit);
  ~ScratchFiles() override;
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  int Open(const std::string& name, OpenMode mode, int32_t& error) override;
  int64_t Read(int handle, void* buffer, int64_t count, int32_t& error) override;
  int64_t Write(int handle, const void* buffer, int64_t count, int32_t& error) override;
  bool Seek(int handle, int64_t offset, int32_t& error) override;
  int64_t Position(int handle) override;
  int64_t Size(int handle) override;
  bool Truncate(int handle, int32_t& error) override;
  bool Sync(int handle, int32_t& error) override;
  void StartWriteback(int handle) override;
  bool SyncDirectory(const std::string& directory, int32_t& error) override;
  bool WaitForWriteback(int handle, int32_t& error) override;
  bool SyncFileSystem(const std::string& path, int32_t& error) override;
  void Close(int handle) override;
  bool Remove(const std::string& name, int32_t& error) override;
  bool Rename(const std::string& from, const std::string& to, int32_t& error) override;
  bool RenameNoReplace(const std::string& from, const std::string& to, int32_t& error) override;
  bool Append(const std::string& name, std::string_view data, bool create, int32_t& error) override;
  std::vector<std::string> List(const std::string& directory, const std::string& suffix) override;
  bool IsFile(const std::string& name) override;
  bool RealPath(const std::string& name, std::string& resolved, int32_t& error) override;

  /// How many of the kept names went to the disk so far.
  int Spilled() const { return spilled_; }

 private:
  struct File {
    std::string Data;
    OpenMode CreatedAs = OpenMode::CreatePrivate;
    bool InMemory = false;    // Data is the file; otherwise the disk holds the name, if anything
    bool MaybeOnDisk = true;  // a file of this name may be on the disk (left by a run before)
    bool Open = false;
  };
  struct Handle {
    File* Of = nullptr;
    std::string Name;
    int64_t Position = 0;
    bool Readable = true;
    bool Writable = false;
    int Disk = -1;  // once the file went to the disk, the handle there
  };

  File* Kept(const std::string& name);
  Handle* Memory(int handle);
  /// Writes a file held in memory to the disk under its name; afterwards the
  /// name is the disk's. False with `error` set when that failed.
  bool Spill(const std::string& name, File& file, Handle* open, int32_t& error);
  /// Before an operation of the file system on `name`: a file of that name
  /// held in memory goes to the disk first.
  bool ToDisk(const std::string& name, int32_t& error);

  FileApi& disk_;
  size_t limit_;
  std::map<std::string, File> files_;
  std::map<int, Handle> handles_;
  int nextHandle_;
  int spilled_ = 0;
};

}  // namespace platform
