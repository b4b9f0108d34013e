/*
 * Judges folders with lstat after a create that tolerates an existing entry, and checks files by
 * fstat on the descriptor already opened, so the verdict applies to what is actually used.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "platform/files.h"

namespace quorvelle::platform {

namespace fs = std::filesystem;

FolderTrust makePrivateFolder(const fs::path& folder) {
  // EEXIST passes: whatever sits there is judged next, by lstat, so a link to a folder reads as
  // notFolder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) base::throwErrno(errno, "cannot create", folder);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) base::throwErrno(errno, "cannot examine", folder);
  if (!S_ISDIR(st.st_mode)) return FolderTrust::notFolder;
  if (st.st_uid != ::geteuid()) return FolderTrust::foreignOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderTrust::openToOthers;
  return FolderTrust::ok;
}

UniqueFd openRegular(const fs::path& path, unsigned flags, mode_t mode) {
  UniqueFd fd = openNoFollow(path, flags | openNonBlocking, mode);
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    // Set by hand so callers that throw with errno report EINVAL for a folder, FIFO or device.
    errno = EINVAL;
    return UniqueFd();
  }
  // Reads and writes of a regular file never block anyway; the flag only kept a FIFO from pausing
  // the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string readRegularFile(const fs::path& path) {
  UniqueFd fd = openRegular(path, openRead);
  if (!fd.valid()) base::throwErrno(errno, "cannot open", path);
  return readAll(fd.get(), path);
}

void writeNewPrivateFile(const fs::path& path, std::string_view bytes) {
  // createNewFile sits outside the try, so its failure never unlinks a file already at path.
  UniqueFd fd = createNewFile(path, 0600);
  try {
    // The umask can only take bits away; this makes the mode exactly 600 either way.
    if (::fchmod(fd.get(), 0600) != 0) base::throwErrno(errno, "cannot set permissions", path);
    writeAll(fd.get(), bytes.data(), bytes.size(), path);
    if (::fsync(fd.get()) != 0) base::throwErrno(errno, "cannot flush", path);
    if (fd.close() != 0) base::throwErrno(errno, "cannot close", path);
  } catch (...) {
    // The descriptor is closed before the unlink, then the error is rethrown, leaving nothing at
    // path.
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
}

}  // namespace quorvelle::platform
