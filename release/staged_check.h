// The check that a staged tree holds exactly a manifest's files, run by the client once staging
// ends and again by the helper before the swap.
#pragma once

#include <filesystem>

#include "release/update_manifest.h"

namespace quorvelle {

// Returns when the staged tree holds exactly the manifest's files; throws UpdateError
// ("staged_extra", "hash_mismatch", "staged_missing") or a file error. May block; any thread.
void checkStaged(const std::filesystem::path& staged, const UpdateManifest& manifest);

}  // namespace quorvelle
