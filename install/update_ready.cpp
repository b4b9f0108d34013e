#include "install/update_ready.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "location/update_paths.h"
#include "platform/files.h"

namespace quorvelle::UpdateReady {

namespace fs = std::filesystem;

bool startedByUpdate() {
  const char* value = ::getenv(variable);
  return value != nullptr && *value != '\0';
}

bool signal(const Environment& environment, bool clear) {
  auto found = environment.find(variable);
  if (found == environment.end() || found->second.empty()) return false;
  const std::string& value = found->second;
  // Removed before judging the path, so that nothing this process starts later inherits it.
  if (clear) ::unsetenv(variable);

  if (value.front() != '/') return false;
  fs::path file = standardised(fs::path(value));
  fs::path folder = file.parent_path();
  fs::path workRoot = folder.parent_path();
  if (file.filename().string().rfind("ready-", 0) != 0) return false;
  if (workRoot.filename() != ".quorvelle-update") return false;
  if (!platform::itemExists(folder)) return false;
  try {
    // A new file renamed over the ready path: whatever was there (a link, a FIFO) is replaced, never
    // opened, so nothing is written through a link and nothing waits for a reader.
    platform::writeFileAtomically(file, std::to_string(::getpid()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool signal() { return signal(processEnvironment(), true); }

}  // namespace quorvelle::UpdateReady
