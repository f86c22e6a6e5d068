// KESTRO.UID: one line per fetched message, its unique id, a blank and the
// account it belongs to. An id is printable ASCII without blanks, so the first
// blank is where the account begins, whatever the account holds. A line with
// an empty id (a blank first) only says that the account has a record: its
// fetched messages may all have been deleted since.
#include "fetch/FetchedIds.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

const char* const kFetchedIdsFile = "KESTRO.UID";

namespace {

const char* const kNewFetchedIdsFile = "KESTRO.UI$";

/// The account of a line and its id; false for a line without a blank.
bool SplitLine(const std::string& line, std::string_view& id, std::string_view& account) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  id = std::string_view(line).substr(0, blank);
  account = std::string_view(line).substr(blank + 1);
  return true;
}

bool SameAccount(std::string_view stored, const std::string& account, const AccountKeyOf& keyOf) {
  if (stored == account) return true;
  return keyOf && keyOf(std::string(stored)) == account;
}

/// Calls `each` with every non-empty line of the file; false when it exists
/// and cannot be read.
template <typename Each>
bool ForEachLine(Each each) {
  if (!platform::Files().IsFile(kFetchedIdsFile)) return true;
  TextReader file(kFetchedIdsFile);
  if (!file.IsOpen()) return false;
  std::string line;
  while (file.ReadLine(line))
    if (!line.empty()) each(line);
  return file.Error == 0;
}

}  // namespace

void IdList::Add(std::string_view id) {
  text_.append(id);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  sorted_.clear();
}

std::string_view IdList::operator[](size_t index) const {
  const size_t start = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(start, ends_[index] - start);
}

void IdList::Sort() {
  sorted_.resize(ends_.size());
  for (size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<uint32_t>(i);
  std::sort(sorted_.begin(), sorted_.end(),
            [this](uint32_t a, uint32_t b) { return (*this)[a] < (*this)[b]; });
}

bool IdList::Contains(std::string_view id) const {
  const auto at =
      std::lower_bound(sorted_.begin(), sorted_.end(), id,
                       [this](uint32_t a, std::string_view b) { return (*this)[a] < b; });
  return at != sorted_.end() && (*this)[*at] == id;
}

bool IdList::HasDuplicates() const {
  for (size_t i = 1; i < sorted_.size(); ++i)
    if ((*this)[sorted_[i - 1]] == (*this)[sorted_[i]]) return true;
  return false;
}

FetchedLoad LoadFetchedIds(const std::string& account, const AccountKeyOf& keyOf, size_t maxIds,
                           size_t maxBytes, FetchedRecord& record) {
  record = FetchedRecord{};
  bool tooLarge = false;
  const bool read = ForEachLine([&](const std::string& line) {
    std::string_view id;
    std::string_view stored;
    if (tooLarge || !SplitLine(line, id, stored) || !SameAccount(stored, account, keyOf)) return;
    record.Known = true;
    if (stored != account) record.Rekeyed = true;
    if (id.empty()) return;
    if (record.Ids.Size() >= maxIds || record.Ids.Bytes() + id.size() > maxBytes) {
      // Only this account's ids are held, and no more of them than this.
      tooLarge = true;
      record.Ids = IdList{};
      return;
    }
    record.Ids.Add(id);
  });
  if (!read) {
    WriteLog("ERROR: Could not read " + std::string(kFetchedIdsFile));
    record = FetchedRecord{};
    return FetchedLoad::Unreadable;
  }
  if (tooLarge) return FetchedLoad::TooLarge;
  record.Ids.Sort();
  return FetchedLoad::Loaded;
}

bool SaveFetchedIds(const std::string& account, const AccountKeyOf& keyOf,
                    const std::vector<std::string>& ids, int32_t& error) {
  error = 0;
  std::string text;
  const bool read = ForEachLine([&](const std::string& line) {
    std::string_view id;
    std::string_view stored;
    if (SplitLine(line, id, stored) && SameAccount(stored, account, keyOf)) return;
    text += line + "\r\n";
  });
  if (!read) {
    error = EIO;
    return false;
  }
  text += " " + account + "\r\n";
  for (const std::string& id : ids) text += id + " " + account + "\r\n";
  return ReplaceFileDurably(kFetchedIdsFile, kNewFetchedIdsFile, text, error);
}
