// Signing a release folder's manifest as latest.json, what QuorvelleRelease sign does once its
// flags are read and checked (cli/release_tool.h describes the command).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

class UpdateSigner;

// What sign's --notes, --mandatory, --min-version and --rollout-days change in the manifest, and
// how many earlier releases --patches-back makes patches from.
struct ReleaseChanges {
  std::map<std::string, std::string> notes;
  bool mandatory = false;
  std::optional<std::string> minVersion;
  std::optional<int64_t> rolloutDays;
  std::optional<std::string> minSystemVersion;
  int patchesBack = 3;

  void applyTo(UpdateManifest& release) const {
    for (const auto& [language, text] : notes) release.notes[language] = text;
    if (mandatory) release.mandatory = true;
    if (minVersion) release.minVersion = *minVersion;
    if (rolloutDays) release.rolloutDays = *rolloutDays;
    if (minSystemVersion) release.minSystemVersion = *minSystemVersion;
  }
};

// What to sign: the folder ROOT, the version, the channel (nothing: stable), whether an older
// release than the published one may replace it, and what changes in the manifest.
struct SignRequest {
  std::filesystem::path root;
  std::string version;
  std::optional<std::string> channel;
  bool allowOlder = false;
  ReleaseChanges changes;
};

// Signs the release with every signer (the first one's key dates the records of patches that did
// not pay), holding the folder's lock file throughout: checks the store and packs, writes the
// store patches, stamps the release and replaces latest.json (and manifest-V.json when the
// changes change it), then reads it back with each signer's key alone. Warnings (a skipped bad
// patch, a published stamp ahead of this clock, waiting for another sign) go to standard error.
// Returns the release as clients are offered it; throws the errors sign reports.
UpdateManifest signRelease(const SignRequest& request, const std::vector<std::shared_ptr<UpdateSigner>>& signers);

}  // namespace quorvelle
