// A product's release folder as the manifest command fills it, the sign step publishes it and
// verify checks it; and the end-to-end check shared by verify and sign: latest.json opened against
// the keys, every listed file present in the store with its size and SHA-256, every precompressed
// copy decoding to it and every patch in the store applying to its old content (cli/store_patch.h),
// and a one-line JSON summary on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "release/release_layout.h"
#include "release/update_keys.h"
#include "release/update_manifest.h"

namespace quorvelle::cli {

// The one release-folder type of the release tool's commands: where a product's folder is and the
// paths of the items in it, named as release/release_layout.h names them for clients too.
// Pure computation: nothing here touches the file system.
class ReleaseFolder {
 public:
  // The folder of this build's product in the release folder `root` for a release channel:
  // ROOT/<product> for "stable" (or none), ROOT/<product>-<channel> for any other. Throws
  // "channel_name" for a name that makes no folder name.
  static ReleaseFolder of(const std::filesystem::path& root, const std::optional<std::string>& channel);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path latest() const { return path_ / ReleaseLayout::latestName; }
  std::filesystem::path store() const { return path_ / ReleaseLayout::storeName; }
  std::filesystem::path manifest(const std::string& version) const {
    return path_ / ReleaseLayout::manifestName(version);
  }
  // The lock file that sign holds while it signs into this folder; hidden, as no client asks for it.
  std::filesystem::path lock() const { return path_ / ".sign.lock"; }

 private:
  explicit ReleaseFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Throws "manifest_too_large" when an envelope of `bytes` is larger than any client reads, so that
// neither the sign step nor verify passes a release that no client could open.
void checkEnvelopeSize(int64_t bytes);

// The bytes of a latest.json, checked with checkEnvelopeSize from its size before any is read.
// Throws that error and the platform's file errors. May block.
std::string readEnvelopeFile(const std::filesystem::path& file);

// What checkStore does with a patch that fails checkStorePatches: refuse the store (verify), or
// report it on standard error and go on (sign: clients fall back to the whole file, and a bad
// patch must not keep a release, or its pull-back, from being published).
enum class BadPatches { refuse, skip };

// 0 when `store` holds every file of `release` (a regular file, not a link, with its size and
// SHA-256), every files/<sha256>.br or .gz present is a regular file that decodes to its file and
// every patch present passes checkStorePatches; 1 after printing "missing or wrong: " and the
// first bad file's path. Throws "hash_mismatch" with the store name of a bad copy (or patch),
// "patch_orphaned" for a patch without its contents, and the read errors. Reads only; may block.
int checkStore(const std::filesystem::path& store, const UpdateManifest& release,
               BadPatches badPatches = BadPatches::refuse);

// checkStore on the release that latest.json of `folder` holds, then the summary. Returns as
// checkStore; throws the read, size, envelope and manifest errors.
int checkReleaseFolder(const ReleaseFolder& folder, const UpdateKeys& keys);

// {"product":…,"version":…,"mandatory":…,"minVersion":…,"files":…} as compact, valid JSON.
std::string releaseSummary(const UpdateManifest& manifest);

}  // namespace quorvelle::cli
