#pragma once
// Where a user's Files directory may lie. Attachments of Internet mail are
// written there under names a stranger chose: in a directory the gateway or
// the node's software reads, a saved file would be taken for the node's own
// (a netmail with a file attached, a bundle, an inbound file). So Files must
// keep clear of those directories.

#include <cstdint>
#include <string>
#include <vector>

/// A user's Home as written, with the number of the user's section.
struct UserHome {
  int64_t User;
  std::string Home;
};

/// Why `files` cannot hold attachments, or empty when it can: it is, holds or
/// lies inside NetmailPath or Inbound, or it is the node directory (the
/// current one) or one of the `homes` (a directory below those two is
/// fine; an empty Home is none). Paths are compared once resolved: symbolic links, "." and ".."
/// followed; a part that does not exist yet is taken as written.
std::string FilesPlaceFault(const std::string& files, const std::vector<UserHome>& homes);
