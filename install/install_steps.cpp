#include "install/install_steps.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// Retries `attempt` every half second until it succeeds or `timeout` has passed; 0 or its last
// errno. `stop` ends the retries early for errors that waiting cannot mend.
template <typename Attempt>
int retrying(double timeout, Attempt attempt, bool (*stop)(int) = nullptr) {
  const auto deadline = platform::deadlineAfter(timeout);
  for (;;) {
    int err = attempt();
    if (err == 0 || (stop && stop(err)) || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A taken place stays taken and another file system stays another: waiting mends neither.
bool notWorthARetry(int err) { return err == EEXIST || err == ENOTEMPTY || err == EXDEV; }

}  // namespace

std::string describeMoveError(int err, const fs::path& from, const fs::path& to) {
  return fs::filesystem_error("cannot move", from, to, std::error_code(err, std::generic_category())).what();
}

InstallSteps::InstallSteps(Log log) : canExchange(!platform::exchangeDisabled()), log_(std::move(log)) {}

bool InstallSteps::move(const fs::path& from, const fs::path& to, double timeout, int* error) {
  fs::path holder = to.parent_path();
  bool holderExisted = platform::itemExists(holder);
  int err = quietMove(from, to, timeout);
  if (error) *error = err;
  if (err == 0) {
    log_("moved " + from.string() + " to " + to.string());
    return true;
  }
  log_("could not move " + from.string() + ": " + describeMoveError(err, from, to));
  if (!holderExisted) removeIfEmpty(holder);
  return false;
}

int InstallSteps::quietMove(const fs::path& from, const fs::path& to, double timeout) {
  std::error_code ignored;
  // A holder made here (a prev- or failed- folder) must be on disk by name before anything moves
  // into it, or a power cut loses it and the bundle inside with it.
  if (platform::disk::create_directories(to.parent_path(), ignored)) platform::syncFolder(to.parent_path().parent_path());
  int err = retrying(timeout, [&] { return platform::renameNoReplace(from, to); }, notWorthARetry);
  if (err == 0) {
    // A rename is on disk only once both folders are.
    platform::syncFolder(to.parent_path());
    platform::syncFolder(from.parent_path());
  }
  return err;
}

int InstallSteps::exchange(const fs::path& a, const fs::path& b, double timeout) {
  if (!canExchange) return ENOTSUP;
  int err = retrying(timeout, [&] { return platform::exchangeItems(a, b); },
                     [](int e) { return platform::exchangeUnsupported(e) || notWorthARetry(e); });
  if (err == 0) {
    platform::syncFolder(a.parent_path());
    platform::syncFolder(b.parent_path());
  }
  return err;
}

void InstallSteps::prune(UpdateState& state, int keep, const UpdatePaths& paths) {
  const fs::path workFolder = paths.workFolder();
  while (!state.madePrevious.empty() && static_cast<int64_t>(state.madePrevious.size()) > keep) {
    std::string entry = state.madePrevious.front();
    state.madePrevious.erase(state.madePrevious.begin());
    if (!platform::itemExists(entry)) continue;
    // state.json is plain text beside the bundle; a damaged or edited entry must never make the
    // installer delete anything but one of its own prev- folders.
    fs::path folder(entry);
    if (!paths.isPreviousFolder(folder)) {
      log_("could not remove " + entry + ": not a prev- folder of " + workFolder.string());
      continue;
    }
    std::error_code error;
    platform::disk::remove_all(folder, error);
    if (error) {
      log_("could not remove " + entry + ": " + fs::filesystem_error("cannot remove", folder, error).what());
    } else {
      log_("removed " + entry);
    }
  }
}

void InstallSteps::save(UpdateState& state, const UpdatePaths& paths, const Change& change) {
  bool applied = false;
  try {
    state = UpdateState::update(paths.stateFile(), [&](UpdateState& now) {
      change(now);
      state = now;
      applied = true;
    });
  } catch (const std::exception& error) {
    // A change is made once: pruning deletes folders.
    if (!applied) change(state);
    log_("could not write the state: " + base::describe(error));
  }
}

void InstallSteps::removeIfEmpty(const fs::path& folder) {
  std::error_code error;
  platform::disk::directory_iterator entries(folder, error);
  if (error || entries != platform::disk::directory_iterator()) return;
  platform::disk::remove(folder, error);
}

void InstallSteps::endJournal(const UpdatePaths& paths) {
  if (platform::removeFile(paths.journalFile()) == 0) platform::syncFolder(paths.workFolder());
}

}  // namespace quorvelle
