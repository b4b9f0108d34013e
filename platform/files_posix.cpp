/*
 * POSIX file access for the layers above: reads loop on EINTR and on short counts, opens add
 * close-on-exec and often refuse links, and failures throw through base::throwErrno with the path.
 * writeFileAtomically chains the pieces: a hidden temporary beside the target is written with
 * writeAll, flushed, closed and renamed over the target, and the folder is flushed last.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/file_moves.h"
#include "platform/unique_fd.h"

namespace quorvelle::platform {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) base::throwErrno(errno, "cannot open", path);
  return readAll(fd.get(), path);
}

std::string readAll(int fd, const fs::path& path) {
  std::string bytes;
  // Reads 64 KiB at a time until read returns 0; an EINTR retries, while any other error throws
  // and drops what was read.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwErrno(errno, "cannot read", path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

UniqueFd openForReading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) base::throwErrno(errno, "cannot open", path);
  return fd;
}

// Maps the OpenFlags bits one to one; without openWrite the file opens read-only.
static int systemOpenFlags(unsigned flags) {
  int system = (flags & openWrite) ? O_WRONLY : O_RDONLY;
  if (flags & openCreate) system |= O_CREAT;
  if (flags & openExclusive) system |= O_EXCL;
  if (flags & openAppend) system |= O_APPEND;
  if (flags & openTruncate) system |= O_TRUNC;
  if (flags & openNonBlocking) system |= O_NONBLOCK;
  return system;
}

UniqueFd openNoFollow(const fs::path& path, unsigned flags, unsigned mode) {
  // O_NOFOLLOW makes the open fail when the last component of `path` is a link, and the caller
  // reads errno from the invalid descriptor.
  return UniqueFd(::open(path.c_str(), systemOpenFlags(flags) | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

UniqueFd replaceWithNewFile(const fs::path& path, unsigned mode) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) base::throwErrno(errno, "cannot create", path);
  return fd;
}

std::ptrdiff_t readOnce(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

UniqueFd createNewFile(const fs::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) base::throwErrno(errno, "cannot create", path);
  return fd;
}

size_t readFully(int fd, char* buffer, size_t size, const fs::path& path) {
  size_t filled = 0;
  // Returns less than `size` only when the file ends first.
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwErrno(errno, "cannot read", path);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

std::string readFileUpTo(const fs::path& path, size_t most, const std::function<void(int64_t size)>& judgeSize) {
  UniqueFd fd = openForReading(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) base::throwErrno(errno, "cannot read", path);
  judgeSize(info.st_size);
  // The buffer holds `most` bytes and is shrunk to what was read: with most set to 10, a 4-byte
  // file gives 4 bytes, and a file that grew after the stat is still cut at 10.
  std::string bytes(most, '\0');
  bytes.resize(readFully(fd.get(), bytes.data(), bytes.size(), path));
  return bytes;
}

static std::string temporaryName(const fs::path& path) {
  // One generator per thread, so concurrent writers never share its state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  // "config.json" becomes ".config.json.tmp-" followed by 16 hex digits, in the same folder, so
  // the rename stays within one folder.
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-";
  name += suffix;
  return name;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  fs::path temporary = parent / temporaryName(path);
  // With O_EXCL, a clash with an existing name fails instead of writing into that file.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) base::throwErrno(errno, "cannot create", temporary);
  auto fail = [&](const char* what) {
    // errno is saved first, because reset and unlink can change it.
    int err = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    base::throwErrno(err, what, path);
  };
  try {
    writeAll(fd.get(), bytes.data(), bytes.size(), path);
  } catch (...) {
    fd.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  if (fd.close() != 0) fail("cannot close");
  // At this point the data is on disk under the temporary name, and the target is still the old
  // file.
  crashPoint("atomic_write_before_rename");
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    base::throwErrno(err, "cannot replace", path);
  }
  // The new name must survive a power cut as well as the data; a failure here leaves the file in
  // place, so it is not reported.
  syncFolder(parent.empty() ? fs::path(".") : parent);
}

void writeAll(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::throwErrno(errno, "cannot write", path);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeStandardError(std::string_view text) {
  while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

bool mayWrite(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool mayExecute(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool canCreateFile(const fs::path& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() || fd.close() != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

int removeFile(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

bool itemExists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace quorvelle::platform
