// Staging's use of a release's packs (UpdatePack): when a run would fetch most of a pack's members
// anyway (a first install), it fetches the pack, one store file, and splits it into the members'
// files as it arrives, instead of asking for each small file. What is read is bounded by the
// pack's signed size, and each member is checked against its own signed size and SHA-256 as it
// ends, which is what its own download would check: so a pack cut short or spoiled keeps the
// members that came whole, and only sends the others back to be downloaded one by one. Internal
// to the client. Choosing runs on one thread; `stage` may run for different packs at once.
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
  // Takes the next bytes of a pack's body.
  using Receive = std::function<void(const char* data, size_t size)>;
  // Asks for the store file `sha256` and hands its body to `receive`, from its first byte, with
  // Content-Encoding undone; throws for an answer other than 2xx or one that does not start at 0,
  // and the transport's errors.
  using FetchPack = std::function<void(const std::string& sha256, const Receive& receive)>;

  // What one pack gave: members staged and checked, and members still to download on their own.
  struct Outcome {
    std::vector<size_t> staged;
    std::vector<size_t> left;
  };

  // Picks, in the manifest's order, the sound packs of which more than half the files, and more
  // than half the bytes, are members in `downloads` (manifest indices) that `eligible` allows (by
  // manifest index: no bytes of an earlier run to go on from, no patch to try), and takes those
  // members out of `downloads`.
  StagingPacks(const UpdateManifest& manifest, std::vector<size_t>& downloads, const std::vector<char>& eligible);

  // Packs picked.
  size_t size() const { return picked_.size(); }

  // Fetches the `k`th picked pack and splits it as it comes: each member taken is written to
  // `partial` / its index and checked; once the whole pack checked, they move to `staged` / their
  // paths. Throws only a cancellation and the platform's errors writing the members; a pack that
  // fails to come or to check returns every member not staged as left, with its wasted bytes
  // given back to `progressed` to fetch again.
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
