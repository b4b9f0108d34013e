// The signed wrapper of a manifest: served as latest.json, stored as pending.json.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "release/update_keys.h"
#include "release/update_manifest.h"
#include "release/update_signer.h"

namespace quorvelle {

struct UpdateEnvelope {
  int64_t format = 1;
  std::string keyId;
  std::string signature;
  std::string manifest;

  UpdateEnvelope(std::string keyId_, std::string signature_, std::string manifest_);

  // The largest envelope a client reads; a release tool refuses to publish a larger one.
  static constexpr int64_t maxBytes = 4194304;

  // Deepest nesting of arrays and objects open() reads; the envelope itself is one level deep.
  static constexpr int maxDepth = 8;

  // "Quorvelle update manifest v1\n", 29 bytes.
  static const std::string& label();
  static std::string signedPayload(std::string_view manifestBytes);

  // Checks and signs `manifest`; returns the envelope JSON (members in declaration order).
  static std::string create(const UpdateManifest& manifest, const UpdateSigner& signer);
  // Verifies the envelope before parsing the manifest; throws UpdateError or the manifest's errors.
  static UpdateManifest open(std::string_view data, const UpdateKeys& keys);

  // Envelope JSON: four members in order format, keyId, signature, manifest; "/" unescaped.
  std::string toJSON() const;
};

}  // namespace quorvelle
