#pragma once
// Unbuffered file stream that holds its file exclusively while open.

#include <cstdint>
#include <string>

constexpr int ModeReadWrite = 1;      // existing file, contents kept
constexpr int ModeRead = 2;           // existing file (also any unknown mode number)
constexpr int ModeWrite = 3;          // existing file, contents kept
constexpr int ModeCreate = 4;         // created, or emptied when present
constexpr int ModeCreatePrivate = 5;  // as ModeCreate, readable by the owner alone
constexpr int ModeCreateNew = 6;      // created; fails (EEXIST) when the name exists

/// Never throws: each Create/Read/Write/Seek/Truncate leaves the system's error
/// code in `Error` (0 = success). An object whose open failed is only destroyed;
/// Read and Write on it return 0 and set `Error`, GetSize and GetPosition give -1.
/// Every open takes an exclusive lock held until destruction, so a second open
/// of the same file fails, from this process or another.
class TDosStream {
 public:
  TDosStream(const std::string& fileName, int mode);
  ~TDosStream();
  TDosStream(const TDosStream&) = delete;
  TDosStream& operator=(const TDosStream&) = delete;

  int32_t Read(void* buffer, int32_t count);  // bytes read; fewer only at the end
  int32_t Write(const void* buffer, int32_t count);
  void Seek(int64_t offset);
  int64_t GetPosition();
  int64_t GetSize();
  /// Copies up to `count` bytes from the source's position (clamped to what the
  /// source has left) in 16384-byte pieces. Stops at the first failed read or
  /// write, leaving the failure in `Error` (this stream's, or the source's).
  void CopyFrom(TDosStream& source, int64_t count);
  void Truncate();
  /// Forces the written data to disk; false (and `Error`) when that fails.
  bool Sync();
  /// Starts writing the data to disk without waiting (see FileApi::StartWriteback).
  void StartWriteback();
  /// Waits for the data to be written, without forcing the disk's cache (see
  /// FileApi::WaitForWriteback); false (and `Error`) when writing failed.
  bool WaitForWriteback();
  /// From now on, starts writing to disk (StartWriteback) each time another
  /// `bytes` have been written: the disk works while the rest is made, and
  /// the final sync waits only for the tail. 0 turns it off.
  void StartWritebackEvery(int64_t bytes) { writebackEvery_ = bytes; }
  bool IsOpen() const { return Handle >= 0; }

  int Handle = -1;
  int32_t Error = 0;

 private:
  int64_t writebackEvery_ = 0;
  int64_t unstarted_ = 0;  // bytes written since the last StartWriteback
};

/// The step of StartWritebackEvery for the big files the gateway writes
/// (netmails, attachments): large enough that each start costs nothing beside
/// the writing, small enough that the disk never waits long for work.
inline constexpr int64_t kWritebackStep = 4 << 20;

/// Deletes a file; false with `error` set on failure. (Not "DeleteFile": Windows'
/// headers make that name a macro of their own.)
bool RemoveFile(const std::string& fileName, int32_t* error = nullptr);
/// True when `fileName` exists and is not a directory.
bool FileExists(const std::string& fileName);
/// Replaces `path` by a file holding `bytes`, so that a crash at any moment
/// leaves either the old file or the new one, whole: the bytes go to
/// `temporary` (created new and private, so a link planted under that name is
/// never written through), are synced, renamed over `path` (a link there is
/// itself replaced), and the directory is synced. False with `error` set on
/// failure; the temporary is then gone. Both names lie in the current directory.
bool ReplaceFileDurably(const std::string& path, const std::string& temporary,
                        const std::string& bytes, int32_t& error);
