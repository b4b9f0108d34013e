#include "install/update_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/crash_point.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point deadlineAfter(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  if (seconds > 1e9) seconds = 1e9;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Moves `from` to `to` unless anything exists at `to`; 0 or the errno. rename(2) alone would
// silently replace an empty folder at the destination.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse replacing by itself. Look first, then rename: between the two
  // another process could create the destination, a race the installer accepts because nothing
  // else writes into the work folder while it runs.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  return std::to_string(static_cast<long long>(std::clamp(std::trunc(seconds), -9.0e18, 9.0e18)));
}

}  // namespace

UpdateInstaller::UpdateInstaller(std::shared_ptr<UpdateAppRunner> runner, std::shared_ptr<const UpdateKeys> keys,
                                 std::shared_ptr<const UpdateCodeCheck> codeCheck, Log log)
    : runner_(std::move(runner)), keys_(std::move(keys)), codeCheck_(std::move(codeCheck)), log_(std::move(log)) {}

std::string UpdateInstaller::stamp(Clock::time_point date) { return platform::formatLocal(date, "%Y%m%d-%H%M%S"); }

void UpdateInstaller::checkStaged(const fs::path& staged, const UpdateManifest& manifest) {
  // The staged bundle must be a real folder: a link would be checked where it points and then
  // moved into the live path as a link, leaving the live bundle outside the work folder.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(staged, ec))) throw UpdateError("staged_missing", staged.string());

  std::map<std::string, const UpdateFile*> expected;
  for (const UpdateFile& file : manifest.files) expected[platform::lowercase(file.path)] = &file;

  // Names, kinds and sizes are judged in listing order without reading anything; only the files
  // before the first refusal among them are hashed, several at a time, and a hashing problem wins
  // over that refusal when it comes earlier in the listing.
  std::optional<UpdateError> refusal;
  std::vector<std::string> toHash;
  std::vector<const UpdateFile*> wanted;
  for (const UpdateFiles::Item& item : UpdateFiles::list(staged)) {
    if (item.kind == UpdateFiles::Kind::directory) continue;
    if (item.kind != UpdateFiles::Kind::file) {
      refusal.emplace("staged_extra", item.path);
      break;
    }
    auto found = expected.find(platform::lowercase(item.path));
    if (found == expected.end()) {
      refusal.emplace("staged_extra", item.path);
      break;
    }
    const UpdateFile& file = *found->second;
    expected.erase(found);
    // Sizes first, so a file of the wrong size is never read.
    if (file.size != item.size) {
      refusal.emplace("hash_mismatch", item.path);
      break;
    }
    toHash.push_back(item.path);
    wanted.push_back(&file);
  }
  const std::vector<UpdateFiles::HashOutcome> hashed = UpdateFiles::hashInOrder(
      staged, toHash, UpdateFiles::hashWorkers(),
      [&](size_t i, const std::string& sha256) { return sha256 != wanted[i]->sha256; });
  for (size_t i = 0; i < hashed.size(); ++i) {
    if (hashed[i].failure) std::rethrow_exception(hashed[i].failure);
    if (hashed[i].sha256 != wanted[i]->sha256) throw UpdateError("hash_mismatch", toHash[i]);
  }
  if (refusal) throw *refusal;
  if (!expected.empty()) {
    std::vector<std::string> missing;
    for (const auto& [key, file] : expected) missing.push_back(file->path);
    std::sort(missing.begin(), missing.end());
    throw UpdateError("staged_missing", missing.front());
  }
}

bool UpdateInstaller::move(const fs::path& from, const fs::path& to, double timeout) {
  fs::path holder = to.parent_path();
  bool holderExisted = platform::itemExists(holder);
  std::error_code ignored;
  fs::create_directories(holder, ignored);
  Clock::time_point deadline = deadlineAfter(timeout);
  int err = 0;
  for (;;) {
    err = renameNoReplace(from, to);
    if (err == 0) {
      log_("moved " + from.string() + " to " + to.string());
      return true;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::filesystem::filesystem_error error("cannot move", from, to, std::error_code(err, std::generic_category()));
  log_("could not move " + from.string() + ": " + error.what());
  if (!holderExisted) removeIfEmpty(holder);
  return false;
}

void UpdateInstaller::prune(UpdateState& state, int keep, const UpdatePaths& paths) {
  const fs::path workFolder = paths.workFolder();
  while (!state.madePrevious.empty() && static_cast<int64_t>(state.madePrevious.size()) > keep) {
    std::string entry = state.madePrevious.front();
    state.madePrevious.erase(state.madePrevious.begin());
    if (!platform::itemExists(entry)) continue;
    // state.json is plain text beside the bundle; a damaged or edited entry must never make the
    // installer delete anything but one of its own prev- folders.
    fs::path folder(entry);
    if (folder.parent_path() != workFolder || folder.filename().string().rfind("prev-", 0) != 0) {
      log_("could not remove " + entry + ": not a prev- folder of " + workFolder.string());
      continue;
    }
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
      log_("could not remove " + entry + ": " + std::filesystem::filesystem_error("cannot remove", folder, error).what());
    } else {
      log_("removed " + entry);
    }
  }
}

void UpdateInstaller::save(const UpdateState& state, const UpdatePaths& paths) {
  try {
    state.save(paths.stateFile());
  } catch (const std::exception& error) {
    log_("could not write the state: " + platform::describe(error));
  }
}

void UpdateInstaller::startOld(const UpdatePaths& paths, const std::vector<std::string>& args) {
  if (!platform::itemExists(paths.live() / "Contents" / "MacOS")) {
    log_("no program to start again");
    return;
  }
  try {
    pid_t pid = runner_->start(paths.live(), args, std::nullopt);
    log_("started the old version again (PID " + std::to_string(pid) + ")");
  } catch (const std::exception& error) {
    log_("could not start the old version: " + platform::describe(error));
  }
}

void UpdateInstaller::removeIfEmpty(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error || entries != fs::directory_iterator()) return;
  fs::remove(folder, error);
}

std::string UpdateInstaller::apply(const ApplyRequest& request) {
  const UpdatePaths paths(request.live);
  UpdateState state = UpdateState::load(paths.stateFile());
  const std::string stampText = stamp();
  const fs::path staged = paths.staged(request.version);
  const fs::path live = paths.live();
  auto recordAndSave = [&](const std::string& result, const std::string& detail) {
    state.record(result, request.version, detail);
    save(state, paths);
  };
  // The app has exited and the old bundle is live (or back): record the failure, start it again.
  auto failAndStartOld = [&](const std::string& detail) {
    log_("failed: " + detail);
    recordAndSave("failed", detail);
    startOld(paths, request.args);
    return std::string("failed");
  };

  log_("apply " + request.version + " to " + live.string() + "; waiting for PID " + std::to_string(request.waitPid));

  if (request.waitPid > 0 && !runner_->waitExit(request.waitPid, request.exitTimeout)) {
    std::string detail = "the program (PID " + std::to_string(request.waitPid) + ") did not close";
    log_("failed: " + detail);
    recordAndSave("failed", detail);
    return "failed";
  }

  // Nothing is moved before the signed manifest names exactly the requested version; every
  // folder name below is built from that text.
  try {
    std::string envelope = platform::readFile(paths.pendingFile());
    UpdateManifest manifest = UpdateEnvelope::open(envelope, *keys_);
    if (manifest.version != request.version) {
      throw UpdateError("manifest_version", manifest.version + " is not " + request.version);
    }
    checkStaged(staged, manifest);
    codeCheck_->verify(staged);
  } catch (const std::exception& error) {
    return failAndStartOld("the downloaded release does not check: " + platform::describe(error));
  }

  platform::crashPoint("checked");
  const fs::path previous = paths.previous(stampText);
  if (!move(live, previous, request.moveTimeout)) {
    return failAndStartOld("the app bundle could not be moved (no permission, or in use)");
  }

  platform::crashPoint("live_moved_aside");
  if (!move(staged, live, request.moveTimeout)) {
    move(previous, live, request.moveTimeout);
    removeIfEmpty(previous.parent_path());
    return failAndStartOld("the new bundle could not take its place");
  }
  platform::crashPoint("staged_moved_in");
  removeIfEmpty(staged.parent_path());

  const fs::path readyFile = paths.readyFile(platform::randomUuid());
  platform::removeQuietly(readyFile);

  pid_t pid = 0;
  bool toStop = false;
  bool up = false;
  try {
    pid = runner_->start(live, request.args, readyFile);
  } catch (const std::exception& error) {
    log_("the new version did not start: " + platform::describe(error));
  }
  if (pid > 0) {
    toStop = true;
    platform::crashPoint("new_version_started");
    up = runner_->waitReady(pid, readyFile, request.readyTimeout);
  }

  if (up) {
    platform::crashPoint("new_version_up");
    log_(request.version + " is up (PID " + std::to_string(pid) + ")");
    state.record("ok", request.version, "");
    state.madePrevious.push_back(previous.parent_path().string());
    prune(state, request.keep, paths);
    save(state, paths);
    platform::crashPoint("state_saved");
    platform::removeQuietly(paths.pendingFile());
    platform::removeQuietly(readyFile);
    return "ok";
  }

  log_(request.version + " did not say it is up (it closed, or " + wholeSeconds(request.readyTimeout) +
       " s passed); going back");
  if (toStop) {
    runner_->kill(pid);
    runner_->waitExit(pid, 30);
  }
  platform::removeQuietly(readyFile);
  platform::crashPoint("new_version_stopped");

  const fs::path failed = paths.failed(request.version, stampText);
  bool back = false;
  if (move(live, failed, request.moveTimeout)) {
    platform::crashPoint("new_version_moved_out");
    back = move(previous, live, request.moveTimeout);
  }
  if (back) {
    platform::crashPoint("old_version_moved_back");
    removeIfEmpty(previous.parent_path());
    recordAndSave("rolled_back", "the new version did not start");
    startOld(paths, request.args);
    return "rolled_back";
  }
  log_("could not put the old bundle back: it is " + previous.string());
  recordAndSave("failed", "the new version did not start and the old one could not come back; it is in " +
                              previous.string());
  return "failed";
}

}  // namespace quorvelle
