// A temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvelle::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating missing folders, with permission bits `mode`.
void writeFile(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode = std::filesystem::perms(0644));
std::string readFile(const std::filesystem::path& file);

// A snapshot of a tree (paths, kinds, modes, contents) to prove that nothing changed.
std::string treeSnapshot(const std::filesystem::path& root);

}  // namespace quorvelle::testing
