#include "client/update_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "install/update_installer.h"
#include "location/work_folder.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

UpdateClient::UpdateClient(UpdateChannel channel, std::shared_ptr<const UpdateKeys> keys, std::shared_ptr<HttpSession> session,
                           std::shared_ptr<const UpdateCodeCheck> codeCheck)
    : channel_(std::move(channel)), keys_(std::move(keys)), session_(std::move(session)), codeCheck_(std::move(codeCheck)) {}

std::pair<UpdateManifest, std::string> UpdateClient::fetchLatest(const Cancellation* cancel) const {
  const std::string url = channel_.latestURL();
  std::string buffer;
  session_->get(
      url, {"Cache-Control: no-cache"},
      [&](long status) {
        if (status == 404) throw UpdateError("no_release", url);
        if (!isSuccess(status)) throw UpdateError("check_failed", "HTTP " + std::to_string(status));
      },
      [&](const char* data, size_t size) {
        // Whatever the server announces or sends, the buffer never grows past the limit.
        if (size > static_cast<size_t>(maxManifestBytes) - buffer.size()) throw UpdateError("manifest_too_large");
        buffer.append(data, size);
      },
      cancel);

  UpdateManifest manifest = UpdateEnvelope::open(buffer, *keys_);
  if (manifest.product != channel_.product) {
    throw UpdateError("manifest_product", manifest.product + " is not " + channel_.product);
  }
  return {std::move(manifest), std::move(buffer)};
}

std::optional<UpdateOffer> UpdateClient::offer(const UpdateManifest& manifest, const std::string& envelope,
                                               const UpdateVersion& current, const UpdateState& state) {
  if (manifest.parsedVersion() <= current) return std::nullopt;
  const auto& skipped = state.skipVersions;
  if (std::find(skipped.begin(), skipped.end(), manifest.version) != skipped.end()) return std::nullopt;
  return UpdateOffer{manifest, envelope, manifest.isMandatory(current)};
}

std::optional<UpdateOffer> UpdateClient::check(const UpdateVersion& current, const Cancellation* cancel) const {
  auto [manifest, envelope] = fetchLatest(cancel);
  UpdateState state = UpdateState::load(paths().stateFile());
  judgeFreshness(manifest.issued, state.highestIssued, platform::nowMillis());
  if (manifest.issued > state.highestIssued) rememberIssued(manifest.issued);
  return offer(manifest, envelope, current, state);
}

void UpdateClient::judgeFreshness(int64_t issued, int64_t highestSeen, int64_t now) const {
  // A mirror or cache that serves an older signed latest.json again must not hold users back
  // unseen: the signature is valid, only the stamp shows it.
  if (issued < highestSeen) {
    throw UpdateError("release_replayed", "issued " + platform::formatUtcMillis(issued) + ", before " +
                                              platform::formatUtcMillis(highestSeen) + " seen already");
  }
  const int64_t limit = maxReleaseAge_.count();
  int64_t age = 0;
  if (limit > 0 && (__builtin_sub_overflow(now, issued, &age) || age > limit)) {
    throw UpdateError("release_expired", "issued " + platform::formatUtcMillis(issued) + ", " +
                                             std::to_string(age / 3600000) + " hours ago; at most " +
                                             std::to_string(limit / 3600000) + " hours are accepted");
  }
}

void UpdateClient::rememberIssued(int64_t issued) const {
  // Loaded again just before the save, so that only this member changes; a save that fails only
  // means the next check judges against the older stamp.
  try {
    const UpdatePaths layout = paths();
    makeWorkFolder(layout);
    UpdateState state = UpdateState::load(layout.stateFile());
    if (issued <= state.highestIssued) return;
    state.highestIssued = issued;
    state.save(layout.stateFile());
  } catch (const std::exception&) {
  }
}

fs::path UpdateClient::stage(const UpdateOffer& offer, const Progress& progress, const Cancellation* cancel) const {
  const UpdatePaths layout = paths();
  const UpdateManifest& manifest = offer.manifest;
  const fs::path staged = layout.staged(manifest.version);
  const fs::path stagingRoot = staged.parent_path();
  const fs::path partial = layout.partialFolder(manifest.version);

  // A work folder another account can reach could swap the bundle after it was checked; and a
  // second run, or a helper installing, must never see this run's half-built folders.
  makeWorkFolder(layout);
  std::optional<platform::FolderLock> running = platform::FolderLock::tryLock(layout.workFolder());
  if (!running) throw UpdateError("update_running", layout.workFolder().string());

  // Never reuse anything of an earlier run, even of the same version.
  std::error_code ec;
  fs::file_status rootStatus = fs::symlink_status(stagingRoot, ec);
  if (fs::exists(rootStatus)) fs::remove_all(stagingRoot);
  fs::create_directories(staged);
  fs::create_directory(partial);
  // Half-written downloads of a failed run are of no use to the next one, which starts afresh.
  struct RemovePartial {
    const fs::path& folder;
    ~RemovePartial() { platform::removeQuietly(folder); }
  } removePartial{partial};
  fs::remove(layout.pendingFile(), ec);

  // Downloads by their index in the manifest, which also names their temporary file.
  std::vector<size_t> downloads;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const UpdateFile& file = manifest.files[i];
    const fs::path live = layout.live() / file.path;
    const fs::path copy = staged / file.path;
    fs::file_status status = fs::symlink_status(live, ec);
    if (ec || !fs::is_regular_file(status)) {
      downloads.push_back(i);
      continue;
    }
    auto size = fs::file_size(live, ec);
    int64_t liveSize = ec ? -1 : static_cast<int64_t>(size);
    if (liveSize != file.size) {
      downloads.push_back(i);
      continue;
    }
    fs::create_directories(copy.parent_path());
    if (UpdateFiles::copyData(live, copy) != file.sha256) {
      fs::remove(copy, ec);
      downloads.push_back(i);
    }
  }

  int64_t total = 0;
  for (size_t i : downloads) {
    const UpdateFile& file = manifest.files[i];
    if (file.size < 0 || __builtin_add_overflow(total, file.size, &total)) {
      throw std::overflow_error("release sizes exceed the 64-bit range at " + file.path);
    }
  }
  ByteCounter counter;
  if (progress) progress(0, total);
  std::function<void(int64_t)> progressed = [](int64_t) {};
  if (progress) {
    progressed = [&](int64_t n) {
      int64_t done = counter.add(n);
      progress(done, total);
    };
  }

  // A window of downloads: each worker takes the next entry in list order when its previous one
  // succeeded; the first failure stops the group, whose running downloads are cancelled.
  {
    Cancellation group(cancel);
    std::mutex lock;
    size_t next = 0;              // guarded by lock
    std::exception_ptr failure;   // guarded by lock
    auto worker = [&] {
      for (;;) {
        size_t index;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (failure || next == downloads.size()) return;
          index = downloads[next++];
        }
        try {
          download(manifest.files[index], partial / std::to_string(index), staged, progressed, &group);
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failure) failure = std::current_exception();
          group.cancel();
          return;
        }
      }
    };
    std::vector<std::jthread> workers;
    try {
      for (size_t i = 0; i < std::min(downloadWindow, downloads.size()); ++i) workers.emplace_back(worker);
    } catch (...) {
      group.cancel();
      throw;  // the workers already started are joined on the way out
    }
    workers.clear();  // joins
    if (failure) std::rethrow_exception(failure);
  }

  for (const UpdateFile& file : manifest.files) {
    fs::permissions(staged / file.path, fs::perms(file.executable ? 0755 : 0644), fs::perm_options::replace);
  }
  // The installer expects the bundle alone beside it.
  fs::remove(partial);
  UpdateInstaller::checkStaged(staged, manifest);
  codeCheck_->verify(staged);
  platform::writeFileAtomically(layout.pendingFile(), offer.envelope);
  return staged;
}

void UpdateClient::download(const UpdateFile& file, const fs::path& temporary, const fs::path& into,
                            const std::function<void(int64_t)>& progressed, const Cancellation* cancel) const {
  const fs::path destination = into / file.path;
  fs::create_directories(destination.parent_path());

  platform::UniqueFd out;
  platform::Sha256 digest;
  int64_t written = 0;
  std::string buffer;

  auto flush = [&] {
    if (buffer.empty()) return;
    if (written + static_cast<int64_t>(buffer.size()) > file.size) throw UpdateError("size_mismatch", file.path);
    digest.update(buffer);
    platform::writeAll(out.get(), buffer.data(), buffer.size(), temporary);
    written += static_cast<int64_t>(buffer.size());
    progressed(static_cast<int64_t>(buffer.size()));
    buffer.clear();
  };

  session_->get(
      channel_.fileURL(file.sha256), {},
      [&](long status) {
        if (!isSuccess(status)) throw UpdateError("download_failed", file.path + ": HTTP " + std::to_string(status));
        std::error_code ignored;
        fs::remove(temporary, ignored);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) platform::throwErrno(errno, "open", temporary);
        out.reset(fd);
        buffer.reserve(downloadBuffer);
      },
      [&](const char* data, size_t size) {
        while (size > 0) {
          size_t room = downloadBuffer - buffer.size();
          size_t take = std::min(room, size);
          buffer.append(data, take);
          data += take;
          size -= take;
          if (buffer.size() == downloadBuffer) flush();
        }
      },
      cancel);

  flush();
  if (out.close() != 0) platform::throwErrno(errno, "close", temporary);
  platform::Sha256::Digest sum = digest.finish();
  std::string_view bytes(reinterpret_cast<const char*>(sum.data()), sum.size());
  if (written != file.size || UpdateFiles::hex(bytes) != file.sha256) throw UpdateError("hash_mismatch", file.path);

  fs::remove(destination);
  fs::rename(temporary, destination);
}

}  // namespace quorvelle
