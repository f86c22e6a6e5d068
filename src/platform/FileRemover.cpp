#include "platform/FileRemover.h"

#include <system_error>
#include <utility>

namespace platform {

FileRemover::FileRemover(FileApi& files) : files_(files) {
  try {
    thread_ = std::thread(&FileRemover::Run, this);
  } catch (const std::system_error&) {
    // No thread to spare: Remove works at once, as a plain removal would.
  }
}

FileRemover::~FileRemover() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void FileRemover::Remove(std::string path) {
  if (!thread_.joinable()) {
    RemoveNow(path);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(path));
  }
  queued_.notify_one();
}

std::vector<FileRemover::Failure> FileRemover::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return std::exchange(failures_, {});
}

std::vector<FileRemover::Failure> FileRemover::TakeFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(failures_, {});
}

void FileRemover::RemoveNow(const std::string& path) {
  int32_t error = 0;
  if (files_.Remove(path, error)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back({path, error});
}

void FileRemover::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Whatever was handed over before the end is still removed.
    if (queue_.empty()) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    RemoveNow(path);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace platform
