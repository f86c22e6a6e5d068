// KESTRO.UID: one line per fetched message, its unique id, a blank and the POP
// account it belongs to. An id is printable ASCII without blanks, so the first
// blank is where the account begins, whatever the account holds.
#include "pop3/FetchedIds.h"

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

/// Every line of the file; false when it exists and cannot be read.
bool ReadLines(std::vector<std::string>& lines) {
  lines.clear();
  if (!platform::Files().IsFile(kFetchedIdsFile)) return true;
  TextReader file(kFetchedIdsFile);
  if (!file.IsOpen()) return false;
  std::string line;
  while (file.ReadLine(line))
    if (!line.empty()) lines.push_back(line);
  return file.Error == 0;
}

}  // namespace

bool LoadFetchedIds(const std::string& account, std::set<std::string>& ids) {
  ids.clear();
  std::vector<std::string> lines;
  if (!ReadLines(lines)) {
    WriteLog("ERROR: Could not read " + std::string(kFetchedIdsFile));
    return false;
  }
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos && line.compare(blank + 1, std::string::npos, account) == 0)
      ids.insert(line.substr(0, blank));
  }
  return true;
}

bool SaveFetchedIds(const std::string& account, const std::set<std::string>& ids, int32_t& error) {
  error = 0;
  std::vector<std::string> lines;
  if (!ReadLines(lines)) {
    error = EIO;
    return false;
  }
  std::string text;
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || line.compare(blank + 1, std::string::npos, account) != 0)
      text += line + "\r\n";
  }
  for (const std::string& id : ids) text += id + " " + account + "\r\n";
  return ReplaceFileDurably(kFetchedIdsFile, kNewFetchedIdsFile, text, error);
}
