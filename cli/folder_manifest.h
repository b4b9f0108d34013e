// The manifest of a bundle folder built with several files hashed at once. The result, and the
// error when there is one, are exactly those of UpdateManifest::fromFolder: files in listing
// order, and the first problem in listing order wins.
#pragma once

#include <filesystem>
#include <string>

#include "release/update_files.h"
#include "release/update_manifest.h"

namespace quorvelle::cli {

// May block for as long as hashing the whole folder takes. Starts up to `workers` threads of its
// own and joins them before it returns or throws.
UpdateManifest manifestOfFolder(const std::filesystem::path& folder, const std::string& product,
                                const std::string& version, const std::string& exe,
                                unsigned workers = UpdateFiles::hashWorkers());

}  // namespace quorvelle::cli
