// The names inside a product's release folder, the same on the web server that clients read and in
// the folder that the release tool fills:
//   latest.json      the signed envelope that clients fetch
//   manifest-V.json  the unsigned manifest of version V, kept for signing again
//   files/           the content store: contents named by SHA-256, their copies and patches
//                    (store_names.h)
// The client's URLs and the release tool's paths are both built from these, and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::ReleaseLayout {

inline constexpr std::string_view latestName = "latest.json";
inline constexpr std::string_view storeName = "files";

// "manifest-<version>.json".
std::string manifestName(std::string_view version);

// The V that the file name manifest-V.json states; nothing for any other name.
std::optional<std::string> manifestVersion(std::string_view name);

}  // namespace quorvelle::ReleaseLayout
