#include "config/FilesPlace.h"

#include <cerrno>

#include "config/Config.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == platform::kPathSeparator;
}

// `path` resolved as far as it exists, the rest appended as written (without
// "." and with ".." taken back), so that a Files directory not made yet is
// still compared where it would be. Empty when nothing of it resolves.
std::string Resolved(const std::string& path) {
  std::string head = path;
  std::vector<std::string> tail;
  std::string resolved;
  int32_t error = 0;
  while (!platform::Files().RealPath(head.empty() ? "." : head, resolved, error)) {
    if (error != ENOENT && error != ENOTDIR) return {};
    while (!head.empty() && IsSeparator(head.back())) head.pop_back();
    size_t cut = head.size();
    while (cut > 0 && !IsSeparator(head[cut - 1])) --cut;
    if (cut == head.size()) return {};
    tail.push_back(head.substr(cut));
    head.erase(cut);
  }
  for (auto name = tail.rbegin(); name != tail.rend(); ++name) {
    if (*name == ".") continue;
    if (*name == "..") {
      const size_t last = resolved.find_last_of("/\\");
      if (last != std::string::npos && last > 0) resolved.erase(last);
      continue;
    }
    resolved = platform::WithTrailingSeparator(resolved) + *name;
  }
  return resolved;
}

// Whether the resolved `inner` is `outer` itself or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string prefix = platform::WithTrailingSeparator(outer);
  return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

// The fault of `files` against a directory others read, or empty.
std::string AgainstReadDirectory(const std::string& files, const std::string& key,
                                 const std::string& directory) {
  if (directory.empty()) return {};
  const std::string other = Resolved(directory);
  if (other.empty()) return {};
  if (files == other) return "is the " + key + " directory " + directory;
  if (Within(files, other)) return "lies inside the " + key + " directory " + directory;
  if (Within(other, files)) return "holds the " + key + " directory " + directory;
  return {};
}

}  // namespace

std::string FilesPlaceFault(const std::string& files, const std::vector<UserHome>& homes) {
  const std::string place = Resolved(files);
  if (place.empty()) return {};
  std::string fault = AgainstReadDirectory(place, "NetmailPath", NetmailPath);
  if (fault.empty()) fault = AgainstReadDirectory(place, "Inbound", InboundPath);
  if (!fault.empty()) return fault;
  if (place == Resolved(".")) return "is the node directory";
  for (const UserHome& home : homes) {
    if (!home.Home.empty() && place == Resolved(home.Home))
      return "is the Home directory of User #" + NumToStr(home.User);
  }
  return {};
}
