// The release folder's content store: every distinct file content once, named by its SHA-256.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// Adds contents to one store folder. Each content is copied to a hidden temporary name in the
// store and checked against its SHA-256; it takes its final name only in publish, after one flush
// of the whole file system has put every copied byte on disk. So the store never shows an entry
// that is incomplete or wrong, not even after a crash, and the flush is paid once, not per file.
// `holds` and `add` may run on several threads at once, for different contents; the rest on one.
// May block.
class ContentStoreBatch {
 public:
  explicit ContentStoreBatch(std::filesystem::path store);
  // Removes the temporaries of contents that were never published.
  ~ContentStoreBatch();
  ContentStoreBatch(const ContentStoreBatch&) = delete;
  ContentStoreBatch& operator=(const ContentStoreBatch&) = delete;

  // Whether the store holds `sha256` or this batch will publish it.
  bool holds(const std::string& sha256) const;

  // Copies `source` for `file`, with its precompressed copies (releasing/store_compress.h) made from the
  // checked copy. Throws "hash_mismatch" (detail: the file's path) or the platform's file errors;
  // the failed content leaves nothing behind, the earlier ones stay ready to publish.
  void add(const std::filesystem::path& source, const UpdateFile& file);

  // Flushes and renames every added content into place, then flushes the store folder.
  // Throws the platform's file errors.
  void publish();

 private:
  std::filesystem::path store_;
  mutable base::Mutex lock_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> ready_ QUORVELLE_GUARDED_BY(lock_);  // temporary, final
  std::set<std::string> pending_ QUORVELLE_GUARDED_BY(lock_);
};

}  // namespace quorvelle
