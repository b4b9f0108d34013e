#include "quorvelle/install/update_ready.h"

#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "install/ready_path.h"
#include "install/update_self_check.h"
#include "quorvelle/location/update_paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvelle::UpdateReady {

namespace fs = std::filesystem;

namespace {

struct ReadyPath {
  base::Mutex mutex;
  std::optional<std::string> value QUORVELLE_GUARDED_BY(mutex);
};

ReadyPath& kept() {
  // Never destroyed: a thread may still ask while the process exits.
  static ReadyPath* const path = [] {
    auto* made = new ReadyPath;
    base::MutexLock hold(made->mutex);
    made->value = platform::environmentValue(variable);
    if (made->value) platform::unsetEnvironment(variable);
    return made;
  }();
  return *path;
}

// Taken while the process starts, when no other thread can be reading the environment.
[[maybe_unused]] const bool takenAtStart = (kept(), true);

}  // namespace

std::optional<std::string> readyPath() {
  ReadyPath& path = kept();
  base::MutexLock hold(path.mutex);
  return path.value;
}

void setReadyPath(std::optional<std::string> value) {
  ReadyPath& path = kept();
  base::MutexLock hold(path.mutex);
  path.value = std::move(value);
}

bool startedByUpdate() {
  std::optional<std::string> value = readyPath();
  return value && !value->empty();
}

bool signal(const Environment& environment, bool clear, const std::optional<fs::path>& bundle) {
  auto found = environment.find(variable);
  if (found == environment.end() || found->second.empty()) return false;
  const std::string& value = found->second;
  // Cleared before the path is judged: a refused path is not tried again either.
  if (clear) setReadyPath(std::nullopt);

  if (value.front() != '/') return false;
  fs::path file = standardised(fs::path(value));
  if (!UpdatePaths::isReadyFile(file)) return false;
  if (!platform::itemExists(file.parent_path())) return false;
  // Kept only once it has shown that it can take the next update; the helper reads the note.
  if (auto failed = UpdateSelfCheck::run(file.parent_path(), bundle, *UpdateKeys::builtIn())) {
    UpdateSelfCheck::leaveNote(file, *failed);
    return false;
  }
  try {
    // A new file renamed over the ready path: whatever was there (a link, a FIFO) is replaced, never
    // opened, so nothing is written through a link and nothing waits for a reader.
    platform::writeFileAtomically(file, std::to_string(platform::currentProcessId()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool signal(const Environment& environment, bool clear) {
  return signal(environment, clear, UpdateSelfCheck::ownBundle());
}

bool signal() {
  Environment environment;
  if (std::optional<std::string> path = readyPath()) environment.emplace(variable, std::move(*path));
  return signal(environment, true);
}

}  // namespace quorvelle::UpdateReady
