#pragma once
// The real file system, except for the calls a test chose to fail: an open, a
// write, a read, a sync (of a file or of a directory), a rename or a removal of a file whose name
// contains a given text fails with a given errno (ENOSPC for a full disk, EIO...).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/FileApi.h"

class FaultyFileApi : public platform::FileApi {
 public:
  /// kSync fails Sync and WaitForWriteback of a file; kSyncFileSystem fails
  /// SyncFileSystem of a path.
  enum Operation {
    kOpen,
    kRead,
    kWrite,
    kSync,
    kRename,
    kRemove,
    kTruncate,
    kSyncDirectory,
    kSyncFileSystem
  };
  /// Fails `operation` on every file whose path contains `nameContains`, after
  /// `afterCalls` successful calls of that operation on it.
  void Fail(Operation operation, const std::string& nameContains, int32_t error,
            int afterCalls = 0);
  void FailWrite(const std::string& nameContains, int32_t error) {
    Fail(kWrite, nameContains, error);
  }
  void FailOpen(const std::string& nameContains, int32_t error) {
    Fail(kOpen, nameContains, error);
  }

  int Open(const std::string& name, platform::OpenMode mode, int32_t& error) override;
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

  /// The calls of Sync so far, failed ones included: how often a file was
  /// forced to the disk on its own.
  int Syncs = 0;

 private:
  struct Rule {
    Operation Op;
    std::string NameContains;
    int32_t Error;
    int After;
  };
  bool ShouldFail(Operation op, const std::string& name, int32_t& error);
  // Removals may come from a second thread (platform::FileRemover).
  std::mutex rulesMutex_;
  std::multimap<int, Rule> rules_;
  std::map<int, std::string> names_;  // open handle -> path
  int nextRule_ = 0;
  platform::FileApi& real_ = platform::RealFiles();
};
