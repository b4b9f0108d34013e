#include "service/replace_check.h"

#include "location/work_folder.h"
#include "platform/bundle_info.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

std::optional<std::string> UpdateReplaceCheck::cannotWrite(const UpdatePaths& paths) {
  if (paths.live().string().find(translocationMarker) != std::string::npos) {
    return "the app runs from where it was downloaded; move it to Applications first";
  }
  if (!platform::mayWrite(paths.parent()) || !platform::mayWrite(paths.live())) {
    return paths.parent().string();
  }
  fs::path work = paths.workFolder();
  // A folder someone else controls is refused as such ("work_folder_unsafe"), before any probe is
  // written into it; one that cannot be made at all is just not writable.
  try {
    makeWorkFolder(paths);
  } catch (const fs::filesystem_error&) {
    return work.string();
  }
  // A probe left behind (or planted) is removed first, so the new one is never written through
  // a link to some other file.
  if (!platform::canCreateFile(work / probeName)) return work.string();
  return std::nullopt;
}

std::function<int64_t()> UpdateReplaceCheck::copiesOf(const fs::path& app) {
  // The bundle's main program as the helper starts it.
  fs::path program = platform::bundleExecutable(app);
  return [program] { return platform::countProcessesRunning(program, platform::currentProcessId()); };
}

std::exception_ptr UpdateReplaceCheck::refusal(const UpdatePaths& paths, const std::function<int64_t()>& otherCopies) {
  try {
    if (auto reason = cannotWrite(paths)) return std::make_exception_ptr(UpdateError(UpdateErrorCode::noWrite, *reason));
    if (otherCopies && otherCopies() > 0) return std::make_exception_ptr(UpdateError(UpdateErrorCode::otherCopies));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace quorvelle
