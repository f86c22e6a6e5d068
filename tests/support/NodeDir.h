#pragma once
// A temporary node directory that a test works in: created under /tmp, entered
// (the gateway works in its current directory), left and removed at the end.
// The configuration globals are reset on entry and exit.

#include <string>

class NodeDir {
 public:
  NodeDir();
  ~NodeDir();
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;

  const std::string& Path() const { return path_; }
  /// Writes `bytes` to `name` (relative to the node directory), creating parent
  /// directories.
  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;
  bool Exists(const std::string& name) const;
  void MakeDir(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_;
};

/// Reads a whole file ("" when missing).
std::string ReadWholeFile(const std::string& path);
/// Reads a whole file through the gateway's file layer (platform::Files()), as
/// the gateway would: the work files a pass keeps in memory included. "" when
/// it cannot be opened.
std::string ReadThroughFiles(const std::string& name);
void WriteWholeFile(const std::string& path, const std::string& bytes);
