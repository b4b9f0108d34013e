// verify --root ROOT [--keys KEYS]: checks a release folder the way a client will see it.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/release_folder.h"
#include "cli/store_compress.h"
#include "cli/store_patch.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "platform/files.h"
#include "platform/json.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

std::string releaseSummary(const UpdateManifest& manifest) {
  // Insertion order is the member order of the line; values are escaped as JSON requires.
  nlohmann::ordered_json summary;
  summary["product"] = manifest.product;
  summary["version"] = manifest.version;
  summary["mandatory"] = manifest.mandatory;
  summary["minVersion"] = manifest.minVersion;
  summary["files"] = manifest.files.size();
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void checkEnvelopeSize(int64_t bytes) {
  if (bytes > UpdateEnvelope::maxBytes) {
    throw UpdateError("manifest_too_large", "latest.json of " + std::to_string(bytes) + " bytes; clients read at most " +
                                                std::to_string(UpdateEnvelope::maxBytes));
  }
}

std::string readEnvelopeFile(const fs::path& file) {
  // One byte past the limit at most: a file that grew after its size was judged is still refused.
  std::string bytes = platform::readFileUpTo(file, static_cast<size_t>(UpdateEnvelope::maxBytes) + 1, checkEnvelopeSize);
  checkEnvelopeSize(static_cast<int64_t>(bytes.size()));
  return bytes;
}

namespace {

// The store takes regular files only: a link there (to /dev/zero, say) would be read for ever.
bool isRegularStoreFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

int checkStore(const fs::path& store, const UpdateManifest& release, BadPatches badPatches) {
  const std::vector<UpdateFile>& files = release.files;
  // Sizes first: a stat per file finds a missing or truncated file before any is hashed.
  size_t firstBad = files.size();
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code error;
    const fs::path file = store / files[i].sha256;
    auto size = isRegularStoreFile(file) ? fs::file_size(file, error) : 0;
    if (!isRegularStoreFile(file) || error || static_cast<int64_t>(size) != files[i].size) {
      firstBad = i;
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
    if (outcomes[i].sha256 != names[i]) {
      firstBad = i;
      break;
    }
  }
  if (firstBad < files.size()) {
    printError("missing or wrong: " + files[firstBad].path);
    return 1;
  }

  // A server sends a copy in place of the plain file, so a copy must decode to exactly its bytes.
  std::set<std::string> checked;
  for (const UpdateFile& file : files) {
    if (!checked.insert(file.sha256).second) continue;
    for (StoreEncoding encoding : storeEncodings) {
      std::string name = file.sha256 + suffixOf(encoding);
      if (!platform::itemExists(store / name)) continue;
      if (!isRegularStoreFile(store / name)) throw UpdateError("hash_mismatch", name);
      auto decoded = decodeCopy(store / name, encoding, file.size);
      if (!decoded || decoded->size != file.size || decoded->sha256 != file.sha256) {
        throw UpdateError("hash_mismatch", name);
      }
    }
  }
  // Every patch, not only those to this release: a client still asks for an older release's.
  if (badPatches == BadPatches::refuse) {
    checkStorePatches(store);
    return 0;
  }
  for (const UpdateError& fault : storePatchFaults(store)) {
    platform::writeStandardError("warning: skipped a bad patch, which clients replace by the whole file (remove it): " +
                                 fault.description() + "\n");
  }
  return 0;
}

int checkReleaseFolder(const ReleaseFolder& folder, const UpdateKeys& keys) {
  UpdateManifest release = UpdateEnvelope::open(readEnvelopeFile(folder.latest()), keys);
  if (checkStore(folder.store(), release) != 0) return 1;
  std::cout << releaseSummary(release) << "\n" << std::flush;
  return 0;
}

namespace {

// The keys file named by --keys. A release engineer who names the wrong file should learn which
// file and why, so "keys_unreadable" carries both, and a JSON object without a "keys" list (which
// a library reader takes as no keys) is refused too.
[[noreturn]] void refuseKeys(const std::string& file, const std::string& why) {
  throw UpdateError("keys_unreadable", file + ": " + why);
}

std::shared_ptr<const UpdateKeys> readKeysFile(const std::string& file) {
  std::string text = platform::readFile(file);
  platform::Json json;
  try {
    json = platform::parseJsonObject(text);
  } catch (const platform::JsonError& e) {
    refuseKeys(file, e.what());
  }
  auto list = json.find("keys");
  if (list == json.end() || !list->is_array() ||
      !std::all_of(list->begin(), list->end(), [](const platform::Json& entry) { return entry.is_object(); })) {
    refuseKeys(file, "not a keys file, which is {\"keys\":[{\"id\":...,\"spki\":...}]}");
  }
  try {
    return UpdateKeys::parse(text);
  } catch (const UpdateError& e) {
    refuseKeys(file, e.detail().value_or(e.code()));
  }
}

}  // namespace

int verify(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  std::optional<std::string> keysFile = argument(args, "--keys");
  std::shared_ptr<const UpdateKeys> keys = keysFile ? readKeysFile(*keysFile) : UpdateKeys::builtIn();
  try {
    return checkReleaseFolder(ReleaseFolder::of(root, argument(args, "--channel")), *keys);
  } catch (const UpdateError& e) {
    if (e.code() != "signature_invalid") throw;
    // A key the keys lack is a slip in the set-up; a key they hold that does not verify means the
    // file changed after it was signed.
    const std::string id = e.detail().value_or("");
    const std::vector<std::string> ids = keys->ids();
    const bool held = std::find(ids.begin(), ids.end(), id) != ids.end();
    const std::string holder = keysFile ? "the keys file " + *keysFile + " has" : "this build's trusted keys have";
    throw UpdateError("signature_invalid", id + " (" + holder + (held ? " key " + id + ", but the signature does not verify)"
                                                                        : " no key " + id + ")"));
  }
}

}  // namespace quorvelle::cli
