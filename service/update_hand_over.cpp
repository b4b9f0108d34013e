#include "service/update_hand_over.h"

#include <system_error>
#include <thread>

#include "install/update_args.h"
#include "quorvelle/install/update_ready.h"
#include "install/update_self_check.h"
#include "location/work_folder.h"
#include "platform/disk.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// The app's arguments as the new version gets them: without the program path and the ones
// Launch Services added.
std::vector<std::string> passedOn(const std::vector<std::string>& arguments) {
  std::vector<std::string> passed;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].rfind(UpdateHandOver::excludedArgumentPrefix, 0) != 0) passed.push_back(arguments[i]);
  }
  return passed;
}

}  // namespace

std::exception_ptr UpdateHandOver::start(const Start& start, const std::string& version) {
  if (!start) return std::make_exception_ptr(UpdateError(UpdateErrorCode::noHelper, "the app gives no way to start the helper"));
  try {
    start(version);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void UpdateHandOver::runHelper(const UpdatePaths& paths, const std::string& version,
                               const std::vector<std::string>& arguments, bool waitForThisProcess, bool quiet) {
  fs::path helper = paths.live() / UpdateSelfCheck::helperPath;
  std::error_code ignored;
  if (!platform::disk::is_regular_file(helper, ignored) || !platform::mayExecute(helper)) {
    throw UpdateError(UpdateErrorCode::noHelper, helper.string());
  }

  // The copy runs with the app's rights, so it is made where only this user can write and is
  // started only once it holds the bundle's own bytes.
  makeWorkFolder(paths);
  fs::path folder = paths.helperFolder();
  platform::removeQuietly(folder);
  platform::disk::create_directory(folder);
  fs::path copy = folder / helper.filename();
  UpdateFiles::copyData(helper, copy);
  platform::disk::permissions(copy, platform::disk::status(helper).permissions());
  checkHelperCopy(helper, copy);

  platform::SpawnOptions options = platform::SpawnOptions::detached();
  options.executable = copy;
  options.arguments = {"apply", "--live", paths.live().string(), "--version", version,
                       "--pid", std::to_string(waitForThisProcess ? platform::currentProcessId() : 0),
                       "--args", encodeArgs(passedOn(arguments))};
  if (quiet) options.arguments.push_back("--quiet");
  options.environment = platform::environmentWithout(UpdateReady::variable);
  options.workingDirectory = folder;

  pid_t pid = -1;
  try {
    pid = platform::spawnProcess(options);
  } catch (const std::exception& error) {
    throw UpdateError(UpdateErrorCode::noHelper, "did not start: " + std::string(error.what()));
  }
  // The helper outlives the app; should the app live on, it must not leave a zombie behind.
  try {
    std::thread([pid] { platform::waitForChild(pid); }).detach();
  } catch (...) {
    platform::reapIfChild(pid);
  }
}

void UpdateHandOver::checkHelperCopy(const fs::path& helper, const fs::path& copy) {
  if (UpdateFiles::hash(copy) != UpdateFiles::hash(helper)) {
    throw UpdateError(UpdateErrorCode::noHelper, copy.string() + " differs from " + helper.string());
  }
}

}  // namespace quorvelle
