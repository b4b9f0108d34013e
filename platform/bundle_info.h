// The bundle reader of this platform: string entries of an app bundle's Contents/Info.plist,
// which may be an XML or a binary property list (libplist).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvelle::platform {

// The entry `key` of the bundle's information property list when it is a string; nothing when
// the file is missing or unreadable, the entry is absent, or it is not a string. Never throws.
std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle, const std::string& key);

// The bundle's main program: Contents/MacOS/ + CFBundleExecutable, else the bundle's folder name
// without its extension. Never throws.
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

}  // namespace quorvelle::platform
