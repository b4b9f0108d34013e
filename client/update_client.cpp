#include "quorvelle/client/update_client.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <random>
#include <string>

#include "base/sha256.h"
#include "base/url.h"
#include "client/staging_plan.h"
#include "client/store_fetch.h"
#include "location/release_acceptance.h"
#include "location/work_folder.h"
#include "location/work_folder_lock.h"
#include "platform/clock.h"
#include "platform/os_version.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/system_version.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

UpdateClient::UpdateClient(UpdateChannel channel, std::shared_ptr<const UpdateKeys> keys, std::shared_ptr<HttpSession> session,
                           std::shared_ptr<const UpdateCodeCheck> codeCheck)
    : channel_(std::move(channel)), keys_(std::move(keys)), session_(std::move(session)), codeCheck_(std::move(codeCheck)) {}

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatest(const Cancellation* cancel) const {
  return fetchLatest(cancel, {});
}

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatest(const Cancellation* cancel, const LatestJudge& judge) const {
  std::exception_ptr first;
  for (const std::string& source : channel_.sources()) {
    try {
      return fetchLatestFrom(channel_.from(source), cancel, judge);
    } catch (const TransportError& error) {
      if (error.cancelled()) throw;
      if (!first) first = std::current_exception();
    } catch (const UpdateError&) {
      // A mirror or cache that sends a block page, an error or a forgery: the signature decides.
      if (!first) first = std::current_exception();
    }
    if (cancel && cancel->cancelled()) throw TransportError("cancelled", true);
  }
  std::rethrow_exception(first);
}

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatestFrom(const UpdateChannel& at, const Cancellation* cancel,
                                                                     const LatestJudge& judge) const {
  const std::string url = at.latestURL();
  std::string buffer;
  HttpGetOptions options;
  options.headers = {"Cache-Control: no-cache"};
  if (auto own = latestHeaders_.find(at.source); own != latestHeaders_.end()) options.credentials = own->second;
  options.totalTimeout = latestTimeout_;
  session_->get(
      url, options,
      [&](const HttpHead& head) {
        if (head.status == 404) throw UpdateError(UpdateErrorCode::noRelease, base::redactedUrl(url));
        if (!isSuccess(head.status)) throw UpdateError(UpdateErrorCode::checkFailed, "HTTP " + std::to_string(head.status));
      },
      [&](const char* data, size_t size) {
        // Whatever the server announces or sends, the buffer never grows past the limit.
        if (size > static_cast<size_t>(maxManifestBytes) - buffer.size()) throw UpdateError(UpdateErrorCode::manifestTooLarge);
        buffer.append(data, size);
      },
      cancel);

  UpdateManifest manifest = judgeRelease(buffer, *keys_, ReleaseTarget::of(channel_)).accepted();
  if (judge) judge(manifest);
  if (manifest.awaitsFileList()) manifest.attachFileList(fetchFileList(at, *manifest.fileList, cancel));
  return {std::move(manifest), std::move(buffer)};
}

std::string UpdateClient::fetchFileList(const UpdateChannel& at, const UpdateFileList& list,
                                        const Cancellation* cancel) const {
  const std::string url = at.fileURL(list.sha256);
  std::string bytes;
  HttpGetOptions options;
  options.largeFile = true;
  if (auto own = fileHeaders_.find(at.source); own != fileHeaders_.end()) options.credentials = own->second;
  session_->get(
      url, options,
      [&](const HttpHead& head) {
        if (!isSuccess(head.status) || head.offset != 0) {
          throw UpdateError(UpdateErrorCode::downloadFailed, "file list: HTTP " + std::to_string(head.status));
        }
      },
      [&](const char* data, size_t size) {
        // The signed size bounds the buffer, whatever the server sends.
        if (static_cast<int64_t>(size) > list.size - static_cast<int64_t>(bytes.size())) {
          throw UpdateError(UpdateErrorCode::sizeMismatch, "file list");
        }
        bytes.append(data, size);
      },
      cancel);
  return bytes;
}

std::optional<UpdateOffer> UpdateClient::offer(const UpdateManifest& manifest, const std::string& envelope,
                                               const UpdateVersion& current, const UpdateState& state,
                                               const UpdateCheckTiming& timing) {
  if (!manifest.isNewerThan(current) || state.isSkipped(manifest.version)) return std::nullopt;
  if (unmetSystem(manifest)) return std::nullopt;
  const bool mandatory = manifest.isMandatory(current);
  // A phased release reaches this install in a timed check only from its turn on; the user who
  // asks, and a critical fix, get it at once.
  if (!timing.asked && !mandatory && manifest.rolloutDays > 0) {
    const int64_t now = timing.now != 0 ? timing.now : platform::nowMillis();
    if (now < manifest.rolloutTime(std::max(state.rolloutFraction, 0.0))) return std::nullopt;
  }
  return UpdateOffer{manifest, envelope, mandatory};
}

std::optional<std::string> UpdateClient::unmetSystem(const UpdateManifest& manifest) {
  if (manifest.minSystemVersion.empty()) return std::nullopt;
  const std::string system = SystemVersion::leading(platform::systemVersion());
  if (system.empty() || SystemVersion::compare(system, manifest.minSystemVersion) >= 0) return std::nullopt;
  return "needs system " + manifest.minSystemVersion + " or later";
}

std::optional<UpdateOffer> UpdateClient::check(const UpdateVersion& current, const Cancellation* cancel,
                                               const UpdateCheckTiming& timing, UpdateHeldBack* heldBack) const {
  UpdateState state = UpdateState::load(paths().stateFile());
  const std::string folder = channel_.folder();
  const int64_t now = timing.now != 0 ? timing.now : platform::nowMillis();
  const auto seen = state.highestIssued.find(folder);
  const int64_t kept = seen == state.highestIssued.end() ? 0 : seen->second;
  const int64_t highestSeen = believable(kept, now);
  // A source that serves an older release than this install has seen is a failed source: a
  // mirror further down may have the newer one. Only when none does is the replay the answer.
  auto [manifest, envelope] = fetchLatest(cancel, [&](const UpdateManifest& candidate) {
    if (candidate.issued < highestSeen) judgeFreshness(candidate.issued, highestSeen, now);
  });
  judgeFreshness(manifest.issued, highestSeen, now);
  const bool newer = manifest.issued > highestSeen;
  const bool draw = manifest.rolloutDays > 0 && state.rolloutFraction < 0;
  if (newer || draw) {
    // Drawn once per install and kept, so that the install keeps its place in every rollout.
    if (draw) state.rolloutFraction = drawRolloutFraction();
    remember(folder, newer ? manifest.issued : 0, state.rolloutFraction, now);
  }
  std::optional<UpdateOffer> result = offer(manifest, envelope, current, state, timing);
  // Said only of a release that would be offered on a newer system: not of one the user skipped.
  if (!result && heldBack && manifest.isNewerThan(current) && !state.isSkipped(manifest.version)) {
    if (auto reason = unmetSystem(manifest)) *heldBack = {manifest.version, *reason};
  }
  return result;
}

double UpdateClient::drawRolloutFraction() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

int64_t UpdateClient::believable(int64_t stamp, int64_t now) const {
  int64_t latest = 0;
  if (__builtin_add_overflow(now, futureSlack_.count(), &latest)) return stamp;
  return stamp > latest ? 0 : stamp;
}

void UpdateClient::judgeFreshness(int64_t issued, int64_t highestSeen, int64_t now) const {
  // Kept, such a stamp would make every release signed after the signer's clock was put right
  // look like a replay; so it is neither accepted nor kept.
  if (believable(issued, now) != issued) {
    throw UpdateError(UpdateErrorCode::releaseFromFuture, "issued " + platform::formatUtcMillis(issued) + ", ahead of this computer's " +
                                                 platform::formatUtcMillis(now) + " by more than " +
                                                 std::to_string(futureSlack_.count() / 3600000) + " hours");
  }
  // A mirror or cache that serves an older signed latest.json again must not hold users back
  // unseen: the signature is valid, only the stamp shows it.
  if (issued < highestSeen) {
    throw UpdateError(UpdateErrorCode::releaseReplayed, "issued " + platform::formatUtcMillis(issued) + ", before " +
                                              platform::formatUtcMillis(highestSeen) + " seen already");
  }
  const int64_t limit = maxReleaseAge_.count();
  int64_t age = 0;
  if (limit > 0 && (__builtin_sub_overflow(now, issued, &age) || age > limit)) {
    throw UpdateError(UpdateErrorCode::releaseExpired, "issued " + platform::formatUtcMillis(issued) + ", " +
                                             std::to_string(age / 3600000) + " hours ago; at most " +
                                             std::to_string(limit / 3600000) + " hours are accepted");
  }
}

void UpdateClient::remember(const std::string& folder, int64_t issued, double fraction, int64_t now) const {
  // Only these members change, under the state's lock; a save that fails only means the next check
  // judges against the older stamp, or draws again.
  try {
    const UpdatePaths layout = paths();
    makeWorkFolder(layout);
    UpdateState::update(layout.stateFile(), [&](UpdateState& state) {
      int64_t& highest = state.highestIssued[folder];
      if (issued > believable(highest, now)) highest = issued;
      if (highest == 0) state.highestIssued.erase(folder);
      if (state.rolloutFraction < 0 && fraction >= 0) state.rolloutFraction = fraction;
    });
  } catch (const std::exception&) {
  }
}

fs::path UpdateClient::stage(const UpdateOffer& offer, const Progress& progress, const Cancellation* cancel) const {
  const UpdatePaths layout = paths();
  const UpdateManifest& manifest = offer.manifest;

  // A work folder another account can reach could swap the bundle after it was checked; and a
  // second run, or a helper installing, must never see this run's half-built folders.
  std::optional<WorkFolderLock> running = WorkFolderLock::tryTake(layout);
  if (!running) throw UpdateError(UpdateErrorCode::updateRunning, layout.workFolder().string());

  StagingPlan plan = planStaging(layout, manifest);
  StoreFetch(channel_, *session_, fileHeaders_).fetchPlanned(layout, manifest, plan, progress, cancel);
  checkStagedBundle(layout, manifest, plan, *codeCheck_);
  recordPending(layout, manifest, offer.envelope, pendingFileList(manifest));
  return layout.staged(manifest.version);
}

std::optional<std::string> UpdateClient::pendingFileList(const UpdateManifest& manifest) const {
  if (!manifest.fileList) return std::nullopt;
  // Written as this build writes lists; a list another writer formatted is fetched again, since
  // only its exact bytes check.
  std::string list = UpdateManifest::fileListBytes(manifest.files, manifest.packs);
  if (base::sha256Hex(list) == manifest.fileList->sha256) return list;
  std::exception_ptr first;
  for (const std::string& source : channel_.sources()) {
    try {
      return fetchFileList(channel_.from(source), *manifest.fileList, nullptr);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return list;
}

}  // namespace quorvelle
