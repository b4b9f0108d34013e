// The release folder's content store: every distinct file content once, named by its SHA-256.
#pragma once

#include <filesystem>

#include "release/update_manifest.h"

namespace quorvelle::cli {

// Copies `source` into `store` under `file.sha256`. The bytes go to a hidden temporary name in the
// store and take their final name only after their SHA-256 matches and they are on disk, so the
// store never shows an entry that is incomplete or wrong. Throws "hash_mismatch" (detail: the
// file's path) or the platform's file errors, leaving nothing behind. May block.
void addToStore(const std::filesystem::path& source, const std::filesystem::path& store, const UpdateFile& file);

}  // namespace quorvelle::cli
