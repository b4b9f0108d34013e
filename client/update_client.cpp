#include "quorvelle/client/update_client.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/byte_counter.h"
#include "client/download_window.h"
#include "client/update_patch.h"
#include "platform/disk.h"
#include "release/staged_check.h"
#include "location/work_folder.h"
#include "location/work_folder_lock.h"
#include "platform/clock.h"
#include "base/errors.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/os_version.h"
#include "platform/private_files.h"
#include "base/sha256.h"
#include "platform/unique_fd.h"
#include "release/store_names.h"
#include "release/system_version.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// A resumed download whose server cannot continue where we stopped, and must start over.
struct StartOver {};

// The release has no patch for this file: it is fetched whole, which is no error.
struct NoPatch {};

// A patch whose result fails its checks, or that does not decode, costs one whole download.
bool patchMayBeRetried(const UpdateError& error) {
  return error.is(UpdateErrorCode::sizeMismatch) || error.is(UpdateErrorCode::hashMismatch) ||
         error.is(UpdateErrorCode::patchUnreadable);
}

bool isFolder(const fs::path& path) {
  std::error_code ec;
  return platform::disk::is_directory(platform::disk::symlink_status(path, ec));
}

// Leaves in `root` only the folders `keep` and `partial` and, below `keep`, the regular files
// `listed` names and the folders that lead to them. Links are removed, never followed.
void keepOnly(const fs::path& root, const std::string& keep, const std::string& partial,
              const std::set<std::string>& listed) {
  for (const auto& entry : platform::disk::directory_iterator(root)) {
    const fs::path name = entry.path().filename();
    if ((name != keep && name != partial) || !isFolder(entry.path())) platform::disk::remove_all(entry.path());
  }
  if (!isFolder(root / keep)) return;
  std::set<std::string> folders;
  for (const std::string& path : listed) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  std::error_code ec;
  for (const UpdateFiles::Item& item : UpdateFiles::list(root / keep)) {
    bool wanted = item.kind == UpdateFiles::Kind::file ? listed.contains(item.path)
                                                        : item.kind == UpdateFiles::Kind::directory && folders.contains(item.path);
    if (!wanted) platform::disk::remove_all(root / keep / item.path, ec);  // may be gone with its folder already
  }
}

// The size of a regular file, or -1.
int64_t regularSize(const fs::path& path) {
  std::error_code ec;
  if (!platform::disk::is_regular_file(platform::disk::symlink_status(path, ec))) return -1;
  auto size = platform::disk::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Whether `name` in the partial folder is something a run goes on from: the download of a manifest
// entry, named by its index below `entries`, or the patch bytes kept for one, "<index>.from-<old>".
bool isPartialName(const std::string& name, size_t entries) {
  const size_t dot = name.find('.');
  const std::string index = name.substr(0, dot);
  if (index.empty() || index.size() > 19 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::to_string(std::stoull(index)) != index || std::stoull(index) >= entries) {
    return false;
  }
  return dot == std::string::npos || name.substr(dot).starts_with(patchInfix);
}

// One file built from a patch: the result, mapped at the entry's size, is decoded into and hashed
// as it is written; the patch bytes are kept beside it as they arrive, so that a run cut off can be
// continued after them. Nothing kept is trusted: a later run decodes it again, and the result is
// checked against the signed hash as a whole.
class PatchBuild {
 public:
  PatchBuild(const PatchReference& reference, const fs::path& output, int64_t size, fs::path kept)
      : reference_(reference), output_(platform::MappedFile::create(output, static_cast<size_t>(size))), keptPath_(std::move(kept)) {}

  // Decodes the patch bytes an earlier run kept and returns how many; 0, with nothing kept, when
  // there are none or they cannot begin this file's patch.
  int64_t resume() {
    std::optional<platform::MappedFile> earlier = platform::MappedFile::openReadOnly(keptPath_);
    if (earlier && earlier->size() < output_.size()) {
      try {
        start(false);
        decode(earlier->data(), earlier->size());
        kept_ = static_cast<int64_t>(earlier->size());
        return kept_;
      } catch (const UpdateError&) {
        // Refused by the decoder: spoiled on disk, or kept for another patch. Starting over is the cure.
      }
    }
    start(true);
    return 0;
  }

  // Forgets every patch byte so far: the patch begins again at its first byte.
  void restart() { start(true); }

  // Keeps and decodes the next patch bytes.
  void add(const char* data, size_t size) {
    platform::writeAll(keptFd_.get(), data, size, keptPath_);
    kept_ += static_cast<int64_t>(size);
    decode(data, size);
  }

  int64_t kept() const { return kept_; }

  // The SHA-256 of the result once the frame ended; throws as UpdatePatch::finish, and
  // "size_mismatch" when fewer bytes came out than the entry has.
  std::string finish(const std::string& path) {
    decoder_->finish();
    if (written_ != static_cast<int64_t>(output_.size())) throw UpdateError(UpdateErrorCode::sizeMismatch, path);
    base::Sha256::Digest sum = digest_->finish();
    return base::hexOf(sum.data(), sum.size());
  }

 private:
  void start(bool forget) {
    decoder_.emplace(reference_.bytes(), std::span<char>(output_.data(), output_.size()));
    digest_.emplace();
    written_ = 0;
    kept_ = 0;
    const unsigned flags =
        platform::openWrite | platform::openCreate | platform::openAppend | (forget ? platform::openTruncate : 0u);
    keptFd_ = platform::openRegular(keptPath_, flags, 0644);
    if (!keptFd_.valid()) base::throwErrno(errno, "open", keptPath_);
  }

  void decode(const char* data, size_t size) {
    decoder_->feed(data, size, [&](const char* bytes, size_t count) {
      digest_->update(bytes, count);
      written_ += static_cast<int64_t>(count);
      // Both files are mapped whole, and every page touched would stay counted in the app's memory
      // until the end: twice the file's size. What the decoder needs again is read in again.
      if (written_ / releaseStep != (written_ - static_cast<int64_t>(count)) / releaseStep) {
        output_.release();
        reference_.release();
      }
    });
  }

  static constexpr int64_t releaseStep = 16 << 20;

  const PatchReference& reference_;
  platform::MappedFile output_;
  fs::path keptPath_;
  platform::UniqueFd keptFd_;
  std::optional<UpdatePatch> decoder_;
  std::optional<base::Sha256> digest_;
  int64_t written_ = 0;
  int64_t kept_ = 0;
};

// Asks for the patch `url` after the `have` bytes `build` holds and feeds it what comes. A server
// that cannot go on from there starts the patch over: with the whole patch at once (`have` set to
// 0), or by StartOver for a new request. Any other answer but success is NoPatch. `received`: the
// patch bytes that came.
void fetchPatch(HttpSession& session, const std::string& url, const std::vector<std::string>& headers,
                const UpdateFile& file, PatchBuild& build, int64_t& have,
                const std::function<void(int64_t, int64_t)>& progressed, const Cancellation* cancel, int64_t& received) {
  HttpGetOptions options;
  options.headers = headers;
  options.largeFile = true;
  options.from = have;
  session.get(
      url, options,
      [&](const HttpHead& head) {
        if (have > 0 && head.status == 416) throw StartOver{};
        if (!isSuccess(head.status)) throw NoPatch{};
        if (have > 0 && head.status == 206) {
          if (head.offset != have) throw StartOver{};
          return;
        }
        if (head.offset != 0) throw NoPatch{};
        if (have > 0) {
          build.restart();  // the whole patch came back instead of the rest: it replaces what was kept
          have = 0;
        }
      },
      [&](const char* data, size_t size) {
        // A patch as large as its file saves nothing; a larger one would cost more than the file.
        if (static_cast<int64_t>(size) >= file.size - build.kept()) throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch is no smaller");
        received += static_cast<int64_t>(size);
        build.add(data, size);
        progressed(static_cast<int64_t>(size), 0);
      },
      cancel);
}

}  // namespace

UpdateClient::UpdateClient(UpdateChannel channel, std::shared_ptr<const UpdateKeys> keys, std::shared_ptr<HttpSession> session,
                           std::shared_ptr<const UpdateCodeCheck> codeCheck)
    : channel_(std::move(channel)), keys_(std::move(keys)), session_(std::move(session)), codeCheck_(std::move(codeCheck)) {}

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatest(const Cancellation* cancel) const {
  std::exception_ptr first;
  for (const std::string& source : channel_.sources()) {
    try {
      return fetchLatestFrom(channel_.from(source), cancel);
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

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatestFrom(const UpdateChannel& at,
                                                                     const Cancellation* cancel) const {
  const std::string url = at.latestURL();
  std::string buffer;
  std::vector<std::string> headers{"Cache-Control: no-cache"};
  headers.insert(headers.end(), feedHeaders_.latest.begin(), feedHeaders_.latest.end());
  session_->get(
      url, headers,
      [&](long status) {
        if (status == 404) throw UpdateError(UpdateErrorCode::noRelease, url);
        if (!isSuccess(status)) throw UpdateError(UpdateErrorCode::checkFailed, "HTTP " + std::to_string(status));
      },
      [&](const char* data, size_t size) {
        // Whatever the server announces or sends, the buffer never grows past the limit.
        if (size > static_cast<size_t>(maxManifestBytes) - buffer.size()) throw UpdateError(UpdateErrorCode::manifestTooLarge);
        buffer.append(data, size);
      },
      cancel);

  UpdateManifest manifest = UpdateEnvelope::open(buffer, *keys_);
  if (manifest.product != channel_.product) {
    throw UpdateError(UpdateErrorCode::manifestProduct, manifest.product + " is not " + channel_.product);
  }
  // Another channel's release served at this channel's address (a mirror's mix-up or its choice)
  // would be offered ahead of its time, and its stamp would then refuse this channel's own.
  if (manifest.channelName() != channel_.releaseChannel) {
    throw UpdateError(UpdateErrorCode::releaseChannel, manifest.channelName() + " is not " + channel_.releaseChannel);
  }
  if (manifest.awaitsFileList()) manifest.attachFileList(fetchFileList(at, *manifest.fileList, cancel));
  return {std::move(manifest), std::move(buffer)};
}

std::string UpdateClient::fetchFileList(const UpdateChannel& at, const UpdateFileList& list,
                                        const Cancellation* cancel) const {
  const std::string url = at.fileURL(list.sha256);
  std::string bytes;
  HttpGetOptions options;
  options.largeFile = true;
  options.headers = feedHeaders_.files;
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
  if (manifest.parsedVersion() <= current) return std::nullopt;
  const auto& skipped = state.skipVersions;
  if (std::find(skipped.begin(), skipped.end(), manifest.version) != skipped.end()) return std::nullopt;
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
  auto [manifest, envelope] = fetchLatest(cancel);
  UpdateState state = UpdateState::load(paths().stateFile());
  const std::string folder = channel_.folder();
  const int64_t now = timing.now != 0 ? timing.now : platform::nowMillis();
  const auto seen = state.highestIssued.find(folder);
  const int64_t kept = seen == state.highestIssued.end() ? 0 : seen->second;
  const int64_t highestSeen = believable(kept, now);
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
  const auto& skipped = state.skipVersions;
  if (!result && heldBack && manifest.parsedVersion() > current &&
      std::find(skipped.begin(), skipped.end(), manifest.version) == skipped.end()) {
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
  // Loaded again just before the save, so that only these members change; a save that fails only
  // means the next check judges against the older stamp, or draws again.
  try {
    const UpdatePaths layout = paths();
    makeWorkFolder(layout);
    UpdateState state = UpdateState::load(layout.stateFile());
    bool changed = false;
    int64_t& highest = state.highestIssued[folder];
    if (issued > believable(highest, now)) {
      highest = issued;
      changed = true;
    }
    if (highest == 0) state.highestIssued.erase(folder);
    if (state.rolloutFraction < 0 && fraction >= 0) {
      state.rolloutFraction = fraction;
      changed = true;
    }
    if (changed) state.save(layout.stateFile());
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

  clearEarlierRun(layout, manifest);
  const std::set<std::string> verified = stagedThatCheck(layout.staged(manifest.version), manifest);
  StagingPlan plan = reuseOrPlan(layout, manifest, verified);
  countWhatIsLeft(layout.partialFolder(manifest.version), manifest, plan);
  downloadAll(layout, manifest, plan, progress, cancel);
  return finishStaged(layout, offer, plan);
}

void UpdateClient::clearEarlierRun(const UpdatePaths& layout, const UpdateManifest& manifest) {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path stagingRoot = staged.parent_path();
  const fs::path partial = layout.partialFolder(manifest.version);
  // An earlier run of this version, ended early, left what it verified in the staged tree and
  // what it half fetched in the partial folder: both are kept once they check again, everything
  // else there goes. Other versions' folders are not this run's business.
  std::error_code ec;
  platform::disk::remove(layout.pendingFile(), ec);
  if (platform::disk::exists(platform::disk::symlink_status(stagingRoot, ec)) && !isFolder(stagingRoot)) platform::disk::remove(stagingRoot);
  platform::disk::create_directories(stagingRoot);
  std::set<std::string> listed;
  for (const UpdateFile& file : manifest.files) listed.insert(file.path);
  keepOnly(stagingRoot, staged.filename().string(), partial.filename().string(), listed);
  platform::disk::create_directories(partial);
  for (const auto& entry : platform::disk::directory_iterator(partial)) {
    if (!isPartialName(entry.path().filename().string(), manifest.files.size()) || regularSize(entry.path()) < 0) {
      platform::disk::remove_all(entry.path());
    }
  }
  platform::disk::create_directories(staged);
}

std::set<std::string> UpdateClient::stagedThatCheck(const fs::path& staged, const UpdateManifest& manifest) {
  std::vector<std::string> earlier;  // staged copies that may be reused, by manifest index
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const UpdateFile& file = manifest.files[i];
    if (regularSize(staged / file.path) == file.size) earlier.push_back(file.path);
  }
  std::set<std::string> verified;
  std::vector<UpdateFiles::HashOutcome> hashes = UpdateFiles::hashInOrder(staged, earlier, UpdateFiles::hashWorkers());
  for (size_t i = 0; i < earlier.size(); ++i) {
    if (!hashes[i].failure && !hashes[i].sha256.empty()) verified.insert(earlier[i] + "\n" + hashes[i].sha256);
  }
  return verified;
}

UpdateClient::StagingPlan UpdateClient::reuseOrPlan(const UpdatePaths& layout, const UpdateManifest& manifest,
                                                    const std::set<std::string>& verified) {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path partial = layout.partialFolder(manifest.version);
  // Downloads by their index in the manifest, which also names their partial file; a live copy
  // with other content is what a patch may start from.
  StagingPlan plan;
  plan.sources.resize(manifest.files.size());
  plan.hashed.assign(manifest.files.size(), 0);
  std::error_code ec;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const UpdateFile& file = manifest.files[i];
    const fs::path live = layout.live() / file.path;
    const fs::path copy = staged / file.path;
    if (verified.contains(file.path + "\n" + file.sha256)) {
      platform::disk::remove(partial / std::to_string(i), ec);
      plan.hashed[i] = 1;
      continue;
    }
    platform::disk::remove_all(copy, ec);
    const int64_t liveSize = regularSize(live);
    if (liveSize > 0 && file.size >= patchMinimumSize) plan.sources[i] = PatchSource{live, {}};
    if (liveSize != file.size) {
      plan.downloads.push_back(i);
      continue;
    }
    platform::disk::create_directories(copy.parent_path());
    std::string liveSha256 = UpdateFiles::copyData(live, copy);
    if (liveSha256 != file.sha256) {
      platform::disk::remove(copy, ec);
      plan.downloads.push_back(i);
      if (plan.sources[i]) plan.sources[i]->sha256 = std::move(liveSha256);
    } else {
      plan.hashed[i] = 1;
    }
  }
  return plan;
}

void UpdateClient::countWhatIsLeft(const fs::path& partial, const UpdateManifest& manifest, StagingPlan& plan) {
  // Only what is still to fetch counts: a partial file longer than its entry is of no use.
  plan.have.assign(manifest.files.size(), 0);
  plan.total = 0;
  for (size_t i : plan.downloads) {
    const UpdateFile& file = manifest.files[i];
    const fs::path part = partial / std::to_string(i);
    plan.have[i] = std::max<int64_t>(regularSize(part), 0);
    if (plan.have[i] > file.size) {
      platform::disk::remove(part);
      plan.have[i] = 0;
    }
    if (file.size < 0 || __builtin_add_overflow(plan.total, file.size - plan.have[i], &plan.total)) {
      throw std::overflow_error("release sizes exceed the 64-bit range at " + file.path);
    }
  }
}

void UpdateClient::downloadAll(const UpdatePaths& layout, const UpdateManifest& manifest, StagingPlan& plan,
                               const Progress& progress, const Cancellation* cancel) const {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path partial = layout.partialFolder(manifest.version);
  ByteCounter counter(plan.total);
  if (progress) progress(0, plan.total);
  Progressed progressed = [](int64_t, int64_t) {};
  if (progress) {
    progressed = [&](int64_t written, int64_t again) {
      auto [done, all] = counter.add(written, again);
      progress(done, all);
    };
  }

  runDownloadWindow(
      plan.downloads.size(), DownloadWindow{smallFileWindow, downloadWindow},
      [&](size_t next) {
        const size_t index = plan.downloads[next];
        return manifest.files[index].size >= largeBody || plan.sources[index].has_value();
      },
      [&](size_t next, const Cancellation* group) {
        const size_t index = plan.downloads[next];
        download(manifest.files[index], partial / std::to_string(index), plan.have[index], staged, plan.sources[index],
                 progressed, group);
        plan.hashed[index] = 1;  // its size and SHA-256 were checked on the bytes as they were written
      },
      cancel);
}

fs::path UpdateClient::finishStaged(const UpdatePaths& layout, const UpdateOffer& offer, const StagingPlan& plan) const {
  const UpdateManifest& manifest = offer.manifest;
  const fs::path staged = layout.staged(manifest.version);
  for (const UpdateFile& file : manifest.files) {
    platform::disk::permissions(staged / file.path, fs::perms(file.executable ? 0755 : 0644), fs::perm_options::replace);
  }
  // The installer expects the bundle alone beside it; partial files of entries reused from the
  // live bundle may still be there.
  platform::disk::remove_all(layout.partialFolder(manifest.version));
  // The tree's names, kinds and sizes are judged again; contents this run hashed as it wrote them,
  // in a folder no other account reaches, are not read back. The helper reads every byte again
  // before the swap, which is the check that decides.
  std::set<std::string> hashed;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (plan.hashed[i]) hashed.insert(manifest.files[i].path);
  }
  checkStaged(staged, manifest, hashed);
  codeCheck_->verify(staged);
  if (manifest.fileList) {
    // The installer reads the list beside pending.json. Written as this build writes lists; a
    // list another writer formatted is fetched again, since only its exact bytes check.
    std::string list = UpdateManifest::fileListBytes(manifest.files);
    if (base::sha256Hex(list) != manifest.fileList->sha256) {
      std::exception_ptr first;
      for (const std::string& source : channel_.sources()) {
        try {
          list = fetchFileList(channel_.from(source), *manifest.fileList, nullptr);
          first = nullptr;
          break;
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
      if (first) std::rethrow_exception(first);
    }
    platform::writeFileAtomically(layout.pendingFileList(), list);
  }
  // pending.json is flushed as it is written; the bundle it names must be on the disk first, or a
  // power cut leaves it naming files that are gone. One flush of the file system covers them all.
  if (int err = platform::syncFileSystem(staged)) base::throwErrno(err, "cannot flush", staged);
  platform::writeFileAtomically(layout.pendingFile(), offer.envelope);
  return staged;
}

void UpdateClient::download(const UpdateFile& file, const fs::path& temporary, int64_t have, const fs::path& into,
                            const std::optional<PatchSource>& source, const Progressed& progressed,
                            const Cancellation* cancel) const {
  const std::vector<std::string> sources = channel_.sources();
  for (size_t i = 0;; ++i) {
    const bool last = i + 1 == sources.size();
    try {
      downloadFrom(channel_.from(sources[i]), file, temporary, have, into, source, progressed, cancel);
      return;
    } catch (const TransportError& error) {
      if (error.cancelled() || last) throw;
    } catch (const UpdateError& error) {
      if (last || !(error.is(UpdateErrorCode::downloadFailed) || error.is(UpdateErrorCode::sizeMismatch) ||
                    error.is(UpdateErrorCode::hashMismatch)))
        throw;
    }
    // The next source goes on after what arrived; its bytes are judged by the whole file's hash,
    // and a mismatch there fetches the file once more from its start.
    have = std::clamp<int64_t>(regularSize(temporary), 0, file.size);
  }
}

void UpdateClient::downloadFrom(const UpdateChannel& at, const UpdateFile& file, const fs::path& temporary, int64_t have,
                                const fs::path& into, const std::optional<PatchSource>& source,
                                const Progressed& progressed, const Cancellation* cancel) const {
  const fs::path destination = into / file.path;
  platform::disk::create_directories(destination.parent_path());

  // A whole file an earlier run began is continued rather than patched. A patch's result has a
  // name of its own, so that a run killed mid-patch leaves nothing a resume would take for a
  // download (the next run clears it, and decodes again the patch bytes it kept).
  if (have == 0 && source) {
    const fs::path patched = temporary.string() + ".patched";
    if (patch(at, file, *source, temporary, patched, progressed, cancel)) {
      platform::disk::remove(destination);
      platform::disk::rename(patched, destination);
      return;
    }
  }

  // Bytes an earlier run fetched are trusted only as far as the whole file's hash: when it differs
  // the file is fetched once more from the start, and a second mismatch is the server's fault.
  for (;;) {
    bool continued = have > 0;
    int64_t fetched = 0;
    try {
      fetch(at, file, temporary, have, progressed, cancel, continued, fetched);
      break;
    } catch (const UpdateError& error) {
      if (!error.is(UpdateErrorCode::sizeMismatch) && !error.is(UpdateErrorCode::hashMismatch)) throw;
      std::error_code ignored;
      platform::disk::remove(temporary, ignored);
      if (!continued) throw;
      progressed(0, have + fetched);  // the whole file again, less what this attempt still expected
      have = 0;
    }
  }
  platform::disk::remove(destination);
  platform::disk::rename(temporary, destination);
}

bool UpdateClient::patch(const UpdateChannel& at, const UpdateFile& file, const PatchSource& source, const fs::path& temporary,
                         const fs::path& output, const Progressed& progressed, const Cancellation* cancel) const {
  std::optional<PatchReference> reference = PatchReference::open(source.live, temporary.parent_path());
  if (!reference) return false;
  const std::string from = source.sha256.empty() ? reference->sha256() : source.sha256;
  // Named for the old content too: kept bytes are continued only from the same live copy.
  const fs::path kept = temporary.string() + std::string(patchInfix) + from;
  std::optional<PatchBuild> build;
  int64_t received = 0;  // patch bytes on the wire in the last attempt, counted as written for progress
  auto dropAll = [&] {
    build.reset();
    platform::removeQuietly(output);
    platform::removeQuietly(kept);
  };

  try {
    platform::disk::remove(output);
    build.emplace(*reference, output, file.size, kept);
    // Bytes an earlier run kept are trusted only as far as the result's hash: when it differs the
    // patch is fetched once more from its start, and a second mismatch costs the whole file.
    for (int64_t have = build->resume();;) {
      received = 0;
      try {
        fetchPatch(*session_, at.fileURL(patchName(file.sha256, from)), feedHeaders_.files, file, *build, have,
                   progressed, cancel, received);
        if (build->finish(file.path) != file.sha256) throw UpdateError(UpdateErrorCode::hashMismatch, file.path);
        break;
      } catch (const StartOver&) {
        build->restart();
        have = 0;
      } catch (const UpdateError& error) {
        if (have == 0 || !patchMayBeRetried(error)) throw;
        progressed(0, received);  // fetched for nothing: the file's share stays for the next attempt
        build->restart();
        have = 0;
      }
    }
  } catch (const NoPatch&) {
    dropAll();
    return false;
  } catch (const UpdateError& error) {
    // A patch that cannot give the signed bytes costs one whole download, never a loop: the
    // caller fetches the file, whose own checks are final.
    if (!patchMayBeRetried(error)) {
      build.reset();
      platform::removeQuietly(output);
      throw;
    }
    dropAll();
    progressed(0, received);
    return false;
  } catch (...) {
    // What arrived is kept for the next run to go on from; the result is decoded again from it.
    build.reset();
    platform::removeQuietly(output);
    throw;
  }
  build.reset();  // unmapped: the result is the file's
  platform::removeQuietly(kept);
  // The file's share of the total was its size; what it cost was the patch.
  progressed(0, received - file.size);
  return true;
}

void UpdateClient::fetch(const UpdateChannel& at, const UpdateFile& file, const fs::path& temporary, int64_t from, const Progressed& progressed,
                         const Cancellation* cancel, bool& continued, int64_t& fetched) const {
  platform::UniqueFd out;
  std::optional<base::Sha256> digest(std::in_place);
  int64_t written = 0;
  continued = from > 0;
  fetched = 0;
  std::string buffer;

  auto openFresh = [&] {
    std::error_code ignored;
    platform::disk::remove(temporary, ignored);
    platform::UniqueFd fd =
        platform::openNoFollow(temporary, platform::openWrite | platform::openCreate | platform::openExclusive, 0644);
    if (!fd.valid()) base::throwErrno(errno, "open", temporary);
    out = std::move(fd);
  };
  auto flush = [&] {
    if (buffer.empty()) return;
    digest->update(buffer);
    platform::writeAll(out.get(), buffer.data(), buffer.size(), temporary);
    written += static_cast<int64_t>(buffer.size());
    fetched += static_cast<int64_t>(buffer.size());
    progressed(static_cast<int64_t>(buffer.size()), 0);
    buffer.clear();
  };

  if (from > 0) {
    platform::UniqueFd in = platform::openNoFollow(temporary, platform::openRead);
    if (!in.valid()) base::throwErrno(errno, "open", temporary);
    std::string chunk(UpdateFiles::chunkSize, '\0');
    while (written < from) {
      std::ptrdiff_t got =
          platform::readOnce(in.get(), chunk.data(), static_cast<size_t>(std::min<int64_t>(from - written, chunk.size())));
      if (got < 0) base::throwErrno(errno, "read", temporary);
      if (got == 0) throw UpdateError(UpdateErrorCode::hashMismatch, file.path);  // shrunk under us: start over
      digest->update(chunk.data(), static_cast<size_t>(got));
      written += got;
    }
  }

  if (from < file.size || file.size == 0) {
    HttpGetOptions options;
    options.headers = feedHeaders_.files;
    options.largeFile = true;
    options.from = from;
    try {
      session_->get(
          at.fileURL(file.sha256), options,
          [&](const HttpHead& head) {
            if (from > 0 && head.status == 416) throw StartOver{};
            if (!isSuccess(head.status)) {
              throw UpdateError(UpdateErrorCode::downloadFailed, file.path + ": HTTP " + std::to_string(head.status));
            }
            if (from > 0 && head.status == 206 && head.offset != from) throw StartOver{};
            if (from == 0 && head.offset != 0) {
              throw UpdateError(UpdateErrorCode::downloadFailed, file.path + ": HTTP 206 without a usable Content-Range");
            }
            buffer.reserve(downloadBuffer);
            if (from > 0 && head.status == 206) {
              platform::UniqueFd fd = platform::openNoFollow(temporary, platform::openWrite | platform::openAppend);
              if (!fd.valid()) base::throwErrno(errno, "open", temporary);
              out = std::move(fd);
              return;
            }
            // The whole file came back instead of the rest: it replaces what we had.
            if (from > 0) progressed(0, from);
            continued = false;
            digest.emplace();
            written = 0;
            openFresh();
          },
          [&](const char* data, size_t size) {
            // Checked before anything is kept, so a body that decodes to more is stopped right here.
            if (static_cast<int64_t>(size) > file.size - written - static_cast<int64_t>(buffer.size())) {
              throw UpdateError(UpdateErrorCode::sizeMismatch, file.path);
            }
            while (size > 0) {
              size_t take = std::min(downloadBuffer - buffer.size(), size);
              buffer.append(data, take);
              data += take;
              size -= take;
              if (buffer.size() == downloadBuffer) flush();
            }
          },
          cancel);
    } catch (const StartOver&) {
      progressed(0, from);
      out.reset();
      fetch(at, file, temporary, 0, progressed, cancel, continued, fetched);
      return;
    } catch (const TransportError&) {
      // What arrived before the link failed is good for the next run to go on from.
      try {
        flush();
      } catch (...) {
      }
      throw;
    }
  }

  flush();
  if (out.get() >= 0 && out.close() != 0) base::throwErrno(errno, "close", temporary);
  base::Sha256::Digest sum = digest->finish();
  std::string_view bytes(reinterpret_cast<const char*>(sum.data()), sum.size());
  if (written != file.size || UpdateFiles::hex(bytes) != file.sha256) throw UpdateError(UpdateErrorCode::hashMismatch, file.path);
}

}  // namespace quorvelle
