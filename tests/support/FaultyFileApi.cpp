/*
 * Passes file calls on to the real file system, but first checks some of them against a list of
 * rules a test has set. Fail adds a rule, and ShouldFail looks for one by operation and path text.
 * Calls that take only a handle find their path in the map that Open fills and Close clears. A
 * call that a rule fails never reaches the real files, so nothing on disk changes.
 */
#include "support/FaultyFileApi.h"

void FaultyFileApi::Fail(Operation operation, const std::string& nameContains, int32_t error,
                         int afterCalls) {
  // Compared with "/" for "\\" on both sides, so that a rule may name a path
  // joined the way the gateway joins it on Windows too.
  std::string slashed = nameContains;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::lock_guard<std::mutex> lock(rulesMutex_);
  // Ids grow with each rule, so ShouldFail looks at the rules in the order they were added.
  rules_.emplace(nextRule_++, Rule{operation, slashed, error, afterCalls});
}

// Sets `error` only when it returns true. A rule stays in force once its countdown is used up:
// with afterCalls 2, two matching calls pass (After goes 2, 1, 0), and the third and all later
// ones fail.
bool FaultyFileApi::ShouldFail(Operation op, const std::string& name, int32_t& error) {
  // Tests name files with "/"; on Windows the gateway joins them with "\\".
  std::string slashed = name;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::lock_guard<std::mutex> lock(rulesMutex_);
  for (auto& [id, rule] : rules_) {
    if (rule.Op != op || slashed.find(rule.NameContains) == std::string::npos) continue;
    if (rule.After > 0) {
      --rule.After;
      // The search goes on, so a later rule matching the same call counts it too, or fails it.
      continue;
    }
    error = rule.Error;
    return true;
  }
  return false;
}

int FaultyFileApi::Open(const std::string& name, platform::OpenMode mode, int32_t& error) {
  if (ShouldFail(kOpen, name, error)) return -1;
  int handle = real_.Open(name, mode, error);
  // Only a real handle is recorded; a failed open leaves no name behind.
  if (handle >= 0) names_[handle] = name;
  return handle;
}

int64_t FaultyFileApi::Read(int handle, void* buffer, int64_t count, int32_t& error) {
  if (ShouldFail(kRead, names_[handle], error)) return -1;
  return real_.Read(handle, buffer, count, error);
}

int64_t FaultyFileApi::Write(int handle, const void* buffer, int64_t count, int32_t& error) {
  if (ShouldFail(kWrite, names_[handle], error)) return -1;
  return real_.Write(handle, buffer, count, error);
}

bool FaultyFileApi::Seek(int handle, int64_t offset, int32_t& error) {
  return real_.Seek(handle, offset, error);
}
int64_t FaultyFileApi::Position(int handle) {
  return real_.Position(handle);
}
int64_t FaultyFileApi::Size(int handle) {
  return real_.Size(handle);
}

bool FaultyFileApi::Truncate(int handle, int32_t& error) {
  if (ShouldFail(kTruncate, names_[handle], error)) return false;
  return real_.Truncate(handle, error);
}

bool FaultyFileApi::Sync(int handle, int32_t& error) {
  // Counted before the rule check, so failed calls are included.
  ++Syncs;
  if (ShouldFail(kSync, names_[handle], error)) return false;
  return real_.Sync(handle, error);
}

void FaultyFileApi::StartWriteback(int handle) {
  real_.StartWriteback(handle);
}

bool FaultyFileApi::SyncDirectory(const std::string& directory, int32_t& error) {
  if (ShouldFail(kSyncDirectory, directory, error)) return false;
  return real_.SyncDirectory(directory, error);
}

bool FaultyFileApi::WaitForWriteback(int handle, int32_t& error) {
  // Shares kSync with Sync, so both use up the same countdown, but this call does not add to
  // Syncs.
  if (ShouldFail(kSync, names_[handle], error)) return false;
  return real_.WaitForWriteback(handle, error);
}

bool FaultyFileApi::SyncFileSystem(const std::string& path, int32_t& error) {
  if (ShouldFail(kSyncFileSystem, path, error)) return false;
  return real_.SyncFileSystem(path, error);
}

void FaultyFileApi::Close(int handle) {
  // The name goes while the number still belongs to this file; a later Open may be given the same
  // number.
  names_.erase(handle);
  real_.Close(handle);
}

bool FaultyFileApi::Remove(const std::string& name, int32_t& error) {
  if (ShouldFail(kRemove, name, error)) return false;
  return real_.Remove(name, error);
}

bool FaultyFileApi::Rename(const std::string& from, const std::string& to, int32_t& error) {
  // Either name can trigger the failure. A rule matching both counts one rename twice: with
  // afterCalls 2 only the first rename passes.
  if (ShouldFail(kRename, to, error) || ShouldFail(kRename, from, error)) return false;
  return real_.Rename(from, to, error);
}

bool FaultyFileApi::RenameNoReplace(const std::string& from, const std::string& to,
                                    int32_t& error) {
  if (ShouldFail(kRename, to, error) || ShouldFail(kRename, from, error)) return false;
  return real_.RenameNoReplace(from, to, error);
}

bool FaultyFileApi::Append(const std::string& name, std::string_view data, bool create,
                           int32_t& error) {
  // Append opens and writes in one call, so rules for either operation apply, both checked before
  // the file is touched.
  if (ShouldFail(kOpen, name, error)) return false;
  if (ShouldFail(kWrite, name, error)) return false;
  return real_.Append(name, data, create, error);
}

std::vector<std::string> FaultyFileApi::List(const std::string& directory,
                                             const std::string& suffix) {
  return real_.List(directory, suffix);
}

bool FaultyFileApi::IsFile(const std::string& name) {
  return real_.IsFile(name);
}

bool FaultyFileApi::RealPath(const std::string& name, std::string& resolved, int32_t& error) {
  return real_.RealPath(name, resolved, error);
}
