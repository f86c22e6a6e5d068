// The mailbox scan: each user's mailbox.idx is read, emptied, and every message
// it listed is converted to netmail.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Config/Config.h"
#include "Logger/Logger.h"
#include "Utils/TDosStream.h"
#include "Utils/TextFunctions.h"
#include "_In/Inbound.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"

namespace {

constexpr const char* kIndexName = "mailbox.idx";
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

// Reads the listed paths and empties the index to its 12-byte header. False
// (logged) when the index could not be emptied: converting its messages then
// would convert them again on the next run.
bool TakeIndex(TDosStream& index, const TUser& user, std::vector<std::string>& paths,
               std::vector<std::string>& records, const std::string& indexPath) {
  unsigned char head[kIndexHeaderSize];
  // A file too short to hold its own count lists nothing.
  if (index.Read(head, 8) != 8 || index.Error != 0) return false;
  const int32_t count = ReadInt32(head + 4);
  if (count <= 0) return false;

  platform::Con().Write("\r");
  WriteLog(NumToStr(count) + " new messages for " + user.Name + ", " + user.Address);

  int32_t got = index.Read(head + 8, 4);
  if (got < 4) std::memset(head + 8 + (got > 0 ? got : 0), 0, 4 - (got > 0 ? got : 0));
  unsigned char record[kRecordSize];
  for (int32_t i = 0; i < count; ++i) {
    // A failed read ends the list; a count beyond the records in the file ends
    // it at the end of the file.
    if (index.Read(record, kRecordSize) != kRecordSize || index.Error != 0) break;
    const char* field = reinterpret_cast<const char*>(record + kPathOffset);
    size_t length = 0;
    while (length < kPathSize && field[length] != 0) ++length;
    if (length > 0) {
      paths.emplace_back(field, length);
      records.emplace_back(reinterpret_cast<const char*>(record), kRecordSize);
    }
  }

  const unsigned char zero[4] = {0, 0, 0, 0};
  index.Seek(4);
  if (index.Error == 0) index.Write(zero, 4);
  if (index.Error == 0) index.Write(head + 8, 4);
  if (index.Error == 0) index.Truncate();
  if (index.Error != 0) {
    WriteLog("ERROR: Could not empty " + indexPath + " (" + platform::ErrorText(index.Error) +
             "); its messages are left for the next run");
    paths.clear();
    records.clear();
    return false;
  }
  return true;
}

// Lists again the messages whose conversion failed while their files are still
// in the mailbox (a full netmail disk, say), after whatever the mail program
// added meanwhile: emptied from the index and never converted, they would lie
// in the mailbox unseen for good. A missing file is not listed again.
void ReturnToIndex(const std::vector<std::string>& records, const std::vector<std::string>& paths,
                   const std::string& indexPath) {
  if (records.empty()) return;
  TDosStream index(indexPath, ModeReadWrite);
  unsigned char head[8];
  if (index.Error == 0 && index.Read(head, 8) == 8 && index.Error == 0) {
    const int32_t count = ReadInt32(head + 4) > 0 ? ReadInt32(head + 4) : 0;
    index.Seek(kIndexHeaderSize + static_cast<int64_t>(count) * kRecordSize);
    for (const std::string& record : records) {
      if (index.Error == 0) index.Write(record.data(), kRecordSize);
    }
    const uint32_t total = static_cast<uint32_t>(count) + static_cast<uint32_t>(records.size());
    const unsigned char number[4] = {
        static_cast<unsigned char>(total), static_cast<unsigned char>(total >> 8),
        static_cast<unsigned char>(total >> 16), static_cast<unsigned char>(total >> 24)};
    if (index.Error == 0) index.Seek(4);
    if (index.Error == 0) index.Write(number, 4);
    if (index.Error == 0) return;
  }
  for (const std::string& path : paths)
    WriteLog("ERROR: Could not list " + path + " again in " + indexPath +
             "; the message stays in the mailbox");
}

}  // namespace

void ScanMailboxes() {
  userNumber = 0;
  for (auto& user : UserList) ScanUserMailbox(*user);
}

void ScanUserMailbox(TUser& user) {
  ++userNumber;
  platform::Con().Write("\r" + NumToStr(userNumber) + "  ");
  if (user.Home.empty()) return;
  const std::string indexPath = platform::WithTrailingSeparator(user.Home) + kIndexName;
  std::vector<std::string> paths;
  std::vector<std::string> records;
  {
    TDosStream index(indexPath, ModeReadWrite);
    if (index.Error != 0) return;
    if (!TakeIndex(index, user, paths, records, indexPath)) return;
  }
  std::vector<std::string> failedRecords;
  std::vector<std::string> failedPaths;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (ConvertMessage(paths[i], user) || !FileExists(paths[i])) continue;
    failedRecords.push_back(records[i]);
    failedPaths.push_back(paths[i]);
  }
  ReturnToIndex(failedRecords, failedPaths, indexPath);
}
