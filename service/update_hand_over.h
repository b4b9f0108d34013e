// The hand-over to the helper tool: a private copy of the bundle's helper in the work folder,
// started detached with the apply command line, so that it can replace the bundle it came from.
//
// Stateless; any thread. runHelper blocks for the copy (the helper's size) and the start only,
// never for the helper itself, which outlives the app.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvelle/location/update_paths.h"
#include "quorvelle/platform/process_info.h"

namespace quorvelle {

class UpdateHandOver {
 public:
  // How the app starts the helper for a version (runHelper, or its own way); may throw.
  using Start = std::function<void(const std::string& version)>;

  // Starts the helper for `version` with `start`, and answers how that went as a value: null once
  // it started, else the error: what `start` threw, or UpdateError "no_helper" without a `start`.
  // Never throws.
  static std::exception_ptr start(const Start& start, const std::string& version);
  // Launch Services adds arguments with this prefix; the new version must not get them.
  static constexpr const char* excludedArgumentPrefix = "-psn_";

  // Copies the helper tool to the helper folder in the work folder and starts it detached with
  // the apply command line. `arguments` are the app's own, program path first. Without
  // `waitForThisProcess` the helper goes to work at once (it judges this process, which stays).
  // With `quiet`, the helper is asked for a quiet install (apply --quiet).
  // Throws UpdateError "no_helper" or "work_folder_unsafe", or the platform's file errors.
  static void runHelper(const UpdatePaths& paths, const std::string& version,
                        const std::vector<std::string>& arguments = platform::ownArguments(),
                        bool waitForThisProcess = true, bool quiet = false);
  // Throws UpdateError "no_helper" unless `copy` holds the same bytes as `helper`.
  static void checkHelperCopy(const std::filesystem::path& helper, const std::filesystem::path& copy);
};

}  // namespace quorvelle
