// The end-to-end check of a published release folder, shared by the verify command and the release
// tool's sign step: latest.json opened against the keys, every listed file present in the store
// with its size and SHA-256, every precompressed copy decoding to it and every patch in the store
// applying to its old content (cli/store_patch.h), and a one-line JSON summary on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "release/update_keys.h"
#include "release/update_manifest.h"

namespace quorvelle::cli {

// "manifest-V.json", the unsigned manifest of version V in the product folder, and the V such a
// name states (nothing for any other name).
inline std::string manifestName(const std::string& version) { return "manifest-" + version + ".json"; }
inline std::optional<std::string> manifestVersion(std::string_view name) {
  constexpr std::string_view prefix = "manifest-", suffix = ".json";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// The folder of this build's product in the release folder `root` for a release channel:
// ROOT/<product> for "stable" (or none), ROOT/<product>-<channel> for any other. Throws
// "channel_name" for a name that makes no folder name.
std::filesystem::path productFolder(const std::filesystem::path& root, const std::optional<std::string>& channel);

// Throws "manifest_too_large" when an envelope of `bytes` is larger than any client reads, so that
// neither the sign step nor verify passes a release that no client could open.
void checkEnvelopeSize(int64_t bytes);

// The bytes of a latest.json, checked with checkEnvelopeSize from its size before any is read.
// Throws that error and the platform's file errors. May block.
std::string readEnvelopeFile(const std::filesystem::path& file);

// 0 when `store` holds every file of `release` (size and SHA-256), every files/<sha256>.br or .gz
// present decodes to its file and every patch present passes checkStorePatches; 1 after printing
// "missing or wrong: " and the first bad file's path. Throws "hash_mismatch" with the store name
// of a bad copy or patch, "patch_orphaned" for a patch without its contents, and the read errors.
// Reads only; may block.
int checkStore(const std::filesystem::path& store, const UpdateManifest& release);

// checkStore on the release that latest.json of the product folder `folder` holds, then the
// summary. Returns as checkStore; throws the read, size, envelope and manifest errors.
int checkReleaseFolder(const std::filesystem::path& folder, const UpdateKeys& keys);

// {"product":…,"version":…,"mandatory":…,"minVersion":…,"files":…} as compact, valid JSON.
std::string releaseSummary(const UpdateManifest& manifest);

}  // namespace quorvelle::cli
