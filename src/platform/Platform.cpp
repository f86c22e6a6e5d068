#include "platform/Platform.h"

namespace platform {

std::string WithTrailingSeparator(const std::string& path) {
  if (path.empty() || path.back() == kPathSeparator) return path;
  // Windows takes "/" as a separator too; on Linux a path never ends in one
  // here other than kPathSeparator itself.
  if (path.back() == '/') return path;
  return path + kPathSeparator;
}

}  // namespace platform
