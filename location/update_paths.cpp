#include "quorvelle/location/update_paths.h"

#include <system_error>

#include "platform/disk.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

constexpr const char* workRoot = ".quorvelle-update";
constexpr const char* previousPrefix = "prev-";
constexpr const char* readyPrefix = "ready-";

bool startsWith(const fs::path& name, const char* prefix) { return name.string().rfind(prefix, 0) == 0; }

}  // namespace

fs::path standardised(const fs::path& path) {
  fs::path absolute = path;
  if (absolute.is_relative()) {
    std::error_code error;
    fs::path here = platform::disk::current_path(error);
    // A vanished current folder leaves nothing to anchor on; the root keeps this total.
    absolute = (error ? fs::path("/") : here) / path;
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

UpdatePaths::UpdatePaths(const fs::path& app) : live_(standardised(app)) {}

fs::path UpdatePaths::parent() const { return live_.parent_path(); }

std::string UpdatePaths::bundleName() const { return live_.filename().string(); }

std::string UpdatePaths::name() const {
  // Deliberately not path::stem(): the extension starts at the last "." even at the front.
  std::string text = bundleName();
  size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(0, dot);
}

fs::path UpdatePaths::workFolder() const { return parent() / workRoot / name(); }

fs::path UpdatePaths::stateFile() const { return workFolder() / "state.json"; }
fs::path UpdatePaths::pendingFile() const { return workFolder() / "pending.json"; }
fs::path UpdatePaths::pendingFileList() const { return workFolder() / "pending-files.json"; }
fs::path UpdatePaths::logFile() const { return workFolder() / "update.log"; }
fs::path UpdatePaths::offFile() const { return workFolder() / "no_updates"; }
fs::path UpdatePaths::helperFolder() const { return workFolder() / "helper"; }

fs::path UpdatePaths::staged(const std::string& tag) const { return workFolder() / ("update-" + tag) / bundleName(); }

fs::path UpdatePaths::partialFolder(const std::string& tag) const {
  return workFolder() / ("update-" + tag) / ".partial";
}

fs::path UpdatePaths::journalFile() const { return workFolder() / "install.json"; }

fs::path UpdatePaths::previous(const std::string& tag) const { return workFolder() / (previousPrefix + tag) / bundleName(); }

fs::path UpdatePaths::failed(const std::string& version, const std::string& stamp) const {
  return workFolder() / ("failed-" + version + "-" + stamp) / bundleName();
}

fs::path UpdatePaths::readyFile(const std::string& tag) const { return workFolder() / (readyPrefix + tag); }

bool UpdatePaths::isPreviousFolder(const fs::path& folder) const {
  return folder.parent_path() == workFolder() && startsWith(folder.filename(), previousPrefix);
}

bool UpdatePaths::isReadyFile(const fs::path& file) {
  return startsWith(file.filename(), readyPrefix) && file.parent_path().parent_path().filename() == workRoot;
}

}  // namespace quorvelle
