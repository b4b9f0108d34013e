#include "release/update_envelope.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/text.h"
#include "release/update_error.h"

namespace quorvelle {

UpdateEnvelope::UpdateEnvelope(std::string keyId_, std::string signature_, std::string manifest_)
    : keyId(std::move(keyId_)), signature(std::move(signature_)), manifest(std::move(manifest_)) {}

const std::string& UpdateEnvelope::label() {
  static const std::string text = "Quorvelle update manifest v1\n";
  return text;
}

std::string UpdateEnvelope::signedPayload(std::string_view manifestBytes) {
  std::string payload;
  payload.reserve(label().size() + manifestBytes.size());
  payload += label();
  payload += manifestBytes;
  return payload;
}

std::string UpdateEnvelope::create(const UpdateManifest& manifest, const UpdateSigner& signer) {
  manifest.check();
  std::string bytes = manifest.toBytes();
  std::string signature = signer.sign(signedPayload(bytes));
  UpdateEnvelope envelope(signer.keyId(), platform::base64Encode(signature), platform::base64Encode(bytes));
  return envelope.toJSON();
}

UpdateManifest UpdateEnvelope::open(std::string_view data, const UpdateKeys& keys) {
  int64_t format = 1;
  std::string keyId, signature, manifest;
  try {
    // Read before any signature check, so a hostile body must cost no more than its own size: only
    // the four members are built, and deep nesting is refused before it is walked.
    static const std::vector<std::string> members = {"format", "keyId", "signature", "manifest"};
    platform::Json object = platform::parseJsonMembers(data, members, maxDepth);
    format = platform::readInt(object, "format", 1);
    keyId = platform::readString(object, "keyId");
    signature = platform::readString(object, "signature");
    manifest = platform::readString(object, "manifest");
  } catch (const platform::JsonError& e) {
    throw UpdateError("envelope_unreadable", e.what());
  }
  if (format != 1) throw UpdateError("envelope_unreadable");

  std::optional<std::string> manifestBytes = platform::base64Decode(manifest);
  if (!manifestBytes) throw UpdateError("envelope_unreadable", "manifest is not base64");

  // The signature is checked before a single byte of the manifest is interpreted.
  // The key id is the body's own text, as long as the body: quoted short like the reader's.
  if (!keys.verify(signedPayload(*manifestBytes), keyId, signature)) {
    throw UpdateError("signature_invalid", platform::shortened(keyId));
  }

  return UpdateManifest::parse(*manifestBytes);
}

std::string UpdateEnvelope::toJSON() const {
  // The envelope keeps declaration order, unlike the system's other (sorted) JSON files.
  nlohmann::ordered_json object;
  object["format"] = format;
  object["keyId"] = keyId;
  object["signature"] = signature;
  object["manifest"] = manifest;
  // nlohmann never escapes "/", so base64 text comes out as written.
  try {
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    throw platform::JsonError(e.what());
  }
}

}  // namespace quorvelle
