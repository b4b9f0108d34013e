/*
 * Builds the list of keys that apps trust, either this build's keys or a keys file, and checks
 * each signing key against it. readTrustList parses a file twice: first as plain JSON to keep the
 * reader's message, then as keys. checkSigningKey returns nothing for a held key, a warning when
 * the refusal is waived and throws key_untrusted otherwise; its messages use the list's name and
 * held().
 */
#include "releasing/trust_list.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "base/json.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

// The shape shown when a keys file turns out to hold no keys.
const std::string keysFileForm = "{\"keys\":[{\"id\":...,\"spki\":...}]}";

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  // The separator goes only between ids: {"a", "b"} gives "a, b", and no ids give "".
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

}  // namespace

bool TrustList::holds(const std::string& keyId) const {
  const std::vector<std::string> ids = keys->ids();
  return std::find(ids.begin(), ids.end(), keyId) != ids.end();
}

std::string TrustList::held() const {
  if (keys->count() > 0) return joined(keys->ids());
  // A built-in list with no keys blames the build's file, not a keys file.
  if (builtIn) return "no keys: the build's QUORVELLE_TRUSTED_KEYS file holds none";
  return "no keys: a keys file is " + keysFileForm;
}

TrustList readTrustList(const std::optional<std::string>& file) {
  if (!file) return TrustList{UpdateKeys::builtIn(), "this build's trusted keys", true};
  const std::string text = platform::readFile(*file);
  // The apps' reader keeps no detail; the engineer who named the wrong file needs it.
  try {
    // The parse result is discarded; this pass only surfaces the JSON reader's own message.
    base::parseJsonObject(text);
  } catch (const base::JsonError& e) {
    throw UpdateError(UpdateErrorCode::keysUnreadable, *file + ": " + e.what());
  }
  try {
    return TrustList{UpdateKeys::parse(text), "the keys file " + *file, false};
  } catch (const UpdateError& e) {
    // Uses the error's detail when it has one, otherwise its code.
    throw UpdateError(UpdateErrorCode::keysUnreadable, *file + ": " + e.detail().value_or(e.code()));
  }
}

std::optional<std::string> checkSigningKey(const std::string& keyId, const TrustList& trust, bool allowUntrusted,
                                           bool repositoryKeyBuild) {
  if (trust.holds(keyId)) return std::nullopt;
  const std::string lacking = "key " + keyId + " is not among " + trust.name + " (" + trust.held() + ")";
  if (allowUntrusted) return "warning: " + lacking + "; published anyway (--allow-untrusted-key)";
  // Only a build's list with the repository key waives the refusal; a keys file always decides.
  if (trust.builtIn && repositoryKeyBuild) {
    return "warning: " + lacking + "; this build still trusts the repository's own key, so sign cannot tell what "
           "your apps trust: give their keys file with --keys";
  }
  throw UpdateError(UpdateErrorCode::keyUntrusted, lacking + ", so every app that trusts them would refuse the release; sign "
                                               "with a key they hold, name the apps' keys file with --keys, or pass "
                                               "--allow-untrusted-key");
}

std::vector<std::string> checkSigningKeys(const std::vector<std::string>& keyIds, const TrustList& trust,
                                          bool allowUntrusted, bool repositoryKeyBuild) {
  std::vector<std::string> warnings;
  for (const std::string& keyId : keyIds) {
    // Keys are checked in order, so the first one lacking throws and stops the loop.
    if (auto warning = checkSigningKey(keyId, trust, allowUntrusted, repositoryKeyBuild)) {
      warnings.push_back(std::move(*warning));
    }
  }
  return warnings;
}

}  // namespace quorvelle
