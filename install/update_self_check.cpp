#include "install/update_self_check.h"

#include <exception>
#include <system_error>

#include "base/errors.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "base/log_text.h"
#include "platform/private_files.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_envelope.h"

namespace quorvelle::UpdateSelfCheck {

namespace fs = std::filesystem;

std::optional<fs::path> ownBundle() {
  fs::path program = platform::ownExecutable();
  fs::path macos = program.parent_path();
  if (program.empty() || macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
  return macos.parent_path().parent_path();
}

std::optional<std::string> run(const fs::path& workFolder, const std::optional<fs::path>& bundle, const UpdateKeys& keys) {
  // The release this version came from: were its keys wrong, it could open no later release either.
  // The ready file's folder is the work folder, and the helper keeps pending.json there until it
  // has heard the ready signal.
  const fs::path pending = workFolder / "pending.json";
  try {
    UpdateEnvelope::open(platform::readRegularFile(pending), keys);
  } catch (const std::exception& error) {
    return "keys check: the built-in keys do not open the release it came from (" + base::describe(error) + ")";
  }
  // The helper is what installs the next release; without it the app could only download one.
  if (!bundle) return std::string("helper check: the program is not inside an app bundle");
  const fs::path helper = *bundle / helperPath;
  std::error_code error;
  fs::file_status status = platform::disk::status(helper, error);
  const bool program = !error && platform::disk::is_regular_file(status) &&
                       (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
  if (!program) return "helper check: no helper program at " + helper.string();
  return std::nullopt;
}

fs::path noteFile(const fs::path& readyFile) { return readyFile.string() + ".refused"; }

void leaveNote(const fs::path& readyFile, const std::string& why) {
  try {
    platform::writeFileAtomically(noteFile(readyFile), why);
  } catch (const std::exception&) {
  }
}

std::optional<std::string> readNote(const fs::path& readyFile) {
  try {
    const fs::path note = noteFile(readyFile);
    if (!platform::itemExists(note)) return std::nullopt;
    std::string text = platform::readRegularFile(note);
    if (text.size() > maxNote) text.resize(maxNote);
    return base::escapeForLog(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvelle::UpdateSelfCheck
