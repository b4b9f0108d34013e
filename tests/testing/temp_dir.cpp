/*
 * Makes a uniquely named folder under the system temp directory and deletes it with everything
 * inside on destruction, alongside helpers that write and read whole files as raw bytes.
 * treeSnapshot turns a tree into one line per entry (relative path, file type, octal permission
 * bits, a content hash for regular files, the target for links), sorted so that the text does not
 * depend on iteration order. Two snapshots taken before and after an operation then compare equal
 * when nothing in the tree changed.
 */
#include "tests/testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quorvelle::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorvelle-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the folder it
  // created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve links (such as /tmp -> /private/tmp) so that paths compare as the code computes them.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make read-only folders removable again before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& file, std::string_view bytes, fs::perms mode) {
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The mode is applied only after the stream is closed, so a read-only mode such as 0444 cannot
  // stop the write itself.
  fs::permissions(file, mode);
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string treeSnapshot(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // symlink_status makes a dangling link at root count as present rather than missing.
  if (!fs::exists(fs::symlink_status(root, ec))) return "(missing)";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto status = it->symlink_status();
    std::ostringstream line;
    line << fs::relative(it->path(), root).string() << " " << static_cast<int>(status.type()) << " "
         << std::oct << static_cast<unsigned>(status.permissions());
    // The hash keeps each line short while still changing when the contents change.
    if (fs::is_regular_file(status)) line << " " << std::hash<std::string>{}(readFile(it->path()));
    if (fs::is_symlink(status)) line << " -> " << fs::read_symlink(it->path()).string();
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return all;
}

}  // namespace quorvelle::testing
