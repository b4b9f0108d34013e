// Advisory locks between processes of this user: held until the object goes or the process ends,
// a kill included, so a crashed holder never blocks the next run; never inherited by child
// processes. Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/unique_fd.h"

namespace quorvelle::platform {

// An exclusive lock on a folder, taken on the folder itself, so nothing is written to take it.
class FolderLock {
 public:
  // The lock, or nothing when another process holds it. Throws filesystem_error when the folder
  // cannot be opened.
  static std::optional<FolderLock> tryLock(const std::filesystem::path& folder);

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// An exclusive lock on a lock file.
class FileLock {
 public:
  // Waits for the lock on `path`, which is made (mode 644) when missing and never opened through a
  // link; `waiting` is called once before the wait when another process holds it. Throws
  // filesystem_error when the file cannot be opened or locked.
  static FileLock acquire(const std::filesystem::path& path, const std::function<void()>& waiting = {});
  // The lock, or nothing when another process holds it; opened and made as acquire does.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quorvelle::platform
