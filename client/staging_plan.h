// The staging plan: which files of a release the staged tree of an earlier run of the same
// version or the live bundle already give, and which are still to fetch, with the live copy each
// may be patched from and the bytes of it an earlier run left. Built from the disk before the
// first request; finished, once every planned download landed, by checking the staged bundle and
// recording it as pending. Blocking; called with the work folder's lock held. Internal to the
// client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_code_check.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// The live file a download may be patched from, and its SHA-256 when the reuse pass hashed it.
struct PatchSource {
  std::filesystem::path live;
  std::string sha256;  // empty: not hashed yet
};

// What staging fetches: downloads by manifest index, the live copy each may be patched from,
// the bytes of each an earlier run left, and the bytes still to fetch.
struct StagingPlan {
  std::vector<size_t> downloads;
  std::vector<std::optional<PatchSource>> sources;  // by manifest index
  std::vector<int64_t> have;                        // by manifest index
  // By manifest index: staged by this run and hashed as it was written, so the staged check
  // need not read it back (each download sets only its own).
  std::vector<char> hashed;
  int64_t total = 0;
};

// The steps below, in order: the staging folders cleared of an earlier run's leftovers, the
// staged and live files that check kept, and the rest planned with what is left of them.
StagingPlan planStaging(const UpdatePaths& layout, const UpdateManifest& manifest);

// Clears the staging folders of all an earlier run left but what may check again.
void clearEarlierRun(const UpdatePaths& layout, const UpdateManifest& manifest);
// "path\nsha256" of every staged file that has its entry's size, as hashed now.
std::set<std::string> stagedThatCheck(const std::filesystem::path& staged, const UpdateManifest& manifest);
// Keeps the staged files that check, copies the live ones that do, and plans the rest.
StagingPlan reuseOrPlan(const UpdatePaths& layout, const UpdateManifest& manifest, const std::set<std::string>& verified);
// Sets plan.have from the partial folder and plan.total; throws std::overflow_error.
void countWhatIsLeft(const std::filesystem::path& partial, const UpdateManifest& manifest, StagingPlan& plan);

// Sets modes, clears the partial folder and checks the staged bundle, reading back only what the
// plan did not hash as it wrote it, then asks `codeCheck`. Throws as checkStaged and the check do.
void checkStagedBundle(const UpdatePaths& layout, const UpdateManifest& manifest, const StagingPlan& plan,
                       const UpdateCodeCheck& codeCheck);
// Writes `fileList`, the list of a release that keeps its files' list in the store, beside
// pending.json, then `envelope` as pending.json once the bundle is on the disk.
void recordPending(const UpdatePaths& layout, const UpdateManifest& manifest, const std::string& envelope,
                   const std::optional<std::string>& fileList);

// The size of a regular file, or -1 (a link, a folder, nothing).
int64_t regularSize(const std::filesystem::path& path);

}  // namespace quorvelle
