#include "platform/FileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool EndsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = name[name.size() - suffix.size() + i];
    char b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int64_t WriteAll(int fd, const void* buffer, int64_t count, int32_t& error) {
  const char* bytes = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    done += n;
  }
  error = 0;
  return done;
}

class PosixFileApi : public FileApi {
 public:
  int Open(const std::string& name, OpenMode mode, int32_t& error) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::ReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::Read:
        flags |= O_RDONLY;
        break;
      case OpenMode::Write:
        flags |= O_WRONLY;
        break;
      case OpenMode::Create:
      case OpenMode::CreatePrivate:
        flags |= O_RDWR | O_CREAT | O_NOFOLLOW;
        break;
      case OpenMode::CreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    const bool creates = mode == OpenMode::Create || mode == OpenMode::CreatePrivate;
    const mode_t permissions =
        mode == OpenMode::CreatePrivate || mode == OpenMode::CreateNew ? 0600 : 0644;
    // Non-blocking only for the open itself: a FIFO put where a file belongs must
    // not hang the run waiting for a writer.
    int fd = ::open(name.c_str(), flags | O_NONBLOCK, permissions);
    if (fd < 0) {
      error = errno;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = errno;
      ::close(fd);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      error = EISDIR;
      return -1;
    }
    // Regular files ignore the flag; anything else reads and writes blocking.
    if (!S_ISREG(st.st_mode)) {
      int statusFlags = ::fcntl(fd, F_GETFL);
      if (statusFlags >= 0) ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    }
    // No share modes on Linux: the lock is what keeps two openers apart.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      ::close(fd);
      return -1;
    }
    // Emptied only once the lock is ours, so that a file someone else holds is
    // never cut under them. A file that is already empty is left alone: cutting
    // a file to nothing tells ext4 to write it out as soon as it is closed (its
    // guard for files replaced by truncation), which made every short-lived
    // work file cost a disk write.
    if (creates && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
      error = errno;
      ::close(fd);
      return -1;
    }
    // A work file left by an older run, or put there by someone else, may be
    // readable by all: it is emptied above before it gets mail again, and from
    // here on only its owner reads it.
    if (mode == OpenMode::CreatePrivate && (st.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) != 0) {
      error = errno;
      ::close(fd);
      return -1;
    }
    error = 0;
    return fd;
  }

  int64_t Read(int handle, void* buffer, int64_t count, int32_t& error) override {
    char* bytes = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::read(handle, bytes + done, static_cast<size_t>(count - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return -1;
      }
      if (n == 0) break;
      done += n;
    }
    error = 0;
    return done;
  }

  int64_t Write(int handle, const void* buffer, int64_t count, int32_t& error) override {
    return WriteAll(handle, buffer, count, error);
  }

  bool Seek(int handle, int64_t offset, int32_t& error) override {
    if (::lseek(handle, offset, SEEK_SET) < 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  int64_t Position(int handle) override { return ::lseek(handle, 0, SEEK_CUR); }

  int64_t Size(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return -1;
    return st.st_size;
  }

  bool Truncate(int handle, int32_t& error) override {
    off_t position = ::lseek(handle, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(handle, position) != 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  bool Sync(int handle, int32_t& error) override {
    if (::fsync(handle) != 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  void StartWriteback(int handle) override {
    // Only a hint: on a file system without it the later Sync does all the work.
    ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  bool WaitForWriteback(int handle, int32_t& error) override {
    // Writes what is still dirty and waits for all of it, this file's write
    // errors included; the disk's cache and the metadata are left to
    // SyncFileSystem.
    if (::sync_file_range(handle, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      // A file system without it: the full sync of this one file.
      if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) return Sync(handle, error);
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  bool SyncFileSystem(const std::string& path, int32_t& error) override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return false;
    }
    // syncfs reports write-back failures of the file system (since Linux 5.8);
    // those of each file were reported by WaitForWriteback.
    const bool ok = ::syncfs(fd) == 0;
    error = ok ? 0 : errno;
    ::close(fd);
    return ok;
  }

  bool SyncDirectory(const std::string& directory, int32_t& error) override {
    int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return false;
    }
    const bool ok = ::fsync(fd) == 0;
    error = ok ? 0 : errno;
    ::close(fd);
    return ok;
  }

  void Close(int handle) override {
    if (handle >= 0) ::close(handle);
  }

  bool Remove(const std::string& name, int32_t& error) override {
    if (::unlink(name.c_str()) != 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  bool Rename(const std::string& from, const std::string& to, int32_t& error) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  bool RenameNoReplace(const std::string& from, const std::string& to, int32_t& error) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      error = 0;
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      error = errno;
      return false;
    }
    // A file system without the flag: a hard link fails just as atomically when
    // the name exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      error = 0;
      return true;
    }
    if (errno == EEXIST) {
      error = EEXIST;
      return false;
    }
    return FileApi::RenameNoReplace(from, to, error);
  }

  bool Append(const std::string& name, std::string_view data, bool create,
              int32_t& error) override {
    // The log gets a line at a time all run long, and opening it for every line
    // cost more than the writing. The file is kept open for as long as its name
    // still leads to it: a log rotated, removed or replaced in between, or a
    // relative name now seen from another directory, is opened anew.
    int fd = HeldAppendHandle(name);
    if (fd < 0) {
      int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
      fd = ::open(name.c_str(), flags, 0644);
      if (fd < 0) {
        error = errno;
        return false;
      }
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        held_ = {name, fd, st.st_dev, st.st_ino};
      }
    }
    bool ok = WriteAll(fd, data.data(), static_cast<int64_t>(data.size()), error) >= 0;
    if (fd != held_.Handle && ::close(fd) != 0 && ok) {
      error = errno;
      ok = false;
    }
    return ok;
  }

  std::vector<std::string> List(const std::string& directory, const std::string& suffix) override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (EndsWithIgnoringCase(name, suffix)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  bool IsFile(const std::string& name) override {
    // Only regular files: a netmail that lists /dev/zero or a FIFO as its
    // attachment must not make the gateway read without end.
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool RealPath(const std::string& name, std::string& resolved, int32_t& error) override {
    if (name.empty()) {
      error = ENOENT;
      return false;
    }
    char* path = ::realpath(name.c_str(), nullptr);
    if (!path) {
      error = errno;
      return false;
    }
    resolved = path;
    std::free(path);
    error = 0;
    return true;
  }

 private:
  struct HeldFile {
    std::string Name;
    int Handle = -1;
    dev_t Device = 0;
    ino_t Inode = 0;
  };

  // The held append handle when `name` still names the file it was opened on;
  // otherwise it is let go and -1 returned. While the handle is open its inode
  // cannot be reused, so a match is the very same file.
  int HeldAppendHandle(const std::string& name) {
    if (held_.Handle < 0) return -1;
    struct stat st {};
    if (held_.Name == name && ::stat(name.c_str(), &st) == 0 && st.st_dev == held_.Device &&
        st.st_ino == held_.Inode) {
      return held_.Handle;
    }
    ::close(held_.Handle);
    held_ = {};
    return -1;
  }

  HeldFile held_;
};

}  // namespace

FileApi& RealFiles() {
  static PosixFileApi posixFiles;
  return posixFiles;
}

std::string ErrorText(int32_t error) {
  return std::strerror(error);
}

int32_t WritableDirectoryError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Creating a file needs both: write to add the name, search to reach it.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

int32_t ReadableFileError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (::access(path.c_str(), R_OK) != 0) return errno;
  return 0;
}

bool ReadSharedFile(const std::string& path, std::string& content) {
  content.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buffer[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

void CopyPermissions(const std::string& original, int handle) {
  struct stat st {};
  if (::stat(original.c_str(), &st) == 0) ::fchmod(handle, st.st_mode & 07777);
}

}  // namespace platform
