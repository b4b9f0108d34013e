/*
 * Collects the earlier releases that a new release can be patched from, taken from every channel
 * folder of the product below the release root. channelFolders lists those folders. newestBefore
 * reads the given count of newest manifests older than the new version from one folder.
 * patchBaseReleases joins these lists. For a folder other than the signing one, it first copies
 * the old file contents a patch would start from into the signing folder's store. Each copy is
 * checked by hash under a hidden name before it is renamed, so a wrong or partial content never
 * takes its final name.
 */
#include "releasing/channel_patches.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "quorvelle/location/update_channel.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "release/release_layout.h"
#include "release/store_names.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// The channel folders of this build's product below `root`, the stable one first.
std::vector<fs::path> channelFolders(const fs::path& root) {
  // Only folders of this build's product are considered.
  const std::string product = UpdateChannel::macProduct;
  std::vector<fs::path> folders;
  std::error_code error;
  // Any directory error ends the listing without throwing, so an unreadable root yields the
  // folders found up to that point.
  for (platform::disk::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory()) continue;
    if (name == product ||
        (name.starts_with(product + "-") && UpdateChannel::isChannelName(product, name.substr(product.size() + 1)))) {
      folders.push_back(it->path());
    }
  }
  // A name sorts before its own extensions, so the bare product folder comes first.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<UpdateManifest> newestBefore(const fs::path& folder, const UpdateVersion& version, int count) {
  std::vector<std::pair<UpdateVersion, fs::path>> found;
  // This listing throws on error. An entry whose name gives no manifest version is parsed as "",
  // which fails, so the entry is skipped.
  for (const auto& entry : platform::disk::directory_iterator(folder)) {
    auto stated = UpdateVersion::parse(ReleaseLayout::manifestVersion(entry.path().filename().string()).value_or(""));
    // Only strictly older versions are kept, so a manifest of the version being signed is never
    // its own base.
    if (stated && *stated < version) found.emplace_back(*stated, entry.path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The list is sorted newest first, then cut after count entries. For example, with count 2 and
  // versions 1.1, 1.3 and 1.2 found, 1.3 and 1.2 are read.
  if (found.size() > static_cast<size_t>(count)) found.erase(found.begin() + count, found.end());
  std::vector<UpdateManifest> releases;
  for (const auto& [stated, file] : found) releases.push_back(UpdateManifest::parse(platform::readFile(file)));
  return releases;
}

// Copies the contents of `old` (from `from`, another channel's store) that a patch to `release`
// would start from into `to`, where they are missing.
void copyPatchBases(const fs::path& from, const fs::path& to, const UpdateManifest& old, const UpdateManifest& release) {
  std::map<std::string, std::string> now;  // path, content in the release
  for (const UpdateFile& file : release.files) {
    // Files smaller than patchMinimumSize are left out, so their old contents are never copied.
    if (file.size >= patchMinimumSize) now[file.path] = file.sha256;
  }
  for (const UpdateFile& file : old.files) {
    auto found = now.find(file.path);
    // Nothing is copied for a path the release lacks or whose content is unchanged, because no
    // patch starts from it.
    if (found == now.end() || found->second == file.sha256) continue;
    const fs::path target = to / file.sha256;
    // Nothing is copied when the content is already in the store under its hash, or when the other
    // store lacks it.
    if (platform::itemExists(target) || !platform::itemExists(from / file.sha256)) continue;
    const fs::path temporary = to / ("." + file.sha256 + ".copy");
    // A wrong content is left out: patches from it would fit no install.
    if (UpdateFiles::copyData(from / file.sha256, temporary) != file.sha256) {
      platform::removeQuietly(temporary);
      continue;
    }
    // Only a copy that hashed right is renamed to its final name.
    platform::disk::rename(temporary, target);
  }
}

}  // namespace

std::vector<UpdateManifest> patchBaseReleases(const fs::path& root, const ReleaseFolder& folder,
                                              const UpdateManifest& release, const UpdateVersion& version, int count) {
  std::vector<UpdateManifest> releases;
  // A count of zero returns before any channel folder is listed.
  if (count == 0) return releases;
  for (const fs::path& channel : channelFolders(root)) {
    // The folder being signed is found by path equality. Its old contents are already in its own
    // store, so only other channels copy.
    const bool own = channel == folder.path();
    for (UpdateManifest& old : newestBefore(channel, version, count)) {
      // The copy runs before the manifest is added, so the bases are in place by the time any
      // patch is made from the returned list.
      if (!own) copyPatchBases(channel / ReleaseLayout::storeName, folder.store(), old, release);
      releases.push_back(std::move(old));
    }
  }
  return releases;
}

}  // namespace quorvelle
