/*
 * Each class opens its target, takes an exclusive flock on that descriptor and moves the
 * descriptor into the lock object, so the lock lasts exactly as long as that descriptor stays
 * open.
 */
#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace quorvelle::platform {

namespace fs = std::filesystem;

std::optional<FolderLock> FolderLock::tryLock(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) base::throwErrno(errno, "cannot open", folder);
  // A single non-blocking try: EINTR repeats the call, EWOULDBLOCK means another process holds the
  // lock, and any other error throws.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    base::throwErrno(errno, "cannot lock", folder);
  }
  return FolderLock(std::move(fd));
}

FileLock FileLock::acquire(const fs::path& path, const std::function<void()>& waiting) {
  UniqueFd fd = openRegular(path, openRead | openCreate, 0644);
  if (!fd.valid()) base::throwErrno(errno, "cannot open", path);
  bool told = false;
  // Starts non-blocking; the first EWOULDBLOCK calls waiting and switches to a blocking LOCK_EX,
  // after which any failure but EINTR throws. Example: holder present, first call fails, waiting
  // runs once, second call blocks until release.
  for (int how = LOCK_EX | LOCK_NB; ::flock(fd.get(), how) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || how == LOCK_EX) base::throwErrno(errno, "cannot lock", path);
    if (waiting && !told) waiting();
    told = true;
    how = LOCK_EX;
  }
  return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::tryAcquire(const fs::path& path) {
  UniqueFd fd = openRegular(path, openRead | openCreate, 0644);
  if (!fd.valid()) base::throwErrno(errno, "cannot open", path);
  // Same single try as FolderLock::tryLock, on the regular file opened above.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    base::throwErrno(errno, "cannot lock", path);
  }
  return FileLock(std::move(fd));
}

}  // namespace quorvelle::platform
