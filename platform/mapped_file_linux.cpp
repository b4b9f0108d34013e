#include "platform/mapped_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/unique_fd.h"

namespace quorvelle::platform {

namespace {

// The size of the open regular file `fd`, or -1 when it is none.
off_t regularSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

// A new file in `folder` that no name leads to: it goes with its last descriptor, even when the
// process is killed. Where the file system has no such files, a named one is removed at once; only
// a kill between the two steps leaves it behind.
UniqueFd unnamedFile(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (folder / ".copy-XXXXXX").string();
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.valid()) ::unlink(name.c_str());
  return fd;
}

// Copies the first `size` bytes of `from` (fewer when it ends first) into the empty `to`: a clone
// where the file system shares blocks, else a copy in the kernel, else through a buffer. Reads only
// by descriptor, so a file cut short meanwhile ends the copy early, never the process.
bool copyInto(int from, int to, off_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return true;
  off_t done = 0;
  while (done < size) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(size - done), 0);
    if (copied > 0) {
      done += copied;
      continue;
    }
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    // No copy in the kernel between these two (an old kernel, two kinds of file system): through
    // a buffer from where it stopped.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::vector<char> buffer(std::min<off_t>(size - done, 1 << 20));
  while (done < size) {
    const off_t want = std::min<off_t>(size - done, static_cast<off_t>(buffer.size()));
    const ssize_t got = ::pread(from, buffer.data(), static_cast<size_t>(want), done);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), done + put);
      if (wrote > 0) {
        put += wrote;
      } else if (wrote == 0 || errno != EINTR) {
        return false;
      }
    }
    done += got;
  }
  return true;
}

}  // namespace

std::optional<MappedFile> MappedFile::mapReadOnly(int fd) {
  const off_t size = regularSize(fd);
  if (size <= 0) return std::nullopt;
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return MappedFile(static_cast<char*>(data), static_cast<size_t>(size));
}

std::optional<MappedFile> MappedFile::openReadOnly(const std::filesystem::path& path) {
  // Not blocking: a pipe put where the file was must not hold the open up (a file ignores it).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return mapReadOnly(fd.get());
}

std::optional<MappedFile> MappedFile::openPrivateCopy(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Not blocking: a pipe put where the file was must not hold the open up (a file ignores it).
  UniqueFd original(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!original.valid()) return std::nullopt;
  const off_t size = regularSize(original.get());
  if (size <= 0) return std::nullopt;
  UniqueFd copy = unnamedFile(folder);
  if (!copy.valid() || !copyInto(original.get(), copy.get(), size)) return std::nullopt;
  return mapReadOnly(copy.get());
}

MappedFile MappedFile::create(const std::filesystem::path& path, size_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) base::throwErrno(errno, "open", path);
  if (size == 0) return MappedFile(nullptr, 0);
  // The file is this call's own (O_EXCL): one it cannot make whole is not left behind.
  auto fail = [&](int error, const char* what) {
    (void)::unlink(path.c_str());
    base::throwErrno(error, what, path);
  };
  // Blocks written through a mapping are allocated only when the kernel writes the pages back; on
  // a full disk that would be a SIGBUS, so the blocks are allocated now, where it is an error.
  if (int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); error != 0) fail(error, "allocate");
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) fail(errno, "map");
  return MappedFile(static_cast<char*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::release() const {
  // Only advice: a failure leaves the pages where they are, which is no error.
  if (data_) (void)::madvise(data_, size_, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace quorvelle::platform
