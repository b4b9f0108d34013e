// QuorvelleRelease keys: the trusted-keys file that apps are built with, changed one key at a
// time, so that a key can be added before releases are signed with it and retired after.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/release_tool.h"
#include "quorvelle/location/update_paths.h"
#include "base/base64.h"
#include "platform/files.h"
#include "base/json.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

struct KeyEntry {
  std::string id;
  std::string spki;  // base64
};

// An entry as keygen prints it, checked as the keys JSON would be.
KeyEntry publicEntry(const std::string& text) {
  base::Json json;
  try {
    json = base::parseJsonObject(text);
  } catch (const base::JsonError&) {
    throw UpdateError(UpdateErrorCode::keysUnreadable, text + " is not an entry {\"id\":…,\"spki\":…}");
  }
  KeyEntry entry;
  try {
    entry = {base::readString(json, "id"), base::readString(json, "spki")};
  } catch (const base::JsonError& error) {
    throw UpdateError(UpdateErrorCode::keysUnreadable, error.what());
  }
  auto der = base::base64Decode(entry.spki);
  if (entry.id.empty() || !der) throw UpdateError(UpdateErrorCode::keysUnreadable, text + " is not an entry {\"id\":…,\"spki\":…}");
  UpdateKeys().add(entry.id, *der);  // throws when the id is not the key's or the key not P-256
  return entry;
}

}  // namespace

int keys(const Arguments& args) {
  const fs::path file = standardised(need(args, "--file"));
  const bool adding = !arguments(args, "--add").empty() || !arguments(args, "--add-public").empty();

  // The file as it is, read the way a build reads it: what the apps would trust.
  base::Json root = base::Json::object();
  std::vector<KeyEntry> entries;
  std::string text;  // the file's text, as a build will read it
  if (platform::itemExists(file) || !adding) {
    text = platform::readFile(file);
    UpdateKeys::parse(text);
    root = base::parseJsonObject(text);
    if (const auto list = root.find("keys"); list != root.end() && list->is_array()) {
      for (const base::Json& item : *list) {
        if (!item.is_object()) continue;
        auto id = item.find("id"), spki = item.find("spki");
        if (id == item.end() || spki == item.end() || !id->is_string() || !spki->is_string()) continue;
        if (id->get<std::string>().empty() || spki->get<std::string>().empty()) continue;
        entries.push_back({id->get<std::string>(), spki->get<std::string>()});
      }
    }
  }
  const size_t before = entries.size();
  bool changed = false;
  auto holds = [&](const std::string& id) {
    return std::find_if(entries.begin(), entries.end(), [&](const KeyEntry& e) { return e.id == id; });
  };
  auto add = [&](const KeyEntry& entry) {
    if (holds(entry.id) != entries.end()) return;
    entries.push_back(entry);
    changed = true;
  };
  for (const std::string& pem : arguments(args, "--add")) {
    auto signer = UpdateSigner::fromPEM(platform::readFile(pem));
    add({signer->keyId(), base::base64Encode(signer->publicKey())});
  }
  for (const std::string& entry : arguments(args, "--add-public")) add(publicEntry(entry));
  for (const std::string& id : arguments(args, "--retire")) {
    auto found = holds(id);
    if (found == entries.end()) throw UpdateError(UpdateErrorCode::keyUnknown, id + " is not in " + file.string());
    entries.erase(found);
    changed = true;
  }
  if (entries.empty()) {
    throw UpdateError(UpdateErrorCode::keysEmpty, file.string() + " would trust no key, and an app built with it could never update");
  }

  if (changed || before == 0) {
    base::Json list = base::Json::array();
    for (const KeyEntry& entry : entries) list.push_back({{"id", entry.id}, {"spki", entry.spki}});
    root["keys"] = std::move(list);
    text = base::writeJson(root) + "\n";
    UpdateKeys::parse(text);  // what a build will read, before anything replaces the file
    platform::writeFileAtomically(file, text);
  }
  // The ids a build reading the file trusts, in the file's order, each once: its reader leaves an
  // entry out that this walk kept, and trusts none at all when one entry is not an object.
  const std::vector<std::string> trusted = UpdateKeys::parse(text)->ids();
  std::vector<std::string> listed;
  for (const KeyEntry& entry : entries) {
    if (std::binary_search(trusted.begin(), trusted.end(), entry.id) &&
        std::find(listed.begin(), listed.end(), entry.id) == listed.end()) {
      listed.push_back(entry.id);
    }
  }
  if (listed.empty()) {
    throw UpdateError(UpdateErrorCode::keysEmpty, file.string() + " would trust no key, and an app built with it could never update");
  }
  for (const std::string& id : listed) std::cout << id << "\n";
  std::cout << std::flush;
  return 0;
}

}  // namespace quorvelle::cli
