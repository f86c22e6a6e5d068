#pragma once
// Removes files on a second thread. Removing a file can take as long as
// writing it: on a file system mounted with online discard, unlink returns
// only once the device has been told about every freed block, about 0.1 ms
// for a small file on a virtual disk. A caller with more work to do hands the
// removals over and goes on; the work and the removals then overlap.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileApi.h"

namespace platform {

class FileRemover {
 public:
  struct Failure {
    std::string Path;
    int32_t Error;
  };

  /// Removes through `files`, which must stand until the remover ends.
  explicit FileRemover(FileApi& files = Files());
  /// Waits for every removal handed over.
  ~FileRemover();
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

  /// Hands `path` over for removal. Without a second thread (none could be
  /// started) the file is removed before the call returns.
  void Remove(std::string path);
  /// Waits until every file handed over is removed or has failed to be; the
  /// failures not taken yet, in the order the files were handed over.
  std::vector<Failure> Wait();
  /// The failures so far not taken yet, without waiting.
  std::vector<Failure> TakeFailures();

 private:
  void Run();
  void RemoveNow(const std::string& path);

  FileApi& files_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<Failure> failures_;
  std::thread thread_;
};

}  // namespace platform
