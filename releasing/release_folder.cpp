#include "releasing/release_folder.h"

#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "releasing/store_compress.h"
#include "releasing/store_patch_check.h"
#include "location/release_acceptance.h"
#include "quorvelle/location/update_channel.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

ReleaseFolder ReleaseFolder::of(const fs::path& root, const std::optional<std::string>& channel) {
  const std::string name = channel.value_or(UpdateChannel::stableChannel);
  if (!UpdateChannel::isChannelName(UpdateChannel::macProduct, name)) {
    throw UpdateError(UpdateErrorCode::channelName, name + " is not a release channel of " + UpdateChannel::macProduct +
                                          " (a-z, 0-9 and -, making a product name with it)");
  }
  return ReleaseFolder(root / UpdateChannel::releaseFolder(UpdateChannel::macProduct, name), name);
}

std::string releaseSummary(const UpdateManifest& manifest) {
  // Insertion order is the member order of the line; values are escaped as JSON requires.
  base::OrderedJson summary;
  summary["product"] = manifest.product;
  summary["version"] = manifest.version;
  summary["mandatory"] = manifest.mandatory;
  summary["minVersion"] = manifest.minVersion;
  summary["files"] = manifest.files.size();
  return base::writeOrderedJson(summary, -1, true);
}

void checkEnvelopeSize(int64_t bytes) {
  if (bytes > UpdateEnvelope::maxBytes) {
    throw UpdateError(UpdateErrorCode::manifestTooLarge, "latest.json of " + std::to_string(bytes) + " bytes; clients read at most " +
                                                std::to_string(UpdateEnvelope::maxBytes));
  }
}

std::string readEnvelopeFile(const fs::path& file) {
  // One byte past the limit at most: a file that grew after its size was judged is still refused.
  std::string bytes = platform::readFileUpTo(file, static_cast<size_t>(UpdateEnvelope::maxBytes) + 1, checkEnvelopeSize);
  checkEnvelopeSize(static_cast<int64_t>(bytes.size()));
  return bytes;
}

void attachStoredFileList(const fs::path& store, UpdateManifest& release) {
  if (!release.awaitsFileList()) return;
  const std::string name = release.fileList->sha256;
  if (!platform::itemExists(store / name)) {
    throw UpdateError(UpdateErrorCode::storeFileMissing, std::string(ReleaseLayout::storeName) + "/" + name +
                                                " (the file list) is not in the store; sign the release again");
  }
  // A longer file is refused by its size alone; attaching finds it one byte too long.
  const auto cap = static_cast<size_t>(release.fileList->size) + 1;
  release.attachFileList(platform::readFileUpTo(store / name, cap, [](int64_t) {}));
}

UpdateManifest openRelease(const ReleaseFolder& folder, const UpdateKeys& keys) {
  UpdateManifest release =
      judgeRelease(readEnvelopeFile(folder.latest()), keys, ReleaseTarget{std::nullopt, folder.channel()}).accepted();
  attachStoredFileList(folder.store(), release);
  return release;
}

bool isRegularStoreFile(const fs::path& path) {
  std::error_code error;
  return platform::disk::is_regular_file(platform::disk::symlink_status(path, error));
}

namespace {

bool isStoreFolder(const fs::path& path) {
  std::error_code error;
  return platform::disk::is_directory(platform::disk::symlink_status(path, error));
}

}  // namespace

StoreCheck checkStore(const fs::path& store, const UpdateManifest& release, BadPatches badPatches) {
  const std::vector<UpdateFile>& files = release.files;
  StoreCheck found;
  auto fault = [&](size_t i, std::optional<int64_t> size) {
    found.fault = StoreFault{files[i], std::string(ReleaseLayout::storeName) + "/" + files[i].sha256, size};
    return found;
  };
  // Sizes first: a stat per file finds a missing or truncated file before any is hashed. A folder
  // in the place of a file is left to hashing, which reports why it cannot be read; a link or any
  // other entry that is not a regular file counts as missing.
  size_t firstBad = files.size();
  std::optional<int64_t> badSize;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path file = store / files[i].sha256;
    if (isStoreFolder(file)) continue;
    if (!isRegularStoreFile(file)) {
      firstBad = i;
      break;
    }
    std::error_code error;
    auto size = platform::disk::file_size(file, error);
    if (error || static_cast<int64_t>(size) != files[i].size) {
      firstBad = i;
      if (!error) badSize = static_cast<int64_t>(size);
      break;
    }
  }
  std::vector<std::string> names;
  names.reserve(firstBad);
  for (size_t i = 0; i < firstBad; ++i) names.push_back(files[i].sha256);
  auto outcomes = UpdateFiles::hashInOrder(store, names, UpdateFiles::hashWorkers(),
                                           [&](size_t i, const std::string& sha256) { return sha256 != names[i]; });
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].failure) std::rethrow_exception(outcomes[i].failure);
    if (outcomes[i].sha256 != names[i]) return fault(i, files[i].size);
  }
  if (firstBad < files.size()) return fault(firstBad, badSize);

  // A server sends a copy in place of the plain file, so a copy must decode to exactly its bytes.
  std::set<std::string> checked;
  for (const UpdateFile& file : files) {
    if (!checked.insert(file.sha256).second) continue;
    for (StoreEncoding encoding : storeEncodings) {
      std::string name = file.sha256 + suffixOf(encoding);
      if (!platform::itemExists(store / name)) continue;
      if (!isRegularStoreFile(store / name)) throw UpdateError(UpdateErrorCode::hashMismatch, name);
      auto decoded = decodeCopy(store / name, encoding, file.size);
      if (!decoded || decoded->size != file.size || decoded->sha256 != file.sha256) {
        throw UpdateError(UpdateErrorCode::hashMismatch, name);
      }
      ++found.copies;
    }
  }
  found.files = checked.size();
  // Every patch, not only those to this release: a client still asks for an older release's.
  if (badPatches == BadPatches::refuse) {
    found.patches = checkStorePatches(store);
  } else {
    StorePatchReview review = reviewStorePatches(store);
    found.patches = review.good;
    found.skippedPatches = std::move(review.faults);
  }
  return found;
}

UpdateError storeFaultError(const StoreFault& fault) {
  const std::string serves = " (" + fault.file.path + ")";
  if (!fault.foundSize) {
    return UpdateError(UpdateErrorCode::storeFileMissing, fault.storeName + serves + " is not in the store; upload it from the bundle");
  }
  if (*fault.foundSize != fault.file.size) {
    return UpdateError(UpdateErrorCode::storeFileWrong, fault.storeName + serves + " has " + std::to_string(*fault.foundSize) +
                                               " bytes, not " + std::to_string(fault.file.size) +
                                               "; replace it with the bundle's file");
  }
  return UpdateError(UpdateErrorCode::storeFileWrong,
                     fault.storeName + serves + " has other bytes than its name says; replace it with the bundle's file");
}

}  // namespace quorvelle
