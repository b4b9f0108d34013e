#include "release/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ordered_work.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "release/update_error.h"

namespace quorvelle::UpdateFiles {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// Appends every item below `dir` (an open descriptor of `prefix`), depth first. Directories are
// entered through openat with O_NOFOLLOW, so a link swapped in during the walk is not followed.
void walk(int dirFd, const fs::path& dirPath, const std::string& prefix, std::vector<Item>& items) {
  int fd = ::dup(dirFd);
  if (fd < 0) platform::throwErrno(errno, "cannot list", dirPath);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    platform::throwErrno(err, "cannot list", dirPath);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) platform::throwErrno(errno, "cannot list", dirPath);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      platform::throwErrno(errno, "cannot read attributes", dirPath / entry->d_name);
    Kind kind = kindOf(st.st_mode);
    items.push_back(Item{relative, kind, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mode & 07777)});
    if (kind != Kind::directory) continue;
    platform::UniqueFd child(
        ::openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) platform::throwErrno(errno, "cannot list", dirPath / entry->d_name);
    walk(child.get(), dirPath / entry->d_name, relative, items);
  }
}

// Reads up to `size` bytes, retrying on EINTR; 0 at the end of the file.
size_t readSome(int fd, char* buffer, size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) platform::throwErrno(errno, "cannot read", path);
  }
}

platform::UniqueFd openForReading(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) platform::throwErrno(errno, "cannot open", file);
  // Only a hint to read ahead harder; its failure changes nothing.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// One chunk of address space per call; pages a small file never reaches are never touched.
std::unique_ptr<char[]> chunkBuffer() { return std::make_unique_for_overwrite<char[]>(chunkSize); }

std::string hexOfDigest(const platform::Sha256::Digest& digest) {
  return platform::hexOf(digest.data(), digest.size());
}

}  // namespace

std::vector<Item> list(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw UpdateError("staged_missing", folder.string());
  platform::UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) platform::throwErrno(errno, "cannot list", folder);
  std::vector<Item> items;
  walk(root.get(), folder, "", items);
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return platform::compareUtf16(a.path, b.path) < 0; });
  return items;
}

std::string hash(const fs::path& file) {
  platform::UniqueFd fd = openForReading(file);
  auto buffer = chunkBuffer();
  platform::Sha256 hasher;
  while (size_t n = readSome(fd.get(), buffer.get(), chunkSize, file)) hasher.update(buffer.get(), n);
  return hexOfDigest(hasher.finish());
}

std::string copyData(const fs::path& from, const fs::path& to) {
  platform::UniqueFd source = openForReading(from);
  // A fresh file with default attributes, as a replacement should be: an old file's permissions
  // do not carry over, and a link at `to` is replaced rather than written through.
  ::unlink(to.c_str());
  platform::UniqueFd destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!destination.valid()) platform::throwErrno(errno, "cannot create", to);
  auto buffer = chunkBuffer();
  platform::Sha256 hasher;
  while (size_t n = readSome(source.get(), buffer.get(), chunkSize, from)) {
    hasher.update(buffer.get(), n);
    platform::writeAll(destination.get(), buffer.get(), n, to);
  }
  if (destination.close() != 0) platform::throwErrno(errno, "cannot close", to);
  return hexOfDigest(hasher.finish());
}

std::string hex(std::string_view bytes) { return platform::hexOf(bytes.data(), bytes.size()); }

std::vector<HashOutcome> hashInOrder(const fs::path& folder, const std::vector<std::string>& paths, unsigned workers,
                                     const std::function<bool(size_t, const std::string&)>& isProblem) {
  std::vector<HashOutcome> outcomes(paths.size());
  platform::forEachInOrder(paths.size(), workers, [&](size_t i) {
    HashOutcome& outcome = outcomes[i];  // each index is taken by one worker only
    try {
      outcome.sha256 = hash(folder / paths[i]);
      return !(isProblem && isProblem(i, outcome.sha256));
    } catch (...) {
      outcome.failure = std::current_exception();
      return false;
    }
  });
  return outcomes;
}

unsigned hashWorkers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace quorvelle::UpdateFiles
