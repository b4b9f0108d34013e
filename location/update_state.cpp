#include "location/update_state.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json.h"

namespace quorvelle {

namespace fs = std::filesystem;

UpdateState UpdateState::load(const fs::path& file) {
  try {
    platform::Json json = platform::parseJsonObject(platform::readFile(file));
    UpdateState state;
    state.lastResult = platform::readString(json, "lastResult");
    state.lastVersion = platform::readString(json, "lastVersion");
    state.lastDetail = platform::readString(json, "lastDetail");
    state.lastAt = platform::readInt(json, "lastAt");
    state.lastShown = platform::readBool(json, "lastShown");
    state.skipVersions = platform::readStringList(json, "skipVersions");
    state.madePrevious = platform::readStringList(json, "madePrevious");
    return state;
  } catch (...) {
    // A damaged file is never partly used.
    return UpdateState();
  }
}

void UpdateState::save(const fs::path& file) const {
  std::string bytes = toJSON();
  fs::path folder = file.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  platform::writeFileAtomically(file, bytes);
}

void UpdateState::record(const std::string& result, const std::string& version, const std::string& detail) {
  lastResult = result;
  lastVersion = version;
  lastDetail = detail;
  lastAt = platform::nowMillis();
  lastShown = false;
  if (result == "rolled_back" && std::find(skipVersions.begin(), skipVersions.end(), version) == skipVersions.end())
    skipVersions.push_back(version);
}

std::string UpdateState::toJSON() const {
  platform::Json json = platform::Json::object();
  json["lastResult"] = lastResult;
  json["lastVersion"] = lastVersion;
  json["lastDetail"] = lastDetail;
  json["lastAt"] = lastAt;
  json["lastShown"] = lastShown;
  json["skipVersions"] = skipVersions;
  json["madePrevious"] = madePrevious;
  return platform::writeJson(json);
}

}  // namespace quorvelle
