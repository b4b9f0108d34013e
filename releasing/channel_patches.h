// Which earlier releases sign makes patches from: the newest of every release channel of the
// product in the release root, not only the channel signed, so that an install that moves from
// stable to beta (or back) also fetches only what changed.
#pragma once

#include <filesystem>
#include <vector>

#include "releasing/release_folder.h"
#include "quorvelle/release/update_manifest.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle {

// The `count` newest releases older than `version` of each channel folder of the product in
// `root` (ROOT/<product> and ROOT/<product>-<channel>), read from their manifest-V.json files.
// For releases of other channels, the old contents a patch to `release` would start from are
// copied into `folder`'s store first (written under a hidden name, then renamed), so that the
// patch can be made, and checked by verify, like one from the channel's own release. Throws the
// platform's file errors and the manifest errors of a file that states a version but is unreadable.
std::vector<UpdateManifest> patchBaseReleases(const std::filesystem::path& root, const ReleaseFolder& folder,
                                              const UpdateManifest& release, const UpdateVersion& version, int count);

}  // namespace quorvelle
