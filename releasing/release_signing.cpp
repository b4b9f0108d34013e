#include "releasing/release_signing.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/platform/build_config.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_version.h"
#include "release/update_signer.h"
#include "releasing/channel_patches.h"
#include "releasing/release_folder.h"
#include "releasing/store_packs.h"
#include "releasing/store_patch.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

struct PublishedRelease {
  std::string text;  // as the manifest writes it
  UpdateVersion version;
  int64_t issued = 0;
};

// The version latest.json offers now, read without the keys: the comparison guards against a slip
// of the hand, not a forger, who could not sign anyway. Nothing when there is no latest.json or it
// does not hold a release: replacing it is then the repair, not a step back. Throws read errors.
std::optional<PublishedRelease> publishedRelease(const fs::path& latest) {
  if (!platform::itemExists(latest)) return std::nullopt;
  std::string bytes;
  try {
    bytes = readEnvelopeFile(latest);
  } catch (const UpdateError&) {
    return std::nullopt;  // too large for any client: nothing is offered now
  }
  auto envelope = base::parseJsonOrDiscarded(bytes);
  if (!envelope.is_object() || !envelope.contains("manifest") || !envelope["manifest"].is_string()) return std::nullopt;
  auto manifestBytes = base::base64Decode(envelope["manifest"].get<std::string>());
  if (!manifestBytes) return std::nullopt;
  UpdateManifest published;
  try {
    published = UpdateManifest::decode(*manifestBytes);
  } catch (const UpdateError&) {
    return std::nullopt;
  }
  auto version = UpdateVersion::parse(published.version);
  if (!version) return std::nullopt;
  return PublishedRelease{published.version, *version, published.issued};
}

// Clients of this build refuse a stamp further ahead of their clock than this.
constexpr int64_t clientSlackMillis = build::futureSlackHours * 3600000LL;

// The `issued` stamp for a release that replaces `published`, signed at `now`: never below the
// published one, which clients that took it would otherwise refuse as a replay until the clock
// caught up. A published stamp ahead of this clock means one of the two clocks is wrong; sign
// says so on standard error.
int64_t stampFor(const std::optional<PublishedRelease>& published, int64_t now) {
  if (!published || published->issued < now) return now;
  const int64_t stamp = published->issued == INT64_MAX ? published->issued : published->issued + 1;
  if (published->issued > now) {
    std::string line = "warning: latest.json is stamped " + platform::formatUtcMillis(published->issued) +
                       ", ahead of this computer's clock (" + platform::formatUtcMillis(now) + "); " + "signed as " +
                       platform::formatUtcMillis(stamp) + " so that clients that took it take this one";
    if (published->issued - now > clientSlackMillis) {
      line += "; clients refuse a stamp more than " + std::to_string(build::futureSlackHours) +
              " hours ahead of their clock (release_from_future): if this clock is right, move latest.json aside and "
              "sign again (docs/integrating.md, \"A wrong clock at signing\")";
    }
    platform::writeStandardError(line + "\n");
  }
  return stamp;
}

// Holds the release folder against every other sign until the end of this one: a slower sign of
// an older version, started earlier, must not publish over a newer one. Waits, saying so, while
// another sign holds it.
platform::FileLock lockReleaseFolder(const ReleaseFolder& folder) {
  const fs::path lock = folder.lock();
  return platform::FileLock::acquire(lock, [&] {
    platform::writeStandardError("waiting for another sign to finish in " + folder.path().string() + "\n");
    // Lets a fault test see that this sign waits, and release the one holding the folder then.
    platform::pausePoint("sign_lock_busy");
  });
}

// Throws "version_older" when `release` is older than what latest.json offers now.
void refuseOlder(const fs::path& latest, const UpdateManifest& release) {
  auto published = publishedRelease(latest);
  auto signing = UpdateVersion::parse(release.version);
  if (published && signing && *signing < published->version) {
    throw UpdateError(UpdateErrorCode::versionOlder, release.version + " is older than the published " + published->text);
  }
}

// Dates `release` for publishing over what latest.json offers now, and fixes the start of its
// rollout at the first signing that has one, in `kept` too (manifest-V.json), so that re-signing
// (to refresh the stamp) does not start the rollout over.
void stampRelease(const fs::path& latest, UpdateManifest& release, UpdateManifest& kept) {
  release.issued = stampFor(publishedRelease(latest), platform::signingClockMillis());
  if (release.rolloutDays == 0) {
    release.rolloutStart = 0;
  } else if (release.rolloutStart == 0) {
    release.rolloutStart = release.issued;
  }
  kept.rolloutStart = release.rolloutStart;
}

}  // namespace

UpdateManifest signRelease(const SignRequest& request, const std::vector<std::shared_ptr<UpdateSigner>>& signers) {
  const ReleaseFolder folder = ReleaseFolder::of(request.root, request.channel);
  const fs::path manifestFile = folder.manifest(request.version);
  // Without its folder there is no manifest to sign: that is the error, not the lock file's.
  if (!platform::itemExists(folder.path())) (void)platform::readFile(manifestFile);
  const platform::FileLock lock = lockReleaseFolder(folder);

  const UpdateManifest unchanged = UpdateManifest::parse(platform::readFile(manifestFile));
  // The file name carries the version only by convention; what gets signed must be that version.
  if (unchanged.version != request.version) throw UpdateError(UpdateErrorCode::manifestVersion, request.version);
  UpdateManifest release = unchanged;
  request.changes.applyTo(release);
  // manifest-V.json gets the changes too, undated, so that a later signing without the flags (the
  // scheduled re-signing) publishes the same notes and terms.
  UpdateManifest kept = release;
  // The release names its channel, so that no client of another channel takes it; stable's stays
  // unnamed, with the bytes it always had.
  if (request.channel && *request.channel != UpdateChannel::stableChannel) release.channel = *request.channel;

  // A release too large to list inline lists its files in a store file the signed manifest names;
  // every release that fits keeps the inline form older clients read.
  std::optional<std::string> fileList;
  auto envelopeOf = [&](const UpdateManifest& manifest) {
    fileList.reset();
    std::string envelope = UpdateEnvelope::create(manifest, signers);
    if (static_cast<int64_t>(envelope.size()) <= UpdateEnvelope::maxBytes) return envelope;
    auto [listed, bytes] = manifest.withFileList();
    fileList = std::move(bytes);
    return UpdateEnvelope::create(listed, signers);
  };
  // Everything below comes before anything is published; the stamp comes last of all, since it
  // must not be below what is published at the moment of the switch. Each signing is dated anew:
  // clients accept nothing issued before what they already accepted, and may hold a maximum age,
  // so re-signing is how a release is refreshed or pulled back.
  const fs::path latest = folder.latest();
  {
    // Dated, so that it has the size the signed release will have.
    UpdateManifest draft = release;
    draft.issued = platform::signingClockMillis();
    if (draft.rolloutDays > 0 && draft.rolloutStart == 0) draft.rolloutStart = draft.issued;
    checkEnvelopeSize(static_cast<int64_t>(envelopeOf(draft).size()));
  }
  if (!request.allowOlder) refuseOlder(latest, release);
  const StoreCheck store = checkStore(folder.store(), release, BadPatches::skip);
  if (store.fault) throw storeFaultError(*store.fault);
  if (const PackCheck packs = checkPacks(folder.store(), release); packs.fault) throw packFaultError(packs);
  for (const UpdateError& skipped : store.skippedPatches) {
    platform::writeStandardError("warning: skipped a bad patch, which clients replace by the whole file (remove it): " +
                                 skipped.description() + "\n");
  }
  // Patches before latest.json: once a release is offered, clients ask for them.
  if (auto signing = UpdateVersion::parse(release.version)) {
    // Records of patches that did not pay are the first key's, the one every signing carries
    // until a rotation ends; after that they are simply made again once.
    writeStorePatches(folder.store(), release, patchBaseReleases(request.root, folder, release, *signing, request.changes.patchesBack),
                      *signers.front());
  }
  // A fault test holds a sign here, with the folder locked and its patches made, for as long as
  // the slowest patch could take.
  platform::pausePoint("sign_patches_made");

  // Again just before the switch: a sign that does not take the lock (an older tool) may have
  // published meanwhile.
  if (!request.allowOlder) refuseOlder(latest, release);
  stampRelease(latest, release, kept);
  const std::string envelope = envelopeOf(release);
  checkEnvelopeSize(static_cast<int64_t>(envelope.size()));
  if (fileList) platform::writeFileAtomically(folder.store() / base::sha256Hex(*fileList), *fileList);
  // The manifest first: should latest.json then fail to be written, the next signing still has them.
  if (kept != unchanged) platform::writeFileAtomically(manifestFile, kept.toBytes());
  platform::writeFileAtomically(latest, envelope);
  // Read back as a client will read it, with each signer's own key alone.
  const std::string published = readEnvelopeFile(latest);
  UpdateManifest offered = UpdateEnvelope::open(published, *signers.front()->asKeys());
  for (const auto& signer : signers) UpdateEnvelope::open(published, *signer->asKeys());
  attachStoredFileList(folder.store(), offered);
  return offered;
}

}  // namespace quorvelle
