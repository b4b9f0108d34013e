/*
 * Linux forms of the move and flush calls: renameat2 supplies the no-replace and exchange moves,
 * with a look-then-rename fallback for no-replace, while fsync and syncfs do the flushes. Each
 * call returns 0 or the errno.
 */
#include "platform/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace quorvelle::platform {

namespace fs = std::filesystem;

namespace {

int renameat2(const fs::path& from, const fs::path& to, unsigned flags) {
  // Both paths resolve against the working folder, and errno is read right after the failed call.
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

int renameNoReplace(const fs::path& from, const fs::path& to) {
  int err = renameat2(from, to, RENAME_NOREPLACE);
  // Only EINVAL and ENOSYS take the fallback; EEXIST and every other error go back to the caller
  // unchanged.
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse replacing by itself. Look first, then rename: only this user can
  // write into the work folder, and one install runs at a time under its lock.
  struct stat st;
  // lstat is used, so a dangling link at `to` still counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int replaceItem(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

int exchangeItems(const fs::path& a, const fs::path& b) { return renameat2(a, b, RENAME_EXCHANGE); }

bool exchangeUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

int syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int syncOpenFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int syncFileSystem(const fs::path& path) {
  // syncfs flushes the whole file system that holds the opened file, so any item on it will do.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

std::optional<ItemId> itemId(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ItemId{st.st_dev, st.st_ino};
}

std::optional<std::string> itemMark(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // For tv_sec 2 and tv_nsec 5 this gives 2000000005, and the mark reads "<inode>-2000000005".
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return std::to_string(static_cast<uint64_t>(st.st_ino)) + "-" + std::to_string(changed);
}

}  // namespace quorvelle::platform
