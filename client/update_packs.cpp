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
    size_t count = 0;
    for (size_t at = 0; at < pack.files.size(); ++at) {
      const auto index = static_cast<size_t>(pack.files[at]);
      if (!wanted[index] || claimed[index]) continue;
      picked.take[at] = 1;
      useful += manifest.files[index].size;
      ++count;
    }
    // Most of its files and most of its bytes used, as in a first install: what comes for nothing
    // costs less than a request per file. An update, which needs few, asks for those alone.
    if (count * 2 <= pack.files.size() || useful <= pack.size - useful) continue;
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
  auto member = [&](size_t at) -> const UpdateFile& { return manifest_.files[static_cast<size_t>(pack.files[at])]; };
  auto part = [&](size_t at) { return partial / std::to_string(pack.files[at]); };

  // The counter's total holds the taken members; the others come with the pack too.
  int64_t taken = 0;
  for (size_t at = 0; at < pack.files.size(); ++at) {
    if (picked.take[at]) taken += member(at).size;
  }
  progressed(0, pack.size - taken);

  // The member being received, and how much of it came; each member is checked against its own
  // signed hash as it ends, so a pack cut short or spoiled keeps the members that came whole.
  size_t at = 0;
  int64_t inMember = 0;
  int64_t received = 0;
  platform::UniqueFd out;
  std::optional<base::Sha256> digest;
  std::vector<char> checked(pack.files.size(), 0);
  auto advance = [&] {
    for (; at < pack.files.size(); ++at, inMember = 0) {
      if (picked.take[at] && !digest) {
        std::error_code ignored;
        platform::disk::remove(part(at), ignored);
        out = platform::openNoFollow(part(at), platform::openWrite | platform::openCreate | platform::openExclusive, 0644);
        if (!out.valid()) base::throwErrno(errno, "open", part(at));
        digest.emplace();
      }
      if (inMember < member(at).size) return;
      if (!digest) continue;
      if (out.close() != 0) base::throwErrno(errno, "close", part(at));
      const base::Sha256::Digest sum = digest->finish();
      digest.reset();
      checked[at] = base::hexOf(sum.data(), sum.size()) == member(at).sha256;
      if (!checked[at]) platform::removeQuietly(part(at));
    }
  };
  const Receive receive = [&](const char* data, size_t size) {
    const auto length = static_cast<int64_t>(size);
    // The signed size bounds what is read, whatever the server sends.
    if (length > pack.size - received) throw UpdateError(UpdateErrorCode::sizeMismatch, "pack");
    received += length;
    while (size > 0) {
      advance();
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), member(at).size - inMember));
      if (digest) {
        digest->update(data, n);
        platform::writeAll(out.get(), data, n, part(at));
      }
      data += n;
      size -= n;
      inMember += static_cast<int64_t>(n);
    }
    advance();
    progressed(length, 0);
  };

  try {
    advance();  // members of no bytes at the start
    fetch(pack.sha256, receive);
  } catch (const TransportError& error) {
    if (error.cancelled()) throw;
  } catch (const UpdateError&) {
    // Not there, not from its start, or longer than signed: its members come one by one.
  }
  out.reset();
  if (digest && at < pack.files.size()) platform::removeQuietly(part(at));

  Outcome outcome;
  int64_t left = 0;
  for (size_t i = 0; i < pack.files.size(); ++i) {
    if (!picked.take[i]) continue;
    const auto index = static_cast<size_t>(pack.files[i]);
    if (!checked[i]) {
      outcome.left.push_back(index);
      left += member(i).size;
      continue;
    }
    const fs::path destination = staged / member(i).path;
    platform::disk::create_directories(destination.parent_path());
    platform::disk::remove(destination);
    platform::disk::rename(part(i), destination);
    outcome.staged.push_back(index);
  }
  // What came is what this pack cost; what is left is fetched again.
  progressed(0, received + left - pack.size);
  return outcome;
}

}  // namespace quorvelle
