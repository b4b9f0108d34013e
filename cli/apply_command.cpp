// The apply command: installs a staged release over the live bundle named on the command line and
// writes every step to update.log in the bundle's work folder.
#include "cli/apply_command.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "client/codesign_check.h"
#include "install/update_app_runner.h"
#include "install/update_args.h"
#include "install/update_installer.h"
#include "quorvelle/location/update_outcome.h"
#include "quorvelle/location/update_paths.h"
#include "location/work_folder.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "base/log_text.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

std::optional<int32_t> parsePid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Past the largest magnitude either sign allows; stop before the accumulator can overflow.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> parseSeconds(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  std::string owned(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(owned.c_str(), &end);
  if (errno != 0 || end != owned.c_str() + owned.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

// update.log. Each line is local time, a space, the line, a line feed; the line is escaped first,
// since it may carry outside text (a key id, an error detail) that must not start lines of its
// own. The file is opened and closed per line, so that each line is written before the next
// step; every failure loses the line silently.
class UpdateLog {
 public:
  explicit UpdateLog(fs::path file) : file_(std::move(file)) {}

  void append(const std::string& line) {
    std::string text = platform::formatLocal(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + " " +
                       base::escapeForLog(line) + "\n";
    platform::UniqueFd fd = open(platform::openWrite | platform::openAppend | platform::openCreate);
    if (!fd.valid()) return;
    try {
      platform::writeAll(fd.get(), text.data(), text.size(), file_);
    } catch (const std::exception&) {
    }
  }

  // Puts every line so far on the disk, and the file's name once per run: only the lines that say
  // how an install ended or why it went back are worth a disk write each.
  void flush() {
    platform::UniqueFd fd = open(platform::openWrite | platform::openAppend);
    if (!fd.valid() || platform::syncOpenFile(fd.get()) != 0) return;
    if (!named_) named_ = platform::syncFolder(file_.parent_path()) == 0;
  }

 private:
  // Never through a link, never blocking on a FIFO planted in its place.
  platform::UniqueFd open(unsigned how) const { return platform::openRegular(file_, how, 0600); }

  fs::path file_;
  bool named_ = false;  // the work folder's entry for the file is on the disk
};

// Test and operations aids, never written by the app: "--ready-timeout" and "--move-timeout"
// override the request's waits so that an end-to-end run need not take minutes.
void overrideSeconds(const Arguments& args, const std::string& flag, double& field) {
  std::optional<std::string> text = argument(args, flag);
  if (!text) return;
  std::optional<double> seconds = parseSeconds(*text);
  if (!seconds) throw UpdateError(UpdateErrorCode::missingArgument, flag);
  field = *seconds;
}

}  // namespace

int apply(const Arguments& args) {
  std::string live = need(args, "--live");
  fs::path bundle(live);
  UpdatePaths paths(bundle);
  // A bundle needs a name of its own: "", "/", ".app" or "..app" would put the work folder on a
  // folder shared with other bundles, or on the one that holds the bundle.
  const std::string name = paths.name();
  if (live.empty() || paths.live() == paths.live().root_path() || name.empty() || name == "." || name == "..") {
    throw UpdateError(UpdateErrorCode::missingArgument, "--live");
  }
  // Nothing, not even a log line, goes into a work folder that another account controls.
  makeWorkFolder(paths);
  auto logFile = std::make_shared<UpdateLog>(paths.logFile());
  auto log = [logFile](const std::string& line) { logFile->append(line); };

  std::optional<std::string> pidText = argument(args, "--pid");
  std::optional<int32_t> pid = pidText ? parsePid(*pidText) : std::nullopt;
  if (!pid) throw UpdateError(UpdateErrorCode::missingArgument, "--pid");
  std::string version = need(args, "--version");
  std::optional<std::string> argsText = argument(args, "--args");
  std::vector<std::string> appArgs = argsText ? decodeArgs(*argsText) : std::vector<std::string>{};

  ApplyRequest request(bundle, version, static_cast<pid_t>(*pid), appArgs);
  request.readyTimeout = 90;
  overrideSeconds(args, "--ready-timeout", request.readyTimeout);
  overrideSeconds(args, "--move-timeout", request.moveTimeout);
  request.quiet = present(args, "--quiet");

  UpdateInstaller installer(std::make_shared<WorkspaceRunner>(), UpdateKeys::builtIn(), platformCodeCheck(), log);
  installer.setLogFlush([logFile] { logFile->flush(); });
  const UpdateOutcome result = installer.apply(request);
  log("result: " + std::string(outcomeName(result)));
  logFile->flush();
  platform::crashPoint("result_logged");
  return result == UpdateOutcome::ok ? 0 : 1;
}

}  // namespace quorvelle::cli
