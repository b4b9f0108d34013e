#include "install/install_journal.h"

#include "platform/files.h"
#include "platform/json.h"
#include "platform/private_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

platform::Json idJson(const platform::ItemId& id) {
  return {{"device", static_cast<uint64_t>(id.device)}, {"inode", static_cast<uint64_t>(id.inode)}};
}

platform::ItemId readId(const platform::Json& json, const char* name) {
  auto member = json.find(name);
  if (member == json.end() || !member->is_object()) throw platform::JsonError(std::string(name) + " is not an object");
  auto number = [&](const char* key) {
    auto value = member->find(key);
    if (value == member->end() || !value->is_number_unsigned()) throw platform::JsonError(std::string(name) + "." + key + " is not a number");
    return value->get<uint64_t>();
  };
  return {static_cast<dev_t>(number("device")), static_cast<ino_t>(number("inode"))};
}

}  // namespace

std::optional<InstallJournal> InstallJournal::load(const fs::path& file) {
  try {
    platform::Json json = platform::parseJsonObject(platform::readRegularFile(file));
    InstallJournal journal;
    journal.phase = platform::readString(json, "phase");
    journal.version = platform::readString(json, "version");
    journal.stamp = platform::readString(json, "stamp");
    journal.at = platform::readInt(json, "at");
    journal.oldBundle = readId(json, "oldBundle");
    journal.newBundle = readId(json, "newBundle");
    if (journal.phase != "install" && journal.phase != "rollback") return std::nullopt;
    return journal;
  } catch (...) {
    return std::nullopt;
  }
}

void InstallJournal::save(const fs::path& file) const {
  platform::Json json = {{"phase", phase},           {"version", version},         {"stamp", stamp},
                         {"at", at},                 {"oldBundle", idJson(oldBundle)}, {"newBundle", idJson(newBundle)}};
  platform::writeFileAtomically(file, platform::writeJson(json));
}

}  // namespace quorvelle
