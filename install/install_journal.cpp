/*
 * Reads and writes the install journal as one JSON object and tells bundles apart by device, inode
 * and an optional mark. save writes the phase word, version, stamp, start time and both bundle
 * records, adding the started record only when set and leaving out zero or false members; load
 * reads these back and gives nothing on any parse or type error, an unknown phase word, or a start
 * with no token. isAt compares marks only when the record holds one, so journals without marks
 * still match by device and inode alone.
 */
#include "install/install_journal.h"

#include "platform/files.h"
#include "base/json.h"
#include "platform/private_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// Any phase but rollback is written as "install"; parsePhase compares exact words, so "Rollback"
// or "" finds no phase.
const char* phaseName(JournalPhase phase) { return phase == JournalPhase::rollback ? "rollback" : "install"; }

std::optional<JournalPhase> parsePhase(const std::string& word) {
  for (JournalPhase phase : {JournalPhase::install, JournalPhase::rollback}) {
    if (word == phaseName(phase)) return phase;
  }
  return std::nullopt;
}

// A bundle's own files are never changed by an install; its information list (or, without one,
// its Contents folder) is created once and keeps its inode and change time through every rename.
std::optional<std::string> bundleMark(const fs::path& bundle) {
  // The information list's mark is preferred; only when it gives none does the Contents folder's
  // mark serve, and nothing comes back when neither does.
  if (auto mark = platform::itemMark(bundle / "Contents" / "Info.plist")) return mark;
  return platform::itemMark(bundle / "Contents");
}

base::Json bundleJson(const JournalBundle& bundle) {
  base::Json json = {{"device", static_cast<uint64_t>(bundle.id.device)},
                         {"inode", static_cast<uint64_t>(bundle.id.inode)}};
  // An empty mark is left out, so such a bundle is written with device and inode only.
  if (!bundle.mark.empty()) json["mark"] = bundle.mark;
  return json;
}

// A missing or null key reads as 0 unless required, but a value that is present and not unsigned
// (negative, text) throws even for optional keys, and load then refuses the whole journal.
uint64_t readUnsigned(const base::Json& object, const std::string& where, const char* key, bool required) {
  auto value = object.find(key);
  if (value == object.end() || value->is_null()) {
    if (required) throw base::JsonError(where + "." + key + " is not a number");
    return 0;
  }
  if (!value->is_number_unsigned()) throw base::JsonError(where + "." + key + " is not a number");
  return value->get<uint64_t>();
}

const base::Json& readObject(const base::Json& json, const char* name) {
  auto member = json.find(name);
  if (member == json.end() || !member->is_object()) throw base::JsonError(std::string(name) + " is not an object");
  return *member;
}

JournalBundle readBundle(const base::Json& json, const char* name) {
  const base::Json& member = readObject(json, name);
  JournalBundle bundle;
  // Device and inode are both required; a bundle record without either throws.
  bundle.id = {static_cast<dev_t>(readUnsigned(member, name, "device", true)),
               static_cast<ino_t>(readUnsigned(member, name, "inode", true))};
  bundle.mark = base::readString(member, "mark");
  return bundle;
}

}  // namespace

std::optional<JournalBundle> JournalBundle::at(const fs::path& path) {
  auto id = platform::itemId(path);
  if (!id) return std::nullopt;
  // A bundle with no mark gets an empty one, which isAt treats as a match on identity alone.
  return JournalBundle{*id, bundleMark(path).value_or("")};
}

bool JournalBundle::isAt(const fs::path& path) const {
  auto found = platform::itemId(path);
  if (!found || !(*found == id)) return false;
  // When the record has a mark but none can be read at `path` now, the empty optional differs from
  // the mark and the answer is false.
  return mark.empty() || bundleMark(path) == mark;
}

std::optional<InstallJournal> InstallJournal::load(const fs::path& file) {
  try {
    base::Json json = base::parseJsonObject(platform::readRegularFile(file));
    InstallJournal journal;
    const std::optional<JournalPhase> phase = parsePhase(base::readString(json, "phase"));
    // A journal whose phase is unknown is damaged: nothing is undone on a guess.
    if (!phase) return std::nullopt;
    journal.phase = *phase;
    journal.version = base::readString(json, "version");
    journal.stamp = base::readString(json, "stamp");
    journal.at = base::readInt(json, "at");
    journal.oldBundle = readBundle(json, "oldBundle");
    journal.newBundle = readBundle(json, "newBundle");
    // An explicit null counts as no start; readObject then refuses any other non-object value.
    if (auto member = json.find("started"); member != json.end() && !member->is_null()) {
      const base::Json& started = readObject(json, "started");
      JournalStart start;
      start.token = base::readString(started, "token");
      start.pid = static_cast<pid_t>(readUnsigned(started, "started", "pid", false));
      start.pidStart = readUnsigned(started, "started", "pidStart", false);
      start.healthCheck = base::readBool(started, "healthCheck");
      // A start with no token cannot name its ready file, so the whole journal is refused rather
      // than kept without its start.
      if (start.token.empty()) return std::nullopt;
      journal.started = start;
    }
    return journal;
  } catch (...) {
    return std::nullopt;
  }
}

void InstallJournal::save(const fs::path& file) const {
  base::Json json = {{"phase", phaseName(phase)},
                         {"version", version},
                         {"stamp", stamp},
                         {"at", at},
                         {"oldBundle", bundleJson(oldBundle)},
                         {"newBundle", bundleJson(newBundle)}};
  if (started) {
    base::Json start = {{"token", started->token}};
    // A zero pid or pidStart is left out and loads back as 0 because both are read as optional.
    if (started->pid > 0) start["pid"] = static_cast<uint64_t>(started->pid);
    if (started->pidStart > 0) start["pidStart"] = started->pidStart;
    if (started->healthCheck) start["healthCheck"] = true;
    json["started"] = start;
  }
  platform::writeFileAtomically(file, base::writeJson(json));
}

}  // namespace quorvelle
