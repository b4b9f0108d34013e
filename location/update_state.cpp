#include "quorvelle/location/update_state.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "base/json.h"
#include "platform/private_files.h"
#include "base/text.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// A path is bytes and JSON text is UTF-8. A kept entry is an absolute path, which never starts like
// this, so an entry that cannot be written as itself is stored as this prefix and its bytes in
// base64; every other entry is stored as it stands, as older versions wrote and read it.
constexpr std::string_view encodedPrefix = "base64:";

std::string encodePath(const std::string& path) {
  // An entry that merely looks encoded is encoded too, so that it loads back as itself.
  if (base::isValidUtf8(path) && path.rfind(encodedPrefix, 0) != 0) return path;
  return std::string(encodedPrefix) + base::base64Encode(path);
}

std::string decodePath(const std::string& entry) {
  if (entry.rfind(encodedPrefix, 0) != 0) return entry;
  std::optional<std::string> bytes = base::base64Decode(std::string_view(entry).substr(encodedPrefix.size()));
  return bytes ? *bytes : entry;
}

}  // namespace

UpdateState UpdateState::load(const fs::path& file) {
  try {
    // The file sits in a folder beside the bundle: a link or a FIFO in its place is damage, not
    // something to follow or wait on.
    base::Json json = base::parseJsonObject(platform::readRegularFile(file));
    UpdateState state;
    state.lastResult = parseOutcome(base::readString(json, "lastResult"));
    state.lastVersion = base::readString(json, "lastVersion");
    state.lastDetail = base::readString(json, "lastDetail");
    state.lastAt = base::readInt(json, "lastAt");
    state.lastShown = base::readBool(json, "lastShown");
    if (auto issued = json.find("highestIssued"); issued != json.end() && !issued->is_null()) {
      if (!issued->is_object()) throw base::JsonError("highestIssued is not an object");
      for (const auto& [folder, stamp] : issued->items()) {
        if (!stamp.is_number_integer()) throw base::JsonError("highestIssued holds a value that is no integer");
        state.highestIssued[folder] = stamp.get<int64_t>();
      }
    }
    if (auto fraction = json.find("rolloutFraction"); fraction != json.end() && !fraction->is_null()) {
      if (!fraction->is_number()) throw base::JsonError("rolloutFraction is not a number");
      state.rolloutFraction = fraction->get<double>();
    }
    if (auto choice = json.find("installChoice"); choice != json.end() && !choice->is_null()) {
      if (!choice->is_object()) throw base::JsonError("installChoice is not an object");
      std::string version = base::readString(*choice, "version");
      std::optional<UpdateInstallTime> when = parseInstallTime(base::readString(*choice, "when"));
      if (!version.empty() && when) state.installChoice = UpdateInstallChoice{version, *when};
    }
    state.skipVersions = base::readStringList(json, "skipVersions");
    for (const std::string& entry : base::readStringList(json, "madePrevious"))
      state.madePrevious.push_back(decodePath(entry));
    return state;
  } catch (...) {
    // A damaged file is never partly used.
    return UpdateState();
  }
}

void UpdateState::save(const fs::path& file) const {
  fs::path folder = file.parent_path();
  if (!folder.empty()) platform::disk::create_directories(folder);
  platform::writeFileAtomically(file, toJSON());
}

fs::path UpdateState::lockFile(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

UpdateState UpdateState::update(const fs::path& file, const std::function<void(UpdateState&)>& change) {
  fs::path folder = file.parent_path();
  if (!folder.empty()) platform::disk::create_directories(folder);
  // Loaded only once the lock is held: a state read earlier may miss what another writer saved.
  const platform::FileLock lock = platform::FileLock::acquire(lockFile(file));
  UpdateState state = load(file);
  const UpdateState before = state;
  change(state);
  if (!(state == before)) state.save(file);
  return state;
}

void UpdateState::record(UpdateOutcome result, const std::string& version, const std::string& detail) {
  lastResult = result;
  lastVersion = version;
  lastDetail = detail;
  lastAt = platform::nowMillis();
  lastShown = false;
  if (result == UpdateOutcome::rolledBack) skip(version);
}

bool UpdateState::isSkipped(const std::string& version) const {
  return std::find(skipVersions.begin(), skipVersions.end(), version) != skipVersions.end();
}

void UpdateState::skip(const std::string& version) {
  if (!isSkipped(version)) skipVersions.push_back(version);
}

std::string UpdateState::toJSON() const {
  base::Json json = base::Json::object();
  // Text for people and version names may lose a byte that is not UTF-8 (it becomes U+FFFD); a
  // failed write would lose the whole outcome instead.
  json["lastResult"] = lastResult ? std::string(outcomeName(*lastResult)) : std::string();
  json["lastVersion"] = base::repairUtf8(lastVersion);
  json["lastDetail"] = base::repairUtf8(lastDetail);
  json["lastAt"] = lastAt;
  json["lastShown"] = lastShown;
  base::Json skip = base::Json::array();
  for (const std::string& version : skipVersions) skip.push_back(base::repairUtf8(version));
  json["skipVersions"] = std::move(skip);
  base::Json previous = base::Json::array();
  for (const std::string& path : madePrevious) previous.push_back(encodePath(path));
  json["madePrevious"] = std::move(previous);
  if (!highestIssued.empty()) json["highestIssued"] = highestIssued;
  if (rolloutFraction >= 0) json["rolloutFraction"] = rolloutFraction;
  if (installChoice) {
    base::Json choice = base::Json::object();
    choice["version"] = base::repairUtf8(installChoice->version);
    choice["when"] = installTimeName(installChoice->when);
    json["installChoice"] = std::move(choice);
  }
  return base::writeJson(json);
}

}  // namespace quorvelle
