#include "release/update_files.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <thread>

#include "base/errors.h"
#include "platform/files.h"
#include "platform/folder_tree.h"
#include "base/ordered_work.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle::UpdateFiles {

namespace fs = std::filesystem;

namespace {

Kind kindOf(platform::ItemKind kind) {
  switch (kind) {
    case platform::ItemKind::file: return Kind::file;
    case platform::ItemKind::directory: return Kind::directory;
    case platform::ItemKind::link: return Kind::link;
    case platform::ItemKind::other: break;
  }
  return Kind::other;
}

// Reads up to `size` bytes; 0 at the end of the file.
size_t readSome(int fd, char* buffer, size_t size, const fs::path& path) {
  std::ptrdiff_t n = platform::readOnce(fd, buffer, size);
  if (n < 0) base::throwErrno(errno, "cannot read", path);
  return static_cast<size_t>(n);
}

// One chunk per thread, kept for the thread's life: a chunk from the allocator at each call may be
// an mmap and munmap of fresh pages, and their faults, for every file a pass hashes.
char* chunkBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
  return buffer.get();
}

std::string hexOfDigest(const base::Sha256::Digest& digest) {
  return base::hexOf(digest.data(), digest.size());
}

}  // namespace

std::vector<Item> list(const fs::path& folder) {
  if (!platform::isFolder(folder)) throw UpdateError(UpdateErrorCode::stagedMissing, folder.string());
  std::vector<Item> items;
  for (platform::TreeItem& item : platform::listTree(folder))
    items.push_back(Item{std::move(item.path), kindOf(item.kind), item.size, item.mode});
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return base::compareUtf16(a.path, b.path) < 0; });
  return items;
}

std::string hash(const fs::path& file) {
  platform::UniqueFd fd = platform::openForSequentialReading(file);
  char* buffer = chunkBuffer();
  base::Sha256 hasher;
  while (size_t n = readSome(fd.get(), buffer, chunkSize, file)) hasher.update(buffer, n);
  return hexOfDigest(hasher.finish());
}

std::string copyData(const fs::path& from, const fs::path& to) {
  platform::UniqueFd source = platform::openForSequentialReading(from);
  // A fresh file with default attributes, as a replacement should be: an old file's permissions
  // do not carry over, and a link at `to` is replaced rather than written through.
  platform::UniqueFd destination = platform::replaceWithNewFile(to, 0644);
  char* buffer = chunkBuffer();
  base::Sha256 hasher;
  while (size_t n = readSome(source.get(), buffer, chunkSize, from)) {
    hasher.update(buffer, n);
    platform::writeAll(destination.get(), buffer, n, to);
  }
  if (destination.close() != 0) base::throwErrno(errno, "cannot close", to);
  return hexOfDigest(hasher.finish());
}

std::string hex(std::string_view bytes) { return base::hexOf(bytes.data(), bytes.size()); }

std::vector<HashOutcome> hashInOrder(const fs::path& folder, const std::vector<std::string>& paths, unsigned workers,
                                     const std::function<bool(size_t, const std::string&)>& isProblem) {
  std::vector<HashOutcome> outcomes(paths.size());
  base::forEachInOrder(paths.size(), workers, [&](size_t i) {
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
