/*
 * Walks a folder tree with descriptors: each folder is opened relative to its already open parent
 * and listed with readdir, and each entry is examined with fstatat without following links, so the
 * walk never leaves the tree through a link. Items are pushed depth first, a folder before its
 * contents, as in "a" then "a/b".
 */
#include "platform/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "platform/unique_fd.h"

namespace quorvelle::platform {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

ItemKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return ItemKind::file;
  if (S_ISDIR(mode)) return ItemKind::directory;
  if (S_ISLNK(mode)) return ItemKind::link;
  return ItemKind::other;
}

// Appends every item below `dirFd` (an open descriptor of `dirPath`, named `prefix` in the tree).
void walk(int dirFd, const fs::path& dirPath, const std::string& prefix, std::vector<TreeItem>& items) {
  // fdopendir takes over the descriptor it is given, and closedir closes it, while dirFd must stay
  // open for fstatat and openat; hence the duplicate.
  int fd = ::dup(dirFd);
  if (fd < 0) base::throwErrno(errno, "cannot list", dirPath);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    base::throwErrno(err, "cannot list", dirPath);
  }
  for (;;) {
    // Cleared so that a null from readdir tells the end of the folder apart from an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) base::throwErrno(errno, "cannot list", dirPath);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      base::throwErrno(errno, "cannot read attributes", dirPath / entry->d_name);
    ItemKind kind = kindOf(st.st_mode);
    // The mask 07777 keeps the permission bits together with set-user-ID, set-group-ID and sticky.
    items.push_back(TreeItem{relative, kind, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mode & 07777)});
    if (kind != ItemKind::directory) continue;
    // With O_NOFOLLOW, a link swapped in since the fstatat makes this open fail rather than be
    // entered.
    UniqueFd child(::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) base::throwErrno(errno, "cannot list", dirPath / entry->d_name);
    walk(child.get(), dirPath / entry->d_name, relative, items);
  }
}

}  // namespace

bool isFolder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<TreeItem> listTree(const fs::path& folder) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) base::throwErrno(errno, "cannot list", folder);
  std::vector<TreeItem> items;
  walk(root.get(), folder, "", items);
  return items;
}

}  // namespace quorvelle::platform
