#pragma once
// Paths as the gateway writes them in its log: a directory from KESTRO.INI
// joined to a file name with the separator of the system it runs on ("/" on
// Linux, "\\" on Windows). Tests build the lines they expect with it, so that
// the same expectation holds on both systems.

#include <string>

#include "platform/Platform.h"

/// `directory` followed by `name`, joined the way the gateway joins them.
inline std::string JoinedPath(const std::string& directory, const std::string& name) {
  return platform::WithTrailingSeparator(directory) + name;
}
