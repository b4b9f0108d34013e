#include "client/update_packs.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/sha256.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "quorvelle/client/http_session.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

StagingPacks::StagingPacks(const UpdateManifest& manifest, std::vector<size_t>& downloads, const std::vector<char>& eligible)
    : manifest_(manifest) {
  std::vector<char> wanted(manifest.files.size(), 0);
  for (size_t index : downloads) {
    if (index < eligible.size() && eligible[index]) wanted[index] = 1;
  }
  // A file in two packs comes from the first that is fetched; the second is judged without it.
  std::vector<char> claimed(manifest.files.size(), 0);
  for (const UpdatePack& pack : manifest.packs) {
    if (!manifest.packIsSound(pack)) continue;
    Picked picked{&pack, std::vector<char>(pack.files.size(), 0)};
    int64_t useful = 0;
    for (size_t at = 0; at < pack.files.size(); ++at) {
      const auto index = static_cast<size_t>(pack.files[at]);
      if (!wanted[index] || claimed[index]) continue;
      picked.take[at] = 1;
      useful += manifest.files[index].size;
    }
    // More than half of it used: the rest costs less than a request per member.
    if (useful == 0 || useful <= pack.size - useful) continue;
    for (size_t at = 0; at < pack.files.size(); ++at) {
      if (picked.take[at]) claimed[static_cast<size_t>(pack.files[at])] = 1;
    }
    picked_.push_back(std::move(picked));
  }
  std::erase_if(downloads, [&](size_t index) { return index < claimed.size() && claimed[index]; });
}

StagingPacks::Outcome StagingPacks::stage(size_t k, const FetchPack& fetch, const fs::path& partial, const fs::path& staged,
                                          const Progressed& progressed) const {
  const Picked& picked = picked_[k];
  const UpdatePack& pack = *picked.pack;
  Outcome outcome;
  int64_t taken = 0;
  for (size_t at = 0; at < pack.files.size(); ++at) {
    if (!picked.take[at]) continue;
    outcome.left.push_back(static_cast<size_t>(pack.files[at]));
    taken += manifest_.files[static_cast<size_t>(pack.files[at])].size;
  }
  // The members this run does not need still come with the pack.
  progressed(0, pack.size - taken);

  // Named by its place among the picked packs: no manifest index, so a later run clears it.
  const UpdateFile file{"pack-" + std::to_string(k), pack.size, pack.sha256, false};
  const fs::path fetched = partial / file.path;
  const fs::path temporary = partial / (file.path + ".download");
  int64_t written = 0;
  try {
    fetch(file, temporary, partial, [&](int64_t n, int64_t again) {
      written += n - again;
      progressed(n, again);
    });
  } catch (const TransportError& error) {
    if (error.cancelled()) throw;
    platform::removeQuietly(temporary);
    progressed(0, written);
    return outcome;
  } catch (const UpdateError&) {
    platform::removeQuietly(temporary);
    progressed(0, written);
    return outcome;
  }

  // Split by the signed sizes; each member is hashed as it is written, and one whose bytes are not
  // its entry's is left to its own download.
  outcome.left.clear();
  platform::UniqueFd in = platform::openNoFollow(fetched, platform::openRead);
  if (!in.valid()) platform::throwErrno(errno, "open", fetched);
  auto buffer = std::make_unique_for_overwrite<char[]>(UpdateFiles::chunkSize);
  for (size_t at = 0; at < pack.files.size(); ++at) {
    const auto index = static_cast<size_t>(pack.files[at]);
    const UpdateFile& member = manifest_.files[index];
    const fs::path part = partial / std::to_string(index);
    platform::UniqueFd out;
    if (picked.take[at]) {
      std::error_code ignored;
      platform::disk::remove(part, ignored);
      out = platform::openNoFollow(part, platform::openWrite | platform::openCreate | platform::openExclusive, 0644);
      if (!out.valid()) platform::throwErrno(errno, "open", part);
    }
    platform::Sha256 digest;
    bool whole = true;
    for (int64_t left = member.size; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(UpdateFiles::chunkSize)));
      const size_t got = platform::readFully(in.get(), buffer.get(), want, fetched);
      if (got != want) {
        whole = false;  // the pack was checked whole; a file changed under us is no member
        break;
      }
      if (out.valid()) {
        digest.update(buffer.get(), got);
        platform::writeAll(out.get(), buffer.get(), got, part);
      }
      left -= static_cast<int64_t>(got);
    }
    if (!picked.take[at]) continue;
    if (out.close() != 0) platform::throwErrno(errno, "close", part);
    const platform::Sha256::Digest sum = digest.finish();
    if (!whole || platform::hexOf(sum.data(), sum.size()) != member.sha256) {
      platform::removeQuietly(part);
      outcome.left.push_back(index);
      progressed(0, member.size);
      continue;
    }
    const fs::path destination = staged / member.path;
    platform::disk::create_directories(destination.parent_path());
    platform::disk::remove(destination);
    platform::disk::rename(part, destination);
    outcome.staged.push_back(index);
  }
  in.reset();
  platform::removeQuietly(fetched);
  return outcome;
}

}  // namespace quorvelle
