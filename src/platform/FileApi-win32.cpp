#include <windows.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileApi.h"
#include "platform/Utf16.h"

namespace platform {

std::wstring ToUtf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring result(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), wide);
  return result;
}

std::string ToUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(utf16.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, result.data(), bytes, nullptr, nullptr);
  }
  return result;
}

namespace {

// The callers work with errno values (EWOULDBLOCK for a file someone else has
// open, EEXIST for a name already taken...), so the system's codes are turned
// into those here, once.
int32_t ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

int32_t LastErrno() {
  return ErrnoOf(GetLastError());
}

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

// The attributes of `name`, or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOf(const std::string& name) {
  return GetFileAttributesW(ToUtf16(name).c_str());
}

bool IsDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int64_t WriteAll(HANDLE file, const void* buffer, int64_t count, int32_t& error) {
  const char* bytes = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t left = count - done;
    const DWORD chunk = left > (1 << 30) ? DWORD(1 << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, bytes + done, chunk, &written, nullptr)) {
      error = LastErrno();
      return -1;
    }
    done += written;
  }
  error = 0;
  return done;
}

class Win32FileApi : public FileApi {
 public:
  int Open(const std::string& name, OpenMode mode, int32_t& error) override {
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    // Share mode 0: nobody else, this process included, can open the file
    // while it is held. This is the exclusive open itself, no lock on top.
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case OpenMode::ReadWrite:
        break;
      case OpenMode::Read:
        access = GENERIC_READ;
        break;
      case OpenMode::Write:
        access = GENERIC_WRITE;
        break;
      case OpenMode::Create:
      case OpenMode::CreatePrivate:
        disposition = OPEN_ALWAYS;
        // A symbolic link at the name is opened as itself and refused below,
        // never followed.
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
      case OpenMode::CreateNew:
        // Fails when the name exists, even as a link.
        disposition = CREATE_NEW;
        break;
    }
    const std::wstring wide = ToUtf16(name);
    HANDLE file = CreateFileW(wide.c_str(), access, 0, nullptr, disposition, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // A directory cannot be opened as a file: the system says "access
      // denied", the callers expect to be told what it is.
      error =
          code == ERROR_ACCESS_DENIED && IsDirectory(AttributesOf(name)) ? EISDIR : ErrnoOf(code);
      return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
      error = LastErrno();
      CloseHandle(file);
      return -1;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CloseHandle(file);
      error = EISDIR;
      return -1;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      CloseHandle(file);
      error = ELOOP;
      return -1;
    }
    const bool creates = mode == OpenMode::Create || mode == OpenMode::CreatePrivate;
    // Emptied only once the file is ours; an empty file is left alone.
    if (creates && (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) && !SetEndOfFile(file)) {
      error = LastErrno();
      CloseHandle(file);
      return -1;
    }
    error = 0;
    return Keep(file);
  }

  int64_t Read(int handle, void* buffer, int64_t count, int32_t& error) override {
    HANDLE file = Get(handle);
    if (file == INVALID_HANDLE_VALUE) {
      error = EBADF;
      return -1;
    }
    char* bytes = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
      const int64_t left = count - done;
      const DWORD chunk = left > (1 << 30) ? DWORD(1 << 30) : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!ReadFile(file, bytes + done, chunk, &got, nullptr)) {
        error = LastErrno();
        return -1;
      }
      if (got == 0) break;
      done += got;
    }
    error = 0;
    return done;
  }

  int64_t Write(int handle, const void* buffer, int64_t count, int32_t& error) override {
    HANDLE file = Get(handle);
    if (file == INVALID_HANDLE_VALUE) {
      error = EBADF;
      return -1;
    }
    return WriteAll(file, buffer, count, error);
  }

  bool Seek(int handle, int64_t offset, int32_t& error) override {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (offset < 0 || !SetFilePointerEx(Get(handle), to, nullptr, FILE_BEGIN)) {
      error = offset < 0 ? EINVAL : LastErrno();
      return false;
    }
    error = 0;
    return true;
  }

  int64_t Position(int handle) override {
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(Get(handle), zero, &at, FILE_CURRENT)) return -1;
    return at.QuadPart;
  }

  int64_t Size(int handle) override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(Get(handle), &size)) return -1;
    return size.QuadPart;
  }

  bool Truncate(int handle, int32_t& error) override {
    if (!SetEndOfFile(Get(handle))) {
      error = LastErrno();
      return false;
    }
    error = 0;
    return true;
  }

  bool Sync(int handle, int32_t& error) override {
    if (!FlushFileBuffers(Get(handle))) {
      error = LastErrno();
      return false;
    }
    error = 0;
    return true;
  }

  bool SyncDirectory(const std::string& directory, int32_t& error) override {
    // NTFS commits its directory entries through its own journal; a directory
    // cannot be flushed like a file. What is left to check is that it exists.
    const DWORD attributes = AttributesOf(directory.empty() ? "." : directory);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error = LastErrno();
      return false;
    }
    if (!IsDirectory(attributes)) {
      error = ENOTDIR;
      return false;
    }
    error = 0;
    return true;
  }

  void Close(int handle) override {
    HANDLE file = Get(handle);
    if (file == INVALID_HANDLE_VALUE) return;
    CloseHandle(file);
    handles_[static_cast<size_t>(handle)] = INVALID_HANDLE_VALUE;
  }

  bool Remove(const std::string& name, int32_t& error) override {
    if (!DeleteFileW(ToUtf16(name).c_str())) {
      error = LastErrno();
      return false;
    }
    error = 0;
    return true;
  }

  bool Rename(const std::string& from, const std::string& to, int32_t& error) override {
    return Move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, error);
  }

  bool RenameNoReplace(const std::string& from, const std::string& to, int32_t& error) override {
    // Without MOVEFILE_REPLACE_EXISTING the system itself refuses a name that is
    // taken, in the same step as the rename.
    return Move(from, to, MOVEFILE_WRITE_THROUGH, error);
  }

  bool Append(const std::string& name, std::string_view data, bool create,
              int32_t& error) override {
    // FILE_APPEND_DATA alone: every write lands at the end of the file, also
    // when another run appends at the same time, and the file stays open to
    // readers, writers and to being renamed or removed (log rotation).
    HANDLE file = CreateFileW(ToUtf16(name).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = LastErrno();
      return false;
    }
    bool ok = WriteAll(file, data.data(), static_cast<int64_t>(data.size()), error) >= 0;
    if (!CloseHandle(file) && ok) {
      error = LastErrno();
      ok = false;
    }
    return ok;
  }

  std::vector<std::string> List(const std::string& directory, const std::string& suffix) override {
    std::vector<std::string> names;
    std::string pattern = directory.empty() ? std::string(".") : directory;
    if (pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(ToUtf16(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = ToUtf8(found.cFileName);
      if (name == "." || name == "..") continue;
      if (EndsWithIgnoringCase(name, suffix)) names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

  bool IsFile(const std::string& name) override {
    const DWORD attributes = AttributesOf(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  bool RealPath(const std::string& name, std::string& resolved, int32_t& error) override {
    if (name.empty()) {
      error = ENOENT;
      return false;
    }
    // Opened for no access at all, which no share mode stands against; the
    // system then names the file it reached, links and "..", resolved.
    HANDLE file = CreateFileW(ToUtf16(name).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = LastErrno();
      return false;
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= path.size()) {
      path.resize(length + 1);
      length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (length == 0 || length >= path.size()) {
      error = ErrnoOf(code);
      return false;
    }
    path.resize(length);
    // The system gives the long-path form; its prefix is not part of the name.
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
      path = L"\\\\" + path.substr(8);
    } else if (path.compare(0, 4, L"\\\\?\\") == 0) {
      path = path.substr(4);
    }
    resolved = ToUtf8(path);
    error = 0;
    return true;
  }

 private:
  // The callers hold files by small numbers, as on other systems; a number
  // stands for its system handle until Close.
  int Keep(HANDLE file) {
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i] == INVALID_HANDLE_VALUE) {
        handles_[i] = file;
        return static_cast<int>(i);
      }
    }
    handles_.push_back(file);
    return static_cast<int>(handles_.size() - 1);
  }

  HANDLE Get(int handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return INVALID_HANDLE_VALUE;
    return handles_[static_cast<size_t>(handle)];
  }

  static bool Move(const std::string& from, const std::string& to, DWORD flags, int32_t& error) {
    if (!MoveFileExW(ToUtf16(from).c_str(), ToUtf16(to).c_str(), flags)) {
      error = LastErrno();
      return false;
    }
    error = 0;
    return true;
  }

  std::vector<HANDLE> handles_;
};

}  // namespace

FileApi& RealFiles() {
  static Win32FileApi win32Files;
  return win32Files;
}

std::string ErrorText(int32_t error) {
  // The C library of Windows knows no text for the codes it added for POSIX;
  // they get the texts a Linux build shows.
  switch (error) {
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOTEMPTY:
      return "Directory not empty";
    case EIO:
      return "Input/output error";
    default:
      return std::strerror(error);
  }
}

int32_t WritableDirectoryError(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
  if (!IsDirectory(attributes)) return ENOTDIR;
  // The read-only attribute of a directory does not keep files out of it; what
  // does is its access list, which only an attempt would show.
  return 0;
}

int32_t ReadableFileError(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrno();
  if (IsDirectory(attributes)) return EISDIR;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EINVAL;
  HANDLE file = CreateFileW(ToUtf16(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Held by a run right now is still readable later.
    return code == ERROR_SHARING_VIOLATION ? 0 : ErrnoOf(code);
  }
  CloseHandle(file);
  return 0;
}

bool ReadSharedFile(const std::string& path, std::string& content) {
  content.clear();
  HANDLE file = CreateFileW(ToUtf16(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return false;
  }
  char buffer[16384];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  return ok;
}

void CopyPermissions(const std::string& /*original*/, int /*handle*/) {
  // A new file takes the access list of its directory, as the old one did.
}

}  // namespace platform
