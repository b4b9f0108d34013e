#include "cli/folder_manifest.h"

#include <exception>
#include <vector>

#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle::cli {

UpdateManifest manifestOfFolder(const std::filesystem::path& folder, const std::string& product,
                                const std::string& version, const std::string& exe, unsigned workers) {
  UpdateManifest manifest(product, version, exe);
  std::vector<UpdateFiles::Item> items = UpdateFiles::list(folder);

  // Only the files before the first link (or other non-regular item) would have been hashed by a
  // walk in listing order; that item is the error unless one of those files fails first.
  const UpdateFiles::Item* firstRefused = nullptr;
  std::vector<const UpdateFiles::Item*> files;
  std::vector<std::string> paths;
  for (const UpdateFiles::Item& item : items) {
    if (item.kind == UpdateFiles::Kind::directory) continue;
    if (item.kind != UpdateFiles::Kind::file) {
      firstRefused = &item;
      break;
    }
    files.push_back(&item);
    paths.push_back(item.path);
  }

  std::vector<UpdateFiles::HashOutcome> hashed = UpdateFiles::hashInOrder(folder, paths, workers);
  for (const UpdateFiles::HashOutcome& outcome : hashed) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  }
  if (firstRefused) throw UpdateError("manifest_link", firstRefused->path);

  manifest.files.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    manifest.files.push_back(
        UpdateFile{files[i]->path, files[i]->size, std::move(hashed[i].sha256), (files[i]->mode & 0111) != 0});
  }
  return manifest;
}

}  // namespace quorvelle::cli
