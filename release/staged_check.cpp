#include "release/staged_check.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/disk.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

void checkStaged(const fs::path& staged, const UpdateManifest& manifest, const std::set<std::string>& hashedAsWritten) {
  // The staged bundle must be a real folder: a link would be checked where it points and then
  // moved into the live path as a link, leaving the live bundle outside the work folder.
  std::error_code ec;
  if (platform::disk::is_symlink(platform::disk::symlink_status(staged, ec))) throw UpdateError(UpdateErrorCode::stagedMissing, staged.string());

  std::map<std::string, const UpdateFile*> expected;
  for (const UpdateFile& file : manifest.files) expected[base::lowercase(file.path)] = &file;

  // Names, kinds and sizes are judged in listing order without reading anything; only the files
  // before the first refusal among them are hashed, several at a time, and a hashing problem wins
  // over that refusal when it comes earlier in the listing.
  std::optional<UpdateError> refusal;
  std::vector<std::string> toHash;
  std::vector<const UpdateFile*> wanted;
  for (const UpdateFiles::Item& item : UpdateFiles::list(staged)) {
    if (item.kind == UpdateFiles::Kind::directory) continue;
    if (item.kind != UpdateFiles::Kind::file) {
      refusal.emplace(UpdateErrorCode::stagedExtra, item.path);
      break;
    }
    auto found = expected.find(base::lowercase(item.path));
    if (found == expected.end()) {
      refusal.emplace(UpdateErrorCode::stagedExtra, item.path);
      break;
    }
    const UpdateFile& file = *found->second;
    expected.erase(found);
    // Sizes first, so a file of the wrong size is never read.
    if (file.size != item.size) {
      refusal.emplace(UpdateErrorCode::hashMismatch, item.path);
      break;
    }
    if (hashedAsWritten.contains(file.path)) continue;
    toHash.push_back(item.path);
    wanted.push_back(&file);
  }
  const std::vector<UpdateFiles::HashOutcome> hashed = UpdateFiles::hashInOrder(
      staged, toHash, UpdateFiles::hashWorkers(),
      [&](size_t i, const std::string& sha256) { return sha256 != wanted[i]->sha256; });
  for (size_t i = 0; i < hashed.size(); ++i) {
    if (hashed[i].failure) std::rethrow_exception(hashed[i].failure);
    if (hashed[i].sha256 != wanted[i]->sha256) throw UpdateError(UpdateErrorCode::hashMismatch, toHash[i]);
  }
  if (refusal) throw *refusal;
  if (!expected.empty()) {
    std::vector<std::string> missing;
    for (const auto& [key, file] : expected) missing.push_back(file->path);
    std::sort(missing.begin(), missing.end());
    throw UpdateError(UpdateErrorCode::stagedMissing, missing.front());
  }
}

}  // namespace quorvelle
