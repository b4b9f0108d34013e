#include "releasing/content_store.h"

#include "releasing/store_compress.h"
#include "platform/clock.h"
#include "base/errors.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

ContentStoreBatch::ContentStoreBatch(fs::path store) : store_(std::move(store)) {}

ContentStoreBatch::~ContentStoreBatch() {
  base::MutexLock hold(lock_);
  for (const auto& [temporary, target] : ready_) platform::removeFile(temporary);
}

bool ContentStoreBatch::holds(const std::string& sha256) const {
  {
    base::MutexLock hold(lock_);
    if (pending_.count(sha256) > 0) return true;
  }
  return platform::itemExists(store_ / sha256);
}

void ContentStoreBatch::add(const fs::path& source, const UpdateFile& file) {
  const std::string tag = ".tmp-" + platform::randomUuid();
  fs::path temporary = store_ / ("." + file.sha256 + tag);
  auto copyName = [&](StoreEncoding encoding) { return "." + file.sha256 + suffixOf(encoding) + tag; };
  std::vector<StoreEncoding> copies;
  try {
    if (UpdateFiles::copyData(source, temporary) != file.sha256) throw UpdateError(UpdateErrorCode::hashMismatch, file.path);
    // Compressed from the checked store copy, not the source, which may change under us.
    copies = writeCompressedCopies(temporary, file.size, [&](StoreEncoding e) { return store_ / copyName(e); });
  } catch (...) {
    platform::removeFile(temporary);
    throw;
  }
  base::MutexLock hold(lock_);
  ready_.emplace_back(temporary, store_ / file.sha256);
  // publish renames from the back: the copies take their names before the plain file, so a plain
  // file in the store means its copies are complete, and a later run that skips it loses nothing.
  for (StoreEncoding e : copies) ready_.emplace_back(store_ / copyName(e), store_ / (file.sha256 + suffixOf(e)));
  pending_.insert(file.sha256);
}

void ContentStoreBatch::publish() {
  base::MutexLock hold(lock_);
  if (ready_.empty()) return;
  // One flush for every copied byte; a per-file fsync would cost more than the copying itself.
  if (int err = platform::syncFileSystem(store_)) base::throwErrno(err, "cannot flush", store_);
  while (!ready_.empty()) {
    const auto& [temporary, target] = ready_.back();
    if (int err = platform::replaceItem(temporary, target)) base::throwErrno(err, "cannot rename", target);
    pending_.erase(target.filename().string());
    ready_.pop_back();
  }
  if (int err = platform::syncFolder(store_)) base::throwErrno(err, "cannot flush", store_);
}

}  // namespace quorvelle
