// The release staged in the work folder, read the one way every reader reads it: pending.json
// opened against the keys and, for a release in the listed form, its file list attached from
// pending-files.json. The helper checks it before a swap; the app takes it up at its next start.
#pragma once

#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// The staged release's manifest with its files. Throws UpdateError when it does not open or its
// file list does not match the signed one, and the platform's file errors (a file missing, a link
// or a FIFO in its place).
UpdateManifest readStagedRelease(const UpdatePaths& paths, const UpdateKeys& keys);

}  // namespace quorvelle
