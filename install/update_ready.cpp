#include "quorvelle/install/update_ready.h"

#include <optional>
#include <string>

#include "install/update_self_check.h"
#include "quorvelle/location/update_paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvelle::UpdateReady {

namespace fs = std::filesystem;

bool startedByUpdate() {
  std::optional<std::string> value = platform::environmentValue(variable);
  return value && !value->empty();
}

bool signal(const Environment& environment, bool clear, const std::optional<fs::path>& bundle) {
  auto found = environment.find(variable);
  if (found == environment.end() || found->second.empty()) return false;
  const std::string& value = found->second;
  // Removed before judging the path, so that nothing this process starts later inherits it.
  if (clear) platform::unsetEnvironment(variable);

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

bool signal() { return signal(processEnvironment(), true); }

}  // namespace quorvelle::UpdateReady
