#pragma once
// The file operations the gateway needs, no more. Every module reaches the file
// system through Files(), so a test can make one chosen call fail with a chosen
// error code while everything else stays real (see FaultyFileApi in tests/support).

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class OpenMode {
  ReadWrite,  // existing file, read and write, contents kept
  Read,       // existing file, read only
  Write,      // existing file, write only, contents kept
  Create,     // created when missing, emptied when present; read and write
  // As Create, for files that hold mail or passwords: readable by the owner
  // alone (mode 0600, also when the file was there before).
  CreatePrivate,
  CreateNew,  // created, mode 0600; fails with EEXIST when the name exists, even as a
              // symbolic link, so nothing is ever written through one
};

/// Error codes are the system's errno values; 0 means success.
class FileApi {
 public:
  virtual ~FileApi() = default;

  /// Opens `name` for exclusive use: a non-blocking exclusive lock is taken and
  /// held until Close, so a second open of the same file (from this process or
  /// any other program that locks) fails with EWOULDBLOCK. Returns the handle,
  /// or -1 with `error` set. Create and CreatePrivate never follow a symbolic
  /// link at `name` (ELOOP): every file the gateway writes has a fixed name in
  /// a directory others may write to, and a link planted there would make it
  /// overwrite, or reveal, any file its user may write.
  virtual int Open(const std::string& name, OpenMode mode, int32_t& error) = 0;
  /// Bytes read, fewer than asked only at the end of the file; -1 on error.
  virtual int64_t Read(int handle, void* buffer, int64_t count, int32_t& error) = 0;
  /// Bytes written; -1 on error. A short write is retried until all is written
  /// or the system reports an error (ENOSPC, EIO...).
  virtual int64_t Write(int handle, const void* buffer, int64_t count, int32_t& error) = 0;
  virtual bool Seek(int handle, int64_t offset, int32_t& error) = 0;
  virtual int64_t Position(int handle) = 0;  // -1 for a bad handle
  virtual int64_t Size(int handle) = 0;      // -1 for a bad handle
  /// The file ends at the current position.
  virtual bool Truncate(int handle, int32_t& error) = 0;
  /// Forces written data to the disk, so that a file renamed into place after
  /// it is complete survives a crash or power loss.
  virtual bool Sync(int handle, int32_t& error) = 0;
  /// Starts writing the file's data to the disk without waiting. A writer that
  /// makes many files durable together starts each as it is finished, so that
  /// WaitForWriteback later finds little left to do.
  virtual void StartWriteback(int /*handle*/) {}
  /// Forces the entries of a directory (names created, renamed, removed) to
  /// the disk: a rename is durable only once its directory is.
  virtual bool SyncDirectory(const std::string& directory, int32_t& error) = 0;
  /// Waits until the file's data has been written out, and reports a failure
  /// to write it, without forcing the disk's own cache or the file's metadata.
  /// A writer that makes many files durable together waits for each of them,
  /// then makes them all durable with one SyncFileSystem. Where the system has
  /// no such wait, a full Sync of the file.
  virtual bool WaitForWriteback(int handle, int32_t& error) { return Sync(handle, error); }
  /// Forces everything written to the file system that holds `path` to the
  /// disk, data and metadata of every file, in one flush of the disk's cache.
  /// Where the system has no such call, nothing is left to do: WaitForWriteback
  /// was then a full Sync.
  virtual bool SyncFileSystem(const std::string& /*path*/, int32_t& error) {
    error = 0;
    return true;
  }
  virtual void Close(int handle) = 0;

  virtual bool Remove(const std::string& name, int32_t& error) = 0;
  /// Replaces `to` atomically when it exists.
  virtual bool Rename(const std::string& from, const std::string& to, int32_t& error) = 0;
  /// Renames like Rename but fails with EEXIST instead of replacing an existing
  /// `to`: how a finished file takes a name that someone else may take too.
  virtual bool RenameNoReplace(const std::string& from, const std::string& to, int32_t& error) {
    if (IsFile(to)) {
      error = EEXIST;
      return false;
    }
    return Rename(from, to, error);
  }
  /// Appends `data` to a file without taking a lock (the log: several runs may
  /// append at once). With `create` a missing file is created; an existing file
  /// is never emptied.
  virtual bool Append(const std::string& name, std::string_view data, bool create,
                      int32_t& error) = 0;
  /// Names (without directory) of the entries of `directory` whose names end in
  /// `suffix` compared without regard to the case of a-z, in the order the
  /// system lists them; hidden and read-only entries included. A missing
  /// directory gives an empty list.
  virtual std::vector<std::string> List(const std::string& directory,
                                        const std::string& suffix) = 0;
  /// True when `name` exists and is a regular file (not a directory, device or FIFO).
  virtual bool IsFile(const std::string& name) = 0;
  /// The canonical form of an existing `name`: absolute (a relative name counts
  /// from the current directory), with every symbolic link, "." and ".."
  /// resolved. False with `error` set when that fails; ENOENT when the name, or
  /// a directory on its way, does not exist; `resolved` is then untouched.
  virtual bool RealPath(const std::string& name, std::string& resolved, int32_t& error) = 0;
};

/// The file system in use: the real one unless a test installed another.
FileApi& Files();
/// The real file system, for fakes that forward to it.
FileApi& RealFiles();

class ScopedFileApi {
 public:
  explicit ScopedFileApi(FileApi& files);
  ~ScopedFileApi();
  ScopedFileApi(const ScopedFileApi&) = delete;
  ScopedFileApi& operator=(const ScopedFileApi&) = delete;

 private:
  FileApi* previous_;
};

/// The system's text for an error code ("No space left on device").
std::string ErrorText(int32_t error);

/// Whether this process may create files in the directory `path`: 0 when it
/// may; ENOENT when nothing is there, ENOTDIR when it is no directory, else the
/// system's refusal (EACCES, EROFS). Looks only; the directory is untouched.
int32_t WritableDirectoryError(const std::string& path);
/// Whether this process may read the file `path`: 0 when it may; ENOENT when
/// nothing is there, EISDIR when it is a directory, EINVAL when it is no
/// regular file (a device or FIFO), else the system's refusal (EACCES).
int32_t ReadableFileError(const std::string& path);

/// Reads the whole regular file `path` into `content` without locking it (the
/// configuration: a run reads it while another may be writing its counters
/// back). False, with `content` empty, when it is missing, unreadable or no
/// regular file.
bool ReadSharedFile(const std::string& path, std::string& content);
/// Gives the open file `handle` the access rights of the file `original`, where
/// the system has such rights per file; nothing when `original` is missing.
void CopyPermissions(const std::string& original, int handle);

}  // namespace platform
