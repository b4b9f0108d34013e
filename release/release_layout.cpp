/*
 * Builds and parses release manifest file names of the form manifest-V.json.
 */
#include "release/release_layout.h"

namespace quorvelle::ReleaseLayout {

namespace {
constexpr std::string_view manifestPrefix = "manifest-", manifestSuffix = ".json";
}  // namespace

std::string manifestName(std::string_view version) {
  return std::string(manifestPrefix) + std::string(version) + std::string(manifestSuffix);
}

std::optional<std::string> manifestVersion(std::string_view name) {
  // The length test rejects an empty version: "manifest-.json" gives nothing, while
  // "manifest-1.2.json" gives "1.2".
  if (name.size() <= manifestPrefix.size() + manifestSuffix.size() || !name.starts_with(manifestPrefix) ||
      !name.ends_with(manifestSuffix))
    return std::nullopt;
  return std::string(name.substr(manifestPrefix.size(), name.size() - manifestPrefix.size() - manifestSuffix.size()));
}

}  // namespace quorvelle::ReleaseLayout
