#include "location/release_acceptance.h"

#include <utility>

#include "quorvelle/release/update_envelope.h"

namespace quorvelle {

UpdateManifest ReleaseVerdict::accepted() && {
  if (refusal) throw *refusal;
  return std::move(release);
}

ReleaseVerdict judgeRelease(std::string_view bytes, const UpdateKeys& keys, const ReleaseTarget& target) {
  ReleaseVerdict verdict{UpdateEnvelope::open(bytes, keys), std::nullopt};
  const UpdateManifest& release = verdict.release;
  if (target.product && release.product != *target.product) {
    verdict.refusal = UpdateError(UpdateErrorCode::manifestProduct, release.product + " is not " + *target.product);
  } else if (release.channelName() != target.channel) {
    // Another channel's release in this channel's place (a mirror's mix-up, or one copied into the
    // wrong folder) would be offered ahead of its time, and its stamp would then refuse this
    // channel's own releases.
    verdict.refusal = UpdateError(UpdateErrorCode::releaseChannel, release.channelName() + " is not " + target.channel);
  }
  return verdict;
}

}  // namespace quorvelle
