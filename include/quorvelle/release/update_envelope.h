// The signed wrapper of a manifest: served as latest.json, stored as pending.json.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// The private-key side stays inside the module (release/update_signer.h): an app, which only
// opens envelopes, sees the name and nothing of the key.
class UpdateSigner;

struct UpdateEnvelope {
  // One more signature over the same signed payload, by another key.
  struct Signature {
    std::string keyId;
    std::string signature;
    friend bool operator==(const Signature&, const Signature&) = default;
  };

  int64_t format = 1;
  std::string keyId;
  std::string signature;
  std::string manifest;
  // "signatures": written only when there are any; clients that do not know the member read the
  // keyId/signature pair alone, so the key the oldest installs trust signs that pair.
  std::vector<Signature> signatures;

  UpdateEnvelope(std::string keyId_, std::string signature_, std::string manifest_);

  // The largest envelope a client reads; a release tool refuses to publish a larger one.
  static constexpr int64_t maxBytes = 4194304;

  // Deepest nesting of arrays and objects open() reads; the envelope itself is one level deep.
  static constexpr int maxDepth = 8;
  // Most signatures an envelope carries beside its keyId/signature pair.
  static constexpr size_t maxSignatures = 16;

  // "Quorvelle update manifest v1\n", 29 bytes.
  static const std::string& label();
  static std::string signedPayload(std::string_view manifestBytes);

  // Checks and signs `manifest`; returns the envelope JSON (members in declaration order).
  static std::string create(const UpdateManifest& manifest, const UpdateSigner& signer);
  // The same with every signer over the same payload: the first signs the keyId/signature pair,
  // the others go to "signatures" in order. Throws "key_unreadable" for no signer, more than
  // 1 + maxSignatures, or one key twice.
  static std::string create(const UpdateManifest& manifest, const std::vector<std::shared_ptr<UpdateSigner>>& signers);
  // Verifies the envelope before parsing the manifest: accepted when any of its signatures
  // verifies with a key of `keys`. "signature_invalid" keeps the keyId of the pair as its detail.
  // Throws UpdateError or the manifest's errors.
  static UpdateManifest open(std::string_view data, const UpdateKeys& keys);

  // Envelope JSON: members in order format, keyId, signature, manifest, then signatures when there
  // are any; "/" unescaped.
  std::string toJSON() const;
};

}  // namespace quorvelle
