#include "support/NodeDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "config/Config.h"
#include "util/TDosStream.h"

namespace fs = std::filesystem;

NodeDir::NodeDir() {
  // A fresh directory of a random name in the system's temporary directory
  // (/tmp; under Windows the user's Temp): create_directory fails on a name
  // that is taken, so no two tests ever share one.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path temporary = fs::temp_directory_path();
  for (int attempt = 0; path_.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("no temporary directory");
    const fs::path candidate = temporary / ("kestro-test-" + std::to_string(random() % 1000000000));
    std::error_code error;
    if (fs::create_directory(candidate, error)) path_ = candidate.string();
  }
  // Servers started by tests (Dovecot's auth process) run as other users and
  // must reach files in here.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  previous_ = fs::current_path().string();
  fs::current_path(path_);
  ResetConfig();
}

NodeDir::~NodeDir() {
  ResetConfig();
  std::error_code ignored;
  fs::current_path(previous_, ignored);
  if (!std::getenv("KESTRO_KEEP_TEST_DIRS")) fs::remove_all(path_, ignored);
}

void NodeDir::WriteFile(const std::string& name, const std::string& bytes) const {
  fs::path full = fs::path(path_) / name;
  if (full.has_parent_path()) fs::create_directories(full.parent_path());
  WriteWholeFile(full.string(), bytes);
}

std::string NodeDir::ReadFile(const std::string& name) const {
  return ReadWholeFile((fs::path(path_) / name).string());
}

bool NodeDir::Exists(const std::string& name) const {
  return fs::exists(fs::path(path_) / name);
}

void NodeDir::MakeDir(const std::string& name) const {
  fs::create_directories(fs::path(path_) / name);
}

std::string ReadThroughFiles(const std::string& name) {
  TDosStream file(name, ModeRead);
  std::string bytes(static_cast<size_t>(file.IsOpen() ? file.GetSize() : 0), '\0');
  if (!bytes.empty()) file.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}
