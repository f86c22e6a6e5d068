// The mailbox scan: each user's mailbox.idx is read, emptied, and every message
// it listed is converted to netmail.
//
// Emptying the index first keeps a message from being converted twice, but a
// run that ends before the conversions (killed, power lost) would leave message
// files that no index lists and no run would ever convert. So the paths taken
// from the index are first written, synced, to a list of pending messages next
// to it; a run converts what an earlier one left there before it reads the
// index, and the list keeps the messages that could not be converted yet.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kIndexName = "mailbox.idx";
constexpr const char* kPendingName = "KESTRO.PND";
constexpr const char* kNewPendingName = "KESTRO.PN$";
constexpr int32_t kIndexHeaderSize = 12;
constexpr int32_t kRecordSize = 276;
constexpr size_t kPathOffset = 16;
constexpr size_t kPathSize = 254;

// Counts the users visited in this pass, for the progress display.
int userNumber = 0;

int32_t ReadInt32(const unsigned char* at) {
  return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                              (static_cast<uint32_t>(at[2]) << 16) |
                              (static_cast<uint32_t>(at[3]) << 24));
}

// Reads the header and the listed paths of an index (or of a pending list,
// which has the same layout). The count the header gives, 0 when it lists
// nothing. A read that fails leaves its error in `file`: the paths are then
// incomplete, and the file must not be emptied or replaced by them.
int32_t ReadPaths(TDosStream& file, unsigned char (&head)[kIndexHeaderSize],
                  std::vector<std::string>& paths) {
  // A file too short to hold its own count lists nothing.
  if (file.Read(head, 8) != 8 || file.Error != 0) return 0;
  const int32_t count = ReadInt32(head + 4);
  if (count <= 0) return 0;
  int32_t got = file.Read(head + 8, 4);
  if (got < 4) std::memset(head + 8 + (got > 0 ? got : 0), 0, 4 - (got > 0 ? got : 0));
  // Records are read a block at a time: one read per record was a system call
  // per message.
  constexpr int32_t kRecordsPerRead = 256;
  std::vector<unsigned char> block(static_cast<size_t>(kRecordSize) * kRecordsPerRead);
  for (int32_t done = 0; done < count;) {
    const int32_t wanted = std::min(count - done, kRecordsPerRead);
    const int32_t got = file.Read(block.data(), wanted * kRecordSize);
    // A failed read ends the list; a count beyond the records in the file ends
    // it at the end of the file, with the last whole record.
    if (got <= 0 || file.Error != 0) break;
    const int32_t records = got / kRecordSize;
    for (int32_t i = 0; i < records; ++i) {
      const char* field =
          reinterpret_cast<const char*>(block.data()) + i * kRecordSize + kPathOffset;
      size_t length = 0;
      while (length < kPathSize && field[length] != 0) ++length;
      if (length > 0) paths.emplace_back(field, length);
    }
    done += records;
    if (got != wanted * kRecordSize) break;
  }
  return count;
}

// Replaces the pending list of `home` by `paths` (removes it when there are
// none). The new list is complete and synced before it replaces the old one,
// so a run ending at any moment leaves one whole list. 0 or the error.
int32_t WritePending(const std::string& home, const std::vector<std::string>& paths) {
  const std::string pendingPath = home + kPendingName;
  int32_t error = 0;
  if (paths.empty()) {
    if (!FileExists(pendingPath)) return 0;
    return RemoveFile(pendingPath, &error) ? 0 : error;
  }
  const std::string newPath = home + kNewPendingName;
  {
    TDosStream file(newPath, ModeCreate);
    if (file.Error != 0) return file.Error;
    std::string bytes(kIndexHeaderSize + kRecordSize * paths.size(), '\0');
    const uint32_t count = static_cast<uint32_t>(paths.size());
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    for (size_t i = 0; i < paths.size(); ++i)
      paths[i].copy(&bytes[kIndexHeaderSize + kRecordSize * i + kPathOffset], kPathSize);
    file.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (file.Error == 0) file.Sync();
    error = file.Error;
  }
  if (error == 0 && platform::Files().Rename(newPath, pendingPath, error)) return 0;
  RemoveFile(newPath);
  return error;
}

// The paths a run that ended early left in the pending list, those still
// there. 0, or the error that kept the list from being read whole: the pass
// rewrites the list, so one read in part would lose the rest.
int32_t ReadPending(const std::string& home, std::vector<std::string>& paths) {
  const std::string pendingPath = home + kPendingName;
  if (!FileExists(pendingPath)) return 0;
  TDosStream file(pendingPath, ModeRead);
  if (file.Error == ENOENT) return 0;
  if (file.Error != 0) return file.Error;
  unsigned char head[kIndexHeaderSize];
  std::vector<std::string> listed;
  ReadPaths(file, head, listed);
  if (file.Error != 0) return file.Error;
  // A listed file that is gone was converted just before that run ended.
  for (const std::string& path : listed)
    if (FileExists(path)) paths.push_back(path);
  return 0;
}

// Adds the paths the index lists to `paths`, records them all as pending and
// empties the index to its 12-byte header. False (logged) when the list could
// not be written or the index not emptied: converting its messages then would
// lose them to a run ending early, or convert them again on the next run.
bool TakeIndex(TDosStream& index, const TUser& user, std::vector<std::string>& paths,
               const std::string& home, const std::string& indexPath) {
  unsigned char head[kIndexHeaderSize];
  std::vector<std::string> listed;
  const int32_t count = ReadPaths(index, head, listed);
  if (index.Error != 0) {
    WriteLog("ERROR: Could not read " + indexPath + " (" + platform::ErrorText(index.Error) +
             "); its messages are left for the next run");
    return false;
  }
  if (count <= 0) return false;

  platform::Con().Write("\r");
  WriteLog(NumToStr(count) + " new messages for " + user.Name + ", " + user.Address);

  std::set<std::string> known(paths.begin(), paths.end());
  for (std::string& path : listed)
    if (known.insert(path).second) paths.push_back(std::move(path));
  const int32_t pendingError = WritePending(home, paths);
  if (pendingError != 0) {
    WriteLog("ERROR: Could not write " + home + kPendingName + " (" +
             platform::ErrorText(pendingError) + "); the messages of " + indexPath +
             " are left for the next run");
    return false;
  }

  const unsigned char zero[4] = {0, 0, 0, 0};
  index.Seek(4);
  if (index.Error == 0) index.Write(zero, 4);
  if (index.Error == 0) index.Write(head + 8, 4);
  if (index.Error == 0) index.Truncate();
  if (index.Error != 0) {
    WriteLog("ERROR: Could not empty " + indexPath + " (" + platform::ErrorText(index.Error) +
             "); its messages are left for the next run");
    return false;
  }
  return true;
}

// A user's mailbox directory resolved once for the pass (with its trailing
// separator), or why it could not be: every entry is placed against it,
// instead of resolving it again for each message.
struct ResolvedHome {
  std::string Path;
  int32_t Error = 0;
};

ResolvedHome ResolveHome(const std::string& home) {
  ResolvedHome resolved;
  if (platform::Files().RealPath(home, resolved.Path, resolved.Error))
    resolved.Path = platform::WithTrailingSeparator(resolved.Path);
  else
    resolved.Path.clear();
  return resolved;
}

MailboxPlace PlaceInResolvedHome(const ResolvedHome& home, const std::string& path,
                                 int32_t& error) {
  if (home.Path.empty()) {
    error = home.Error;
    return MailboxPlace::Unresolved;
  }
  std::string file;
  if (!platform::Files().RealPath(path, file, error)) {
    return error == ENOENT ? MailboxPlace::Missing : MailboxPlace::Unresolved;
  }
  error = 0;
  // Canonical paths have no "." or ".." and no doubled or trailing
  // separator, so a plain prefix test is exact. The directory itself is no
  // message file.
  const std::string& mailbox = home.Path;
  if (file.size() > mailbox.size() && file.compare(0, mailbox.size(), mailbox) == 0)
    return MailboxPlace::Inside;
  return MailboxPlace::Outside;
}

// Whether a listed message may be converted. The index names any path, and
// converting a file also mails its content to the user and deletes it: only a
// file inside the user's own mailbox is taken. Nothing else is touched.
bool MayConvert(const std::string& path, const TUser& user, const ResolvedHome& home) {
  int32_t error = 0;
  switch (PlaceInResolvedHome(home, path, error)) {
    case MailboxPlace::Inside:
      return true;
    case MailboxPlace::Missing:
      return MessageNotFound(path);
    case MailboxPlace::Outside:
      WriteLog("ERROR: Mailbox entry " + path + " lies outside the mailbox " + user.Home + " of " +
               user.Name + ", the file is left alone");
      return false;
    case MailboxPlace::Unresolved:
      break;
  }
  WriteLog("ERROR: Mailbox entry " + path + " of " + user.Name + " cannot be resolved (" +
           platform::ErrorText(error) + "), the file is left alone");
  return false;
}

}  // namespace

MailboxPlace PlaceInMailbox(const std::string& home, const std::string& path, int32_t& error) {
  return PlaceInResolvedHome(ResolveHome(home), path, error);
}

void ScanMailboxes() {
  userNumber = 0;
  for (auto& user : UserList) ScanUserMailbox(*user);
}

void ScanUserMailbox(TUser& user) {
  ++userNumber;
  platform::Con().Write("\r" + NumToStr(userNumber) + "  ");
  // A refused Files directory was reported when the configuration was read.
  if (user.Home.empty() || user.FilesRefused) return;
  const std::string home = platform::WithTrailingSeparator(user.Home);
  const std::string indexPath = home + kIndexName;
  std::vector<std::string> earlier;
  if (const int32_t error = ReadPending(home, earlier); error != 0) {
    WriteLog("ERROR: Could not read " + home + kPendingName + " (" + platform::ErrorText(error) +
             "); the mailbox of " + user.Name + " is left for the next run");
    return;
  }
  if (!earlier.empty()) {
    platform::Con().Write("\r");
    WriteLog(NumToStr(static_cast<int64_t>(earlier.size())) +
             " messages left by an earlier run for " + user.Name + ", " + user.Address);
  }
  std::vector<std::string> paths = earlier;
  {
    TDosStream index(indexPath, ModeReadWrite);
    // With the index unusable, the earlier run's messages are still converted.
    if (index.Error == 0 && !TakeIndex(index, user, paths, home, indexPath)) paths = earlier;
  }
  if (paths.empty()) {
    WritePending(home, paths);
    return;
  }
  // A message whose netmail could not be stored stays pending for the next run.
  std::vector<std::string> kept;
  {
    const ResolvedHome mailbox = ResolveHome(user.Home);
    NetmailBatch batch(SourceRemoval::AfterCommit);
    auto commit = [&] {
      for (const NetmailBatch::Result& r : batch.Commit())
        if (!r.Stored && FileExists(r.MessagePath)) kept.push_back(r.MessagePath);
    };
    for (const std::string& path : paths) {
      // A refused entry is dropped for good, with its file where it is.
      if (!MayConvert(path, user, mailbox)) continue;
      if (ConvertMessage(path, user)) {
        if (batch.Full()) commit();
      } else if (FileExists(path)) {
        kept.push_back(path);
      }
    }
    commit();
  }
  // The batch has ended, so every stored message is gone before the pending
  // list is written without it: a run ending in between converts it again
  // instead of leaving it behind, listed nowhere.
  const int32_t error = WritePending(home, kept);
  if (error != 0)
    WriteLog("ERROR: Could not write " + home + kPendingName + " (" + platform::ErrorText(error) +
             ")");
}
