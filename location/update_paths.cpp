#include "location/update_paths.h"

#include <system_error>

namespace quorvelle {

namespace fs = std::filesystem;

fs::path standardised(const fs::path& path) {
  fs::path absolute = path;
  if (absolute.is_relative()) {
    std::error_code error;
    fs::path here = fs::current_path(error);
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

fs::path UpdatePaths::workFolder() const { return parent() / ".quorvelle-update" / name(); }

fs::path UpdatePaths::stateFile() const { return workFolder() / "state.json"; }
fs::path UpdatePaths::pendingFile() const { return workFolder() / "pending.json"; }
fs::path UpdatePaths::logFile() const { return workFolder() / "update.log"; }
fs::path UpdatePaths::offFile() const { return workFolder() / "no_updates"; }
fs::path UpdatePaths::helperFolder() const { return workFolder() / "helper"; }

fs::path UpdatePaths::staged(const std::string& tag) const { return workFolder() / ("update-" + tag) / bundleName(); }

fs::path UpdatePaths::partialFolder(const std::string& tag) const {
  return workFolder() / ("update-" + tag) / ".partial";
}

fs::path UpdatePaths::journalFile() const { return workFolder() / "install.json"; }

fs::path UpdatePaths::previous(const std::string& tag) const { return workFolder() / ("prev-" + tag) / bundleName(); }

fs::path UpdatePaths::failed(const std::string& version, const std::string& stamp) const {
  return workFolder() / ("failed-" + version + "-" + stamp) / bundleName();
}

fs::path UpdatePaths::readyFile(const std::string& tag) const { return workFolder() / ("ready-" + tag); }

}  // namespace quorvelle
