// A product's release folder as the manifest command fills it, the sign step publishes it and
// both tools' verify commands check it; and the one check they all share: latest.json opened
// against the keys, every listed file present in the store with its size and SHA-256, every
// precompressed copy decoding to it and every patch in the store applying to its old content
// (releasing/store_patch_check.h). What is found is returned, so that each command reports it in its own way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "release/release_layout.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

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
  // The release channel whose folder this is: a release here must be signed for it.
  const std::string& channel() const { return channel_; }
  std::filesystem::path latest() const { return path_ / ReleaseLayout::latestName; }
  std::filesystem::path store() const { return path_ / ReleaseLayout::storeName; }
  std::filesystem::path manifest(const std::string& version) const {
    return path_ / ReleaseLayout::manifestName(version);
  }
  // The lock file that sign holds while it signs into this folder; hidden, as no client asks for it.
  std::filesystem::path lock() const { return path_ / ".sign.lock"; }

 private:
  ReleaseFolder(std::filesystem::path path, std::string channel) : path_(std::move(path)), channel_(std::move(channel)) {}
  std::filesystem::path path_;
  std::string channel_;
};

// Throws "manifest_too_large" when an envelope of `bytes` is larger than any client reads, so that
// neither the sign step nor verify passes a release that no client could open.
void checkEnvelopeSize(int64_t bytes);

// The bytes of a latest.json, checked with checkEnvelopeSize from its size before any is read.
// Throws that error and the platform's file errors. May block.
std::string readEnvelopeFile(const std::filesystem::path& file);

// The first file of a release, in manifest order, whose store file is missing or is not its
// content.
struct StoreFault {
  UpdateFile file;
  std::string storeName;             // "files/<sha256>"
  std::optional<int64_t> foundSize;  // the size of what is there; nothing when nothing is there
};

// What checkStore found. When `fault` is set, the copies and patches were not looked at.
struct StoreCheck {
  std::optional<StoreFault> fault;
  size_t files = 0;    // distinct contents checked
  size_t copies = 0;   // files/<sha256>.br and .gz present, each decoding to its file
  size_t patches = 0;  // patches present, each applying to its old content
  std::vector<UpdateError> skippedPatches;  // bad patches, with BadPatches::skip
};

// The store takes regular files only: read through, a link there (to /dev/zero, say), a pipe or a
// device could be read for ever. Never follows a link.
bool isRegularStoreFile(const std::filesystem::path& path);

// What checkStore does with a patch that fails checkStorePatches: refuse the store (both verify
// commands), or return it in skippedPatches and go on (sign, which reports it: clients fall back to
// the whole file, and a bad patch must not keep a release, or its pull-back, from being published).
enum class BadPatches { refuse, skip };

// Checks that `store` holds every file of `release` (a regular file, not a link, with its size and
// SHA-256), then that every files/<sha256>.br or .gz present is a regular file that decodes to its
// file and every patch present passes checkStorePatches. Throws "hash_mismatch" with the store
// name of a bad copy (or, refusing bad patches, patch), "patch_orphaned" for a patch without its
// contents, and the read errors (a folder in the place of a store file among them). Reads only;
// may block.
StoreCheck checkStore(const std::filesystem::path& store, const UpdateManifest& release, BadPatches badPatches);

// The release tool's error for a store fault: "store_file_missing" or "store_file_wrong", naming
// the store file to upload and the bundle path it serves.
UpdateError storeFaultError(const StoreFault& fault);

// When `release` lists its files in a store file, reads that file (no more than the signed size
// plus one byte) and attaches it: "hash_mismatch" (detail "file list") when it is not the signed
// list, "store_file_missing" when it is not there. Otherwise does nothing.
void attachStoredFileList(const std::filesystem::path& store, UpdateManifest& release);

// The release in latest.json of `folder` with its file list attached, opened against `keys` and
// judged as the apps of the folder's channel judge it (location/release_acceptance.h), for any
// product. Throws the read, size, envelope and manifest errors, then "release_channel".
UpdateManifest openRelease(const ReleaseFolder& folder, const UpdateKeys& keys);

// {"product":…,"version":…,"mandatory":…,"minVersion":…,"files":…} as compact, valid JSON.
std::string releaseSummary(const UpdateManifest& manifest);

}  // namespace quorvelle
