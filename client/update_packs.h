// Staging's use of a release's packs (UpdatePack): when a run would fetch most of a pack's members
// anyway (a first install), it fetches the pack, one store file, and splits it into the members'
// staged files, instead of asking for each small file. The pack is checked like any store file
// (its signed size and SHA-256), and each member again against its own entry before it takes its
// place. A pack that cannot be fetched or fails a check only sends its members back to be
// downloaded one by one. Internal to the client. Choosing runs on one thread; `stage` may run for
// different packs at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

class StagingPacks {
 public:
  // Bytes written, and bytes that have to be fetched again.
  using Progressed = std::function<void(int64_t written, int64_t again)>;
  // Fetches `pack` to `into` / pack.path, checked against its size and SHA-256, through
  // `temporary`; throws on any failure.
  using FetchPack = std::function<void(const UpdateFile& pack, const std::filesystem::path& temporary,
                                       const std::filesystem::path& into, const Progressed& progressed)>;

  // What one pack gave: members staged and checked, and members still to download on their own.
  struct Outcome {
    std::vector<size_t> staged;
    std::vector<size_t> left;
  };

  // Picks, in the manifest's order, the sound packs of which more than half the bytes are
  // members in `downloads` (manifest indices) that `eligible` allows (by manifest index: no bytes
  // of an earlier run to go on from, no patch to try), and takes those members out of `downloads`.
  StagingPacks(const UpdateManifest& manifest, std::vector<size_t>& downloads, const std::vector<char>& eligible);

  // Packs picked.
  size_t size() const { return picked_.size(); }

  // Fetches the `k`th picked pack into `partial` and splits it: each member taken is written to
  // `partial` / its index, checked, and moved to `staged` / its path. Throws only a cancellation
  // and the platform's errors writing the staged files; a pack that fails to come or to check
  // returns every member as left, with its wasted bytes given back to `progressed` to fetch again.
  Outcome stage(size_t k, const FetchPack& fetch, const std::filesystem::path& partial, const std::filesystem::path& staged,
                const Progressed& progressed) const;

 private:
  struct Picked {
    const UpdatePack* pack;
    std::vector<char> take;  // by position in the pack
  };

  const UpdateManifest& manifest_;
  std::vector<Picked> picked_;
};

}  // namespace quorvelle
