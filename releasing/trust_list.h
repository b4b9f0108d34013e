// The keys that apps trust, as the release tool's commands name them in what they print: this
// build's trusted keys, or a keys file given with --keys that stands for the apps' build. verify
// explains a signature with it, and sign refuses a key that the apps would refuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/release/update_keys.h"

namespace quorvelle {

struct TrustList {
  std::shared_ptr<const UpdateKeys> keys;
  std::string name;  // "the keys file K" or "this build's trusted keys"
  bool builtIn = false;

  bool holds(const std::string& keyId) const;
  // The ids held, "3da398e99c6cdf1b, e956fa67e6800b73", or that there are none and why.
  std::string held() const;
};

// The keys file `file`, or this build's trusted keys when there is none. Throws the file's read
// error, and "keys_unreadable" naming the file and why (the JSON reader's text included) when it is
// not keys JSON. A file whose "keys" member is missing or not a list of objects holds no keys, as
// it does for the apps; held() says so.
TrustList readTrustList(const std::optional<std::string>& file);

// Whether sign may publish with the key `keyId`. Throws "key_untrusted" when `trust` lacks it,
// unless `allowUntrusted`; returns a warning to print instead when it lacks it but the refusal is
// waived, by `allowUntrusted` or because `trust` is a build's list that still holds only the
// repository's own key (`repositoryKeyBuild`), which no release of the builder's could match.
std::optional<std::string> checkSigningKey(const std::string& keyId, const TrustList& trust, bool allowUntrusted,
                                           bool repositoryKeyBuild);
// checkSigningKey for each key that signs one release, the warnings in their order. Every signer
// must be held: old installs check only the first, newer apps any, and a key the list lacks would
// be one a build could not be told to trust. While a key is being rotated in, `trust` is the new
// build's list (given with --keys), which holds both the old key and the new.
std::vector<std::string> checkSigningKeys(const std::vector<std::string>& keyIds, const TrustList& trust,
                                          bool allowUntrusted, bool repositoryKeyBuild);

}  // namespace quorvelle
