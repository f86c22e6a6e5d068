#include "platform/FileApi.h"

namespace platform {
namespace {

// Null until a test installs a file system of its own.
FileApi* current = nullptr;

}  // namespace

FileApi& Files() {
  return current ? *current : RealFiles();
}

ScopedFileApi::ScopedFileApi(FileApi& files) : previous_(current) {
  current = &files;
}
ScopedFileApi::~ScopedFileApi() {
  current = previous_;
}

}  // namespace platform
