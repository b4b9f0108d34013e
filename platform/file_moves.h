// The renames and flushes of the install road: moves that never replace, an exchange of two
// items in one step, and flushes that put names and data on stable storage.
// Each returns 0 or the errno; none throws. Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvelle::platform {

// Moves `from` to `to` unless anything exists at `to`.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to`, replacing a file at `to` in one step.
int replaceItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the items at `a` and `b` in one step: no moment sees either place empty. EINVAL, ENOSYS or
// ENOTSUP when the file system cannot.
int exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether an error of exchangeItems means "this file system cannot", not "not now".
bool exchangeUnsupported(int err);

// Puts the entries of `folder` (names made, renamed or removed in it) on stable storage.
int syncFolder(const std::filesystem::path& folder);

// Puts the bytes of the open file `fd` on stable storage; 0 or errno.
int syncOpenFile(int fd);

// Puts everything written to the file system that holds `path` on stable storage.
int syncFileSystem(const std::filesystem::path& path);

// Which item is at `path` (the link itself for a link), stable across renames on one file system.
struct ItemId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const ItemId&, const ItemId&) = default;
};
std::optional<ItemId> itemId(const std::filesystem::path& path);

// What tells an item from a later one that was given its freed inode: the inode and the last
// status change in nanoseconds of the file at `path` (never a link's target), as "inode-ns". A
// rename of the folder that holds it changes neither; nobody can set the change time by hand.
std::optional<std::string> itemMark(const std::filesystem::path& path);

}  // namespace quorvelle::platform
