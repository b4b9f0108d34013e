#include "client/staging_plan.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include "base/errors.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "release/staged_check.h"
#include "release/store_names.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

int64_t regularSize(const fs::path& path) {
  std::error_code ec;
  if (!platform::disk::is_regular_file(platform::disk::symlink_status(path, ec))) return -1;
  auto size = platform::disk::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

namespace {

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return platform::disk::is_directory(platform::disk::symlink_status(path, ec));
}

// Leaves in `root` only the folders `keep` and `partial` and, below `keep`, the regular files
// `listed` names and the folders that lead to them. Links are removed, never followed.
void keepOnly(const fs::path& root, const std::string& keep, const std::string& partial,
              const std::set<std::string>& listed) {
  for (const auto& entry : platform::disk::directory_iterator(root)) {
    const fs::path name = entry.path().filename();
    if ((name != keep && name != partial) || !isFolder(entry.path())) platform::disk::remove_all(entry.path());
  }
  if (!isFolder(root / keep)) return;
  std::set<std::string> folders;
  for (const std::string& path : listed) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  std::error_code ec;
  for (const UpdateFiles::Item& item : UpdateFiles::list(root / keep)) {
    bool wanted = item.kind == UpdateFiles::Kind::file ? listed.contains(item.path)
                                                        : item.kind == UpdateFiles::Kind::directory && folders.contains(item.path);
    if (!wanted) platform::disk::remove_all(root / keep / item.path, ec);  // may be gone with its folder already
  }
}

// Whether `name` in the partial folder is something a run goes on from: the download of a manifest
// entry, named by its index below `entries`, or the patch bytes kept for one, "<index>.from-<old>".
bool isPartialName(const std::string& name, size_t entries) {
  const size_t dot = name.find('.');
  const std::string index = name.substr(0, dot);
  if (index.empty() || index.size() > 19 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::to_string(std::stoull(index)) != index || std::stoull(index) >= entries) {
    return false;
  }
  return dot == std::string::npos || name.substr(dot).starts_with(patchInfix);
}

}  // namespace

StagingPlan planStaging(const UpdatePaths& layout, const UpdateManifest& manifest) {
  clearEarlierRun(layout, manifest);
  const std::set<std::string> verified = stagedThatCheck(layout.staged(manifest.version), manifest);
  StagingPlan plan = reuseOrPlan(layout, manifest, verified);
  countWhatIsLeft(layout.partialFolder(manifest.version), manifest, plan);
  return plan;
}

void clearEarlierRun(const UpdatePaths& layout, const UpdateManifest& manifest) {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path stagingRoot = staged.parent_path();
  const fs::path partial = layout.partialFolder(manifest.version);
  // An earlier run of this version, ended early, left what it verified in the staged tree and
  // what it half fetched in the partial folder: both are kept once they check again, everything
  // else there goes. Other versions' folders are not this run's business.
  std::error_code ec;
  platform::disk::remove(layout.pendingFile(), ec);
  if (platform::disk::exists(platform::disk::symlink_status(stagingRoot, ec)) && !isFolder(stagingRoot)) platform::disk::remove(stagingRoot);
  platform::disk::create_directories(stagingRoot);
  std::set<std::string> listed;
  for (const UpdateFile& file : manifest.files) listed.insert(file.path);
  keepOnly(stagingRoot, staged.filename().string(), partial.filename().string(), listed);
  platform::disk::create_directories(partial);
  for (const auto& entry : platform::disk::directory_iterator(partial)) {
    if (!isPartialName(entry.path().filename().string(), manifest.files.size()) || regularSize(entry.path()) < 0) {
      platform::disk::remove_all(entry.path());
    }
  }
  platform::disk::create_directories(staged);
}

std::set<std::string> stagedThatCheck(const fs::path& staged, const UpdateManifest& manifest) {
  std::vector<std::string> earlier;  // staged copies that may be reused, by manifest index
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const UpdateFile& file = manifest.files[i];
    if (regularSize(staged / file.path) == file.size) earlier.push_back(file.path);
  }
  std::set<std::string> verified;
  std::vector<UpdateFiles::HashOutcome> hashes = UpdateFiles::hashInOrder(staged, earlier, UpdateFiles::hashWorkers());
  for (size_t i = 0; i < earlier.size(); ++i) {
    if (!hashes[i].failure && !hashes[i].sha256.empty()) verified.insert(earlier[i] + "\n" + hashes[i].sha256);
  }
  return verified;
}

StagingPlan reuseOrPlan(const UpdatePaths& layout, const UpdateManifest& manifest, const std::set<std::string>& verified) {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path partial = layout.partialFolder(manifest.version);
  // Downloads by their index in the manifest, which also names their partial file; a live copy
  // with other content is what a patch may start from.
  StagingPlan plan;
  plan.sources.resize(manifest.files.size());
  plan.hashed.assign(manifest.files.size(), 0);
  std::error_code ec;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const UpdateFile& file = manifest.files[i];
    const fs::path live = layout.live() / file.path;
    const fs::path copy = staged / file.path;
    if (verified.contains(file.path + "\n" + file.sha256)) {
      platform::disk::remove(partial / std::to_string(i), ec);
      plan.hashed[i] = 1;
      continue;
    }
    platform::disk::remove_all(copy, ec);
    const int64_t liveSize = regularSize(live);
    if (liveSize > 0 && file.size >= patchMinimumSize) plan.sources[i] = PatchSource{live, {}};
    if (liveSize != file.size) {
      plan.downloads.push_back(i);
      continue;
    }
    platform::disk::create_directories(copy.parent_path());
    std::string liveSha256 = UpdateFiles::copyData(live, copy);
    if (liveSha256 != file.sha256) {
      platform::disk::remove(copy, ec);
      plan.downloads.push_back(i);
      if (plan.sources[i]) plan.sources[i]->sha256 = std::move(liveSha256);
    } else {
      plan.hashed[i] = 1;
    }
  }
  return plan;
}

void countWhatIsLeft(const fs::path& partial, const UpdateManifest& manifest, StagingPlan& plan) {
  // Only what is still to fetch counts: a partial file longer than its entry is of no use.
  plan.have.assign(manifest.files.size(), 0);
  plan.total = 0;
  for (size_t i : plan.downloads) {
    const UpdateFile& file = manifest.files[i];
    const fs::path part = partial / std::to_string(i);
    plan.have[i] = std::max<int64_t>(regularSize(part), 0);
    if (plan.have[i] > file.size) {
      platform::disk::remove(part);
      plan.have[i] = 0;
    }
    if (file.size < 0 || __builtin_add_overflow(plan.total, file.size - plan.have[i], &plan.total)) {
      throw std::overflow_error("release sizes exceed the 64-bit range at " + file.path);
    }
  }
}

void checkStagedBundle(const UpdatePaths& layout, const UpdateManifest& manifest, const StagingPlan& plan,
                       const UpdateCodeCheck& codeCheck) {
  const fs::path staged = layout.staged(manifest.version);
  for (const UpdateFile& file : manifest.files) {
    platform::disk::permissions(staged / file.path, fs::perms(file.executable ? 0755 : 0644), fs::perm_options::replace);
  }
  // The installer expects the bundle alone beside it; partial files of entries reused from the
  // live bundle may still be there.
  platform::disk::remove_all(layout.partialFolder(manifest.version));
  // The tree's names, kinds and sizes are judged again; contents this run hashed as it wrote them,
  // in a folder no other account reaches, are not read back. The helper reads every byte again
  // before the swap, which is the check that decides.
  std::set<std::string> hashed;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (plan.hashed[i]) hashed.insert(manifest.files[i].path);
  }
  checkStaged(staged, manifest, hashed);
  codeCheck.verify(staged);
}

void recordPending(const UpdatePaths& layout, const UpdateManifest& manifest, const std::string& envelope,
                   const std::optional<std::string>& fileList) {
  const fs::path staged = layout.staged(manifest.version);
  // The installer reads the list beside pending.json.
  if (fileList) platform::writeFileAtomically(layout.pendingFileList(), *fileList);
  // pending.json is flushed as it is written; the bundle it names must be on the disk first, or a
  // power cut leaves it naming files that are gone. One flush of the file system covers them all.
  if (int err = platform::syncFileSystem(staged)) base::throwErrno(err, "cannot flush", staged);
  platform::writeFileAtomically(layout.pendingFile(), envelope);
}

}  // namespace quorvelle
