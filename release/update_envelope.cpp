#include "quorvelle/release/update_envelope.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"

namespace quorvelle {

namespace {

// "signatures": an array of objects with the text members "keyId" and "signature"; missing or
// null reads as none. Throws JsonError on another shape.
std::vector<UpdateEnvelope::Signature> readSignatures(const base::Json& object) {
  std::vector<UpdateEnvelope::Signature> result;
  const base::Json* list = base::readArray(object, "signatures");
  if (!list) return result;
  if (!list->is_array()) throw base::JsonError("member \"signatures\" is not an array");
  for (const base::Json& entry : *list) {
    if (!entry.is_object()) throw base::JsonError("an entry of \"signatures\" is not an object");
    result.push_back({base::readString(entry, "keyId"), base::readString(entry, "signature")});
  }
  return result;
}

}  // namespace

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
  UpdateEnvelope envelope(signer.keyId(), base::base64Encode(signature), base::base64Encode(bytes));
  return envelope.toJSON();
}

std::string UpdateEnvelope::create(const UpdateManifest& manifest,
                                   const std::vector<std::shared_ptr<UpdateSigner>>& signers) {
  if (signers.empty()) throw UpdateError(UpdateErrorCode::keyUnreadable, "no signing key");
  if (signers.size() > 1 + maxSignatures) {
    throw UpdateError(UpdateErrorCode::keyUnreadable, "more than " + std::to_string(1 + maxSignatures) + " signing keys");
  }
  for (size_t i = 0; i < signers.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (signers[i]->keyId() == signers[j]->keyId()) throw UpdateError(UpdateErrorCode::keyUnreadable, "key " + signers[i]->keyId() + " is given twice");
    }
  }
  manifest.check();
  std::string bytes = manifest.toBytes();
  const std::string payload = signedPayload(bytes);
  const UpdateSigner& first = *signers.front();
  UpdateEnvelope envelope(first.keyId(), base::base64Encode(first.sign(payload)), base::base64Encode(bytes));
  for (size_t i = 1; i < signers.size(); ++i) {
    envelope.signatures.push_back({signers[i]->keyId(), base::base64Encode(signers[i]->sign(payload))});
  }
  return envelope.toJSON();
}

UpdateManifest UpdateEnvelope::open(std::string_view data, const UpdateKeys& keys) {
  int64_t format = 1;
  std::string keyId, signature, manifest;
  std::vector<Signature> more;
  try {
    // Read before any signature check, so a hostile body must cost no more than its own size: only
    // the five members are built, "signatures" with at most three values per signature, and deep
    // nesting is refused before it is walked.
    static const std::vector<std::string> members = {"format", "keyId", "signature", "manifest", "signatures"};
    static const std::vector<std::string> whole = {"signatures"};
    base::Json object = base::parseJsonMembers(data, members, maxDepth, whole, 3 * maxSignatures);
    format = base::readInt(object, "format", 1);
    keyId = base::readString(object, "keyId");
    signature = base::readString(object, "signature");
    manifest = base::readString(object, "manifest");
    more = readSignatures(object);
  } catch (const base::JsonError& e) {
    throw UpdateError(UpdateErrorCode::envelopeUnreadable, e.what());
  }
  if (format != 1) throw UpdateError(UpdateErrorCode::envelopeUnreadable);

  std::optional<std::string> manifestBytes = base::base64Decode(manifest);
  if (!manifestBytes) throw UpdateError(UpdateErrorCode::envelopeUnreadable, "manifest is not base64");

  // The signature is checked before a single byte of the manifest is interpreted. Each trusted
  // key is tried once at most, so extra entries cost a look-up, never a verification.
  const std::string payload = signedPayload(*manifestBytes);
  bool verified = keys.verify(payload, keyId, signature);
  std::vector<std::string> tried = {keyId};
  for (const Signature& each : more) {
    if (verified) break;
    if (std::find(tried.begin(), tried.end(), each.keyId) != tried.end()) continue;
    tried.push_back(each.keyId);
    verified = keys.verify(payload, each.keyId, each.signature);
  }
  // The key id is the body's own text, as long as the body: quoted short like the reader's.
  if (!verified) throw UpdateError(UpdateErrorCode::signatureInvalid, base::shortened(keyId));

  return UpdateManifest::parse(*manifestBytes);
}

std::string UpdateEnvelope::toJSON() const {
  // The envelope keeps declaration order, unlike the system's other (sorted) JSON files.
  base::OrderedJson object;
  object["format"] = format;
  object["keyId"] = keyId;
  object["signature"] = signature;
  object["manifest"] = manifest;
  if (!signatures.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const Signature& each : signatures) {
      base::OrderedJson entry;
      entry["keyId"] = each.keyId;
      entry["signature"] = each.signature;
      list.push_back(std::move(entry));
    }
    object["signatures"] = std::move(list);
  }
  // "/" stays unescaped, so base64 text comes out as written.
  return base::writeOrderedJson(object, 2);
}

}  // namespace quorvelle
