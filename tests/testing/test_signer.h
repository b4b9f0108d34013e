// The signing key of the tests (tests/fixtures/test-signing-key.pem), whose public half the test
// build trusts as its built-in key (tests/fixtures/test-keys.json).
#pragma once

#include <filesystem>
#include <memory>

#include "release/update_signer.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::testing {

inline const std::filesystem::path testSigningKeyFile =
    std::filesystem::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures/test-signing-key.pem";
inline const std::filesystem::path testKeysFile = std::filesystem::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures/test-keys.json";

// A signer of its own for each call, loaded from testSigningKeyFile.
inline std::shared_ptr<UpdateSigner> testSigner() { return UpdateSigner::fromPEM(readFile(testSigningKeyFile)); }

}  // namespace quorvelle::testing
