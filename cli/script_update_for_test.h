// The scene of the helper's tests: a live script bundle 1.0 and, in the work folder, a staged 2.0
// whose pending.json is signed with the test key, which the test build trusts.
#pragma once

#include <filesystem>

#include "location/update_paths.h"
#include "release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::cli {

inline void prepareScriptUpdate(const UpdatePaths& paths, testing::ScriptMode newMode,
                                const std::filesystem::path& marker) {
  testing::makeScriptBundle(paths.live().parent_path(), testing::ScriptMode::signalsReady, "1.0", marker);
  const std::filesystem::path staged = paths.staged("2.0");
  testing::makeScriptBundle(staged.parent_path(), newMode, "2.0", marker);
  auto signer = UpdateSigner::fromPEM(
      testing::readFile(std::filesystem::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures/test-signing-key.pem"));
  UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
  testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *signer));
}

}  // namespace quorvelle::cli
