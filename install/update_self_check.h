// A new version's proof, before it says it is up, that it can take its next update: the keys
// built into it open the release it was installed from, and its bundle holds the helper tool.
// A version that fails either check never signals; it leaves a note beside the ready file, and
// the helper names the failed check when it goes back. Needs no network. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quorvelle/release/update_keys.h"

namespace quorvelle::UpdateSelfCheck {

// Where the helper sits inside a bundle.
inline constexpr const char* helperPath = "Contents/Helpers/QuorvelleUpdater";
// Longest note the helper reads; the rest is cut off.
inline constexpr size_t maxNote = 1024;

// The bundle of the program this process runs (X.app/Contents/MacOS/program gives X.app);
// nothing when the program is not inside a bundle.
std::optional<std::filesystem::path> ownBundle();

// Nothing when both checks pass: pending.json in `workFolder` opens with `keys`, and `bundle`
// holds its helper as a program. Else the failed check, as "keys check: ..." or "helper check:
// ...". Never throws.
std::optional<std::string> run(const std::filesystem::path& workFolder, const std::optional<std::filesystem::path>& bundle,
                               const UpdateKeys& keys);

// The note beside `readyFile`: its name with ".refused" after it.
std::filesystem::path noteFile(const std::filesystem::path& readyFile);
// Writes `why` as the note for `readyFile`, ignoring failure.
void leaveNote(const std::filesystem::path& readyFile, const std::string& why);
// The note for `readyFile`, cut to maxNote bytes and escaped for a log line; nothing when there
// is none. Never throws.
std::optional<std::string> readNote(const std::filesystem::path& readyFile);

}  // namespace quorvelle::UpdateSelfCheck
