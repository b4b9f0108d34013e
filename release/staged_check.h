// The check that a staged tree holds exactly a manifest's files, run by the client once staging
// ends and again by the helper before the swap.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// Returns when the staged tree holds exactly the manifest's files; throws UpdateError
// ("staged_extra", "hash_mismatch", "staged_missing") or a file error. May block; any thread.
// `hashedAsWritten`: manifest paths whose content the caller hashed while writing it, in a folder
// only its own account can reach, and found to be the entry's; they are judged by kind and size
// without being read again. The helper passes none: it trusts nothing it did not read itself.
void checkStaged(const std::filesystem::path& staged, const UpdateManifest& manifest,
                 const std::set<std::string>& hashedAsWritten = {});

}  // namespace quorvelle
