// The in-app object that talks to the release directory: fetches and judges the latest release,
// and stages an accepted one beside the running bundle. No mutable state; its blocking operations
// run off the app's main thread and may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "quorvelle/platform/build_config.h"
#include "quorvelle/release/update_code_check.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

struct UpdateOffer {
  UpdateManifest manifest;
  std::string envelope;  // the signed envelope bytes exactly as received
  bool mandatory = false;
};

// How a check came about, for phased rollouts and the freshness checks.
struct UpdateCheckTiming {
  bool asked = true;  // the user asked (checkNow): a rollout does not hold the release back
  int64_t now = 0;    // milliseconds since 1970; 0 reads the wall clock
};

// A newer release that a check found and did not offer, and why, for the app to tell the user.
struct UpdateHeldBack {
  std::string version;
  std::string reason;  // "needs system 15 or later"
};

class UpdateClient {
 public:
  static constexpr int64_t maxManifestBytes = UpdateEnvelope::maxBytes;
  static constexpr size_t downloadBuffer = 65536;
  // Large bodies (and patches) at most this many at a time, so that they share the link with few
  // others and a slow one never holds many up.
  static constexpr size_t downloadWindow = 3;
  // Small files, which cost a round trip each more than their bytes, this many at a time: a first
  // install of many small files then moves at the speed of the link, not of its latency. They
  // share one HTTP/2 connection, whose servers commonly allow 100 or more requests at once; over
  // HTTP/1.1 the session's connection limit per host holds them to fewer.
  static constexpr size_t smallFileWindow = 96;
  static constexpr int64_t largeBody = 1024 * 1024;

  using Progress = std::function<void(int64_t done, int64_t total)>;

  UpdateClient(UpdateChannel channel, std::shared_ptr<const UpdateKeys> keys, std::shared_ptr<HttpSession> session,
               std::shared_ptr<const UpdateCodeCheck> codeCheck);

  const UpdateChannel& channel() const { return channel_; }
  const UpdateKeys& keys() const { return *keys_; }
  HttpSession& session() const { return *session_; }
  const UpdateCodeCheck& codeCheck() const { return *codeCheck_; }
  UpdatePaths paths() const { return UpdatePaths(channel_.app); }

  // Blocking. Returns the verified manifest and the envelope bytes as received, from the first of
  // the channel's sources that gives a good one: a source that cannot be reached, answers other
  // than 2xx, takes longer than the latest time limit (setLatestTimeout) or sends what does not
  // open against the keys for this product is passed over. When
  // none does, throws what the first source gave. A release that lists its files in the store
  // comes with them attached: the list is fetched and checked against the signed size and SHA-256
  // before it is read.
  std::pair<UpdateManifest, std::string> fetchLatest(const Cancellation* cancel = nullptr) const;

  // The most one source's latest.json may take, redirects included, before the next source is
  // tried; the session's total limit is for other documents. Set before the client is shared.
  void setLatestTimeout(std::chrono::milliseconds timeout) { latestTimeout_ = timeout; }
  // A private feed's headers, each sent only to the source it is given for (and, through a
  // redirect, only while the request stays at that source's origin). Set before the client is
  // shared. The first form is the channel's source's; the second one source's of sources(), a
  // mirror's. A source given none gets none: a mirror is never sent another source's.
  void setFeedHeaders(UpdateFeedHeaders headers) { setFeedHeaders(channel_.source, std::move(headers)); }
  void setFeedHeaders(const std::string& source, UpdateFeedHeaders headers) {
    latestHeaders_[source] = std::move(headers.latest);
    fileHeaders_[source] = std::move(headers.files);
  }
  // The offer for `manifest`, if any: newer than `current`, not skipped, made for this system
  // (unmetSystem), and, for a timed check of a phased release that is not mandatory, only from
  // this install's turn on.
  static std::optional<UpdateOffer> offer(const UpdateManifest& manifest, const std::string& envelope,
                                          const UpdateVersion& current, const UpdateState& state,
                                          const UpdateCheckTiming& timing = {});
  // Blocking. Refuses release information stamped more than the future slack ahead of this
  // computer's clock ("release_from_future"), older than the newest this install accepted from
  // this release folder ("release_replayed") or than the maximum age ("release_expired"). A
  // source whose release is older than that newest is passed over like one that fails, so that a
  // stale cache in front does not hide a mirror that has the newer one. A kept
  // stamp more than the slack ahead of the clock (a signer's clock ran fast, and an older build
  // kept it) is ignored and replaced. Writes only the state's newest `issued` stamp per folder and
  // this install's rollout fraction, drawn the first time a phased release is seen.
  // `heldBack`, when given, is set when the system keeps a newer release back (unmetSystem).
  std::optional<UpdateOffer> check(const UpdateVersion& current, const Cancellation* cancel = nullptr,
                                   const UpdateCheckTiming& timing = {}, UpdateHeldBack* heldBack = nullptr) const;

  // "needs system X or later" when `manifest` names a minSystemVersion above this system's
  // version (platform::systemVersion); nothing when it names none, or the system's version is
  // unknown, so that a system that does not tell is not cut off.
  static std::optional<std::string> unmetSystem(const UpdateManifest& manifest);

  // Release information signed longer ago than this is refused; zero turns the check off. Set
  // before the client is shared. Defaults to the build setting QUORVELLE_MAX_RELEASE_AGE_HOURS.
  void setMaxReleaseAge(std::chrono::milliseconds age) { maxReleaseAge_ = age; }
  // How far ahead of this computer's clock a release's stamp may lie: clocks differ a little, and
  // a stamp further ahead would hold back every release signed after the signer's clock was put
  // right. Set before the client is shared. Defaults to the build setting
  // QUORVELLE_FUTURE_SLACK_HOURS (24).
  void setFutureSlack(std::chrono::milliseconds slack) { futureSlack_ = slack; }
  // Throws "release_from_future", "release_replayed" or "release_expired"; times in milliseconds
  // since 1970.
  void judgeFreshness(int64_t issued, int64_t highestSeen, int64_t now) const;
  // `stamp` unless it lies more than the future slack ahead of `now`, else 0: what a kept stamp
  // is worth.
  int64_t believable(int64_t stamp, int64_t now) const;

  // Blocking. Builds the verified staged bundle and writes pending.json last; returns the staged
  // bundle folder. Goes on from an earlier run of the same version that ended early: staged files
  // that check again are kept, partial downloads and patches are continued. A file whose
  // live copy is another regular file (never a link) is patched from it where the release has a
  // patch (files/<new>.from-<old>); a missing or unusable patch means the whole file, once.
  // `progress` may be called from several threads, one call at a time, in the order the bytes were
  // counted, so that the bytes done it is told never step back; its total is what is still to fetch,
  // grows when a download has to start over and shrinks to a patch's size once it is applied.
  // Throws UpdateError
  // "work_folder_unsafe" when another account controls the work folder and "update_running" while
  // another staging run or an install holds it; nothing is written then.
  std::filesystem::path stage(const UpdateOffer& offer, const Progress& progress = {},
                              const Cancellation* cancel = nullptr) const;

 private:
  // What a check asks of a source's release beyond its signature, product and channel: it
  // throws to pass the source over.
  using LatestJudge = std::function<void(const UpdateManifest&)>;
  std::pair<UpdateManifest, std::string> fetchLatest(const Cancellation* cancel, const LatestJudge& judge) const;
  std::pair<UpdateManifest, std::string> fetchLatestFrom(const UpdateChannel& at, const Cancellation* cancel,
                                                         const LatestJudge& judge) const;
  // The store file `list` names at source `at`, stopped at the first byte past its signed size
  // ("size_mismatch", detail "file list"); "download_failed" for an answer other than 2xx.
  std::string fetchFileList(const UpdateChannel& at, const UpdateFileList& list, const Cancellation* cancel) const;
  // Saves a newer `issued` stamp for `folder` (0: none), replacing a kept one that is not
  // believable at `now`, and a rollout fraction not yet stored.
  void remember(const std::string& folder, int64_t issued, double fraction, int64_t now) const;
  static double drawRolloutFraction();
  // The list the installer reads beside pending.json, of a release that keeps its files' list in
  // the store: as this build writes lists, or fetched again from the channel's sources when the
  // signed hash is of another writer's bytes.
  std::optional<std::string> pendingFileList(const UpdateManifest& manifest) const;

  UpdateChannel channel_;
  std::shared_ptr<const UpdateKeys> keys_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<const UpdateCodeCheck> codeCheck_;
  std::chrono::milliseconds latestTimeout_{HttpSettings{}.latestTimeout};
  // By source, as sources() names it.
  std::map<std::string, std::vector<std::string>> latestHeaders_;
  std::map<std::string, std::vector<std::string>> fileHeaders_;
  std::chrono::milliseconds maxReleaseAge_{std::chrono::hours(build::maxReleaseAgeHours)};
  std::chrono::milliseconds futureSlack_{std::chrono::hours(build::futureSlackHours)};
};

}  // namespace quorvelle
