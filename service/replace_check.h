// Whether the live bundle may be replaced now: from where it runs, with this user's rights, and
// with no other copy of the app running it.
//
// Stateless; any thread. Both ask the system (the file system, the process list) when called.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quorvelle/location/update_paths.h"

namespace quorvelle {

class UpdateReplaceCheck {
 public:
  static constexpr const char* translocationMarker = "/AppTranslocation/";
  static constexpr const char* probeName = ".probe";

  // Nothing when the live bundle can be replaced, else why not (the detail of "no_write"). Makes
  // the work folder; throws UpdateError "work_folder_unsafe" when another account controls it.
  static std::optional<std::string> cannotWrite(const UpdatePaths& paths);
  // A counter of the processes other than this one that run the bundle at `app`'s program
  // (Contents/MacOS/ + CFBundleExecutable, else the bundle's name), as the system lists them when
  // called. The counter may throw when the process list cannot be read.
  static std::function<int64_t()> copiesOf(const std::filesystem::path& app);
  // Why the live bundle must not be replaced now, as the error a hand-over ends with: UpdateError
  // "no_write" or "other_copies", or whatever the probe or `otherCopies` threw. Null when it may.
  // Never throws.
  static std::exception_ptr refusal(const UpdatePaths& paths, const std::function<int64_t()>& otherCopies);
};

}  // namespace quorvelle
