// What a signed release must be for a build and channel to take it: signed by a trusted key, a
// manifest that keeps its own rules, for this build's product and signed for the channel followed.
// The client and every verify command judge a release with judgeRelease, so that what a check
// passes is what the apps take. What depends on an install's own state (its version, the releases
// it has seen, its turn in a rollout, its system) stays with the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvelle/location/update_channel.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// Whom a release is judged for: the product a build updates and the release channel it follows.
struct ReleaseTarget {
  // Nothing: any product. Only the helper's verify judges so, whose lines never compared it.
  std::optional<std::string> product;
  std::string channel = UpdateChannel::stableChannel;

  static ReleaseTarget of(const UpdateChannel& channel) { return {channel.product, channel.releaseChannel}; }
};

// A release that opened, and why the target does not take it, when it does not.
struct ReleaseVerdict {
  UpdateManifest release;
  // "manifest_product" ("<product> is not <target's>"), or "release_channel" ("<channel> is not
  // <target's>"): the first rule the release breaks, in that order.
  std::optional<UpdateError> refusal;

  // The release when the target takes it; otherwise throws the refusal.
  UpdateManifest accepted() &&;
};

// Opens the envelope `bytes` against `keys` (its signature, then the manifest's rules) and judges
// the release for `target`. Throws what opening throws ("envelope_unreadable",
// "signature_invalid", "manifest_*"); a release that opened comes back with its refusal, so that
// a caller can say what it found before it says why the release is refused. Never blocks.
ReleaseVerdict judgeRelease(std::string_view bytes, const UpdateKeys& keys, const ReleaseTarget& target);

}  // namespace quorvelle
