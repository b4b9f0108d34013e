// The scene of the helper's tests: a live script bundle 1.0 and, in the work folder, a staged 2.0
// whose pending.json is signed with the test key, which the test build trusts.
#pragma once

#include <filesystem>

#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle::testing {

inline void prepareScriptUpdate(const UpdatePaths& paths, ScriptMode newMode,
                                const std::filesystem::path& marker) {
  makeScriptBundle(paths.live().parent_path(), ScriptMode::signalsReady, "1.0", marker);
  const std::filesystem::path staged = paths.staged("2.0");
  makeScriptBundle(staged.parent_path(), newMode, "2.0", marker);
  auto signer = testSigner();
  UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
  writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *signer));
}

}  // namespace quorvelle::testing
