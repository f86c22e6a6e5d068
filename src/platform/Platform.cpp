#include "platform/Platform.h"

namespace platform {

std::string WithTrailingSeparator(const std::string& path) {
  if (path.empty() || path.back() == kPathSeparator) return path;
  return path + kPathSeparator;
}

}  // namespace platform
