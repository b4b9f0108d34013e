// The signing side of the trust anchor: a P-256 private key with its key id and public key.
// Immutable after construction; the private key is never written out by this type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quorvelle/release/update_keys.h"

namespace quorvelle {

class UpdateSigner {
 public:
  // Takes ownership of an OpenSSL EVP_PKEY holding a P-256 private key.
  explicit UpdateSigner(void* evpPrivateKey);
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // A fresh random key whose public point is compact-representable.
  static std::shared_ptr<UpdateSigner> generate();
  // Throws UpdateError "key_unreadable" / "not a P-256 private key".
  static std::shared_ptr<UpdateSigner> fromPEM(std::string_view text);

  const std::string& keyId() const { return keyId_; }
  const std::string& publicKey() const { return publicKey_; }  // DER SubjectPublicKeyInfo, 91 bytes

  // Raw 64-byte r||s signature over SHA-256 of `data`. Throws std::runtime_error when the
  // platform fails.
  std::string sign(std::string_view data) const;
  // {"id":"…","spki":"…"} on one line.
  std::string publicEntryJSON() const;
  std::shared_ptr<UpdateKeys> asKeys() const;
  // The private key as unencrypted PKCS#8 PEM, for the release tool's keygen.
  std::string privatePEM() const;

 private:
  void* key_;
  std::string keyId_;
  std::string publicKey_;
};

}  // namespace quorvelle
