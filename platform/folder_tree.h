// A folder's whole tree as the file system shows it, links listed as links and never followed.
// May block. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::platform {

enum class ItemKind { file, directory, link, other };

struct TreeItem {
  std::string path;  // relative to the listed folder, components joined by "/"
  ItemKind kind = ItemKind::other;
  int64_t size = 0;
  int64_t mode = 0;  // permission bits, e.g. 0755
};

// Whether `path` names a folder (links followed); never throws.
bool isFolder(const std::filesystem::path& path);

// Every item below `folder` (a link at `folder` itself followed), depth first, in the order the
// system lists each folder. Folders inside are entered through their open parent without following
// a link, so a link swapped in during the walk is never followed. Throws filesystem_error "cannot
// list" or "cannot read attributes" naming the item.
std::vector<TreeItem> listTree(const std::filesystem::path& folder);

}  // namespace quorvelle::platform
