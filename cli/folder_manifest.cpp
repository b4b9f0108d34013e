#include "cli/folder_manifest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle::cli {

namespace {

using UpdateFiles::Item;
using UpdateFiles::Kind;

struct HashJob {
  const Item* item;
  std::string sha256;          // written by the one worker that takes the job
  std::exception_ptr failure;  // likewise
};

// Hashes every job, taking the next free index from a shared counter. Jobs after the first failure
// found so far are skipped: their outcome can no longer matter.
void hashAll(const std::filesystem::path& folder, std::vector<HashJob>& jobs, unsigned workers) {
  constexpr size_t none = std::numeric_limits<size_t>::max();
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailure{none};  // shared between the workers
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      if (i > firstFailure.load()) continue;
      HashJob& job = jobs[i];
      try {
        job.sha256 = UpdateFiles::hash(folder / job.item->path);
      } catch (...) {
        job.failure = std::current_exception();
        size_t seen = firstFailure.load();
        while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  size_t count = std::min<size_t>(std::max(workers, 1u), jobs.size());
  if (count <= 1) {
    work();
    return;
  }
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
}

}  // namespace

UpdateManifest manifestOfFolder(const std::filesystem::path& folder, const std::string& product,
                                const std::string& version, const std::string& exe, unsigned workers) {
  UpdateManifest manifest(product, version, exe);
  std::vector<Item> items = UpdateFiles::list(folder);

  // Only the files before the first link (or other non-regular item) would have been hashed by a
  // walk in listing order; that item is the error unless one of those files fails first.
  const Item* firstRefused = nullptr;
  std::vector<HashJob> jobs;
  for (const Item& item : items) {
    if (item.kind == Kind::directory) continue;
    if (item.kind != Kind::file) {
      firstRefused = &item;
      break;
    }
    jobs.push_back(HashJob{&item, {}, nullptr});
  }

  hashAll(folder, jobs, workers);

  for (const HashJob& job : jobs) {
    if (job.failure) std::rethrow_exception(job.failure);
  }
  if (firstRefused) throw UpdateError("manifest_link", firstRefused->path);

  manifest.files.reserve(jobs.size());
  for (HashJob& job : jobs) {
    manifest.files.push_back(UpdateFile{job.item->path, job.item->size, std::move(job.sha256), (job.item->mode & 0111) != 0});
  }
  return manifest;
}

}  // namespace quorvelle::cli
