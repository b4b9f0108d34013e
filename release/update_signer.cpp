#include "release/update_signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <stdexcept>

#include "base/base64.h"
#include "release/openssl_handles.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

using openssl::BioPtr;
using openssl::BnPtr;
using openssl::MdCtxPtr;
using openssl::PkeyPtr;
using openssl::SigPtr;

constexpr int kScalarSize = 32;

[[noreturn]] void platformFailure(const char* what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

[[noreturn]] void notP256() {
  ERR_clear_error();
  throw UpdateError(UpdateErrorCode::keyUnreadable, "not a P-256 private key");
}

bool isP256PrivateKey(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
      OBJ_txt2nid(group) != NID_X9_62_prime256v1)
    return false;
  BIGNUM* secret = nullptr;
  bool hasSecret = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &secret) == 1;
  BN_clear_free(secret);
  return hasSecret;
}

// Never asks for a pass phrase: an encrypted key is simply not readable here.
int noPassword(char*, int, int, void*) { return 0; }

// y is the smaller of y and p - y exactly when y < p / 2, i.e. y <= (p - 1) / 2.
bool isCompactRepresentable(EVP_PKEY* key) {
  BIGNUM* rawY = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) != 1) return false;
  BnPtr y(rawY);
  BIGNUM* rawP = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_P, &rawP) != 1) return false;
  BnPtr p(rawP);
  BnPtr negY(BN_new());
  if (!negY || BN_sub(negY.get(), p.get(), y.get()) != 1) return false;
  return BN_cmp(y.get(), negY.get()) <= 0;
}

}  // namespace

UpdateSigner::UpdateSigner(void* evpPrivateKey) : key_(evpPrivateKey) {
  auto* key = static_cast<EVP_PKEY*>(key_);
  if (!isP256PrivateKey(key)) {
    EVP_PKEY_free(key);
    key_ = nullptr;
    notP256();
  }
  // A key read from PEM may remember a compressed point; the key id is defined on the uncompressed one.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) {
    EVP_PKEY_free(key);
    key_ = nullptr;
    platformFailure("cannot encode the public key");
  }
  publicKey_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  keyId_ = UpdateKeys::idOf(publicKey_);
}

UpdateSigner::~UpdateSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::shared_ptr<UpdateSigner> UpdateSigner::generate() {
  // Half of all keys qualify, so a few rounds suffice; the bound only guards a broken generator.
  for (int attempt = 0; attempt < 256; ++attempt) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) platformFailure("cannot generate a P-256 key");
    if (isCompactRepresentable(key.get())) return std::make_shared<UpdateSigner>(key.release());
  }
  throw std::runtime_error("cannot generate a compact-representable P-256 key");
}

std::shared_ptr<UpdateSigner> UpdateSigner::fromPEM(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) notP256();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) platformFailure("cannot read PEM text");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!isP256PrivateKey(key.get())) notP256();
  ERR_clear_error();
  return std::make_shared<UpdateSigner>(key.release());
}

std::string UpdateSigner::sign(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) != 1)
    platformFailure("cannot start signing");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t derLength = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &derLength, bytes, data.size()) != 1) platformFailure("cannot sign");
  std::string der(derLength, '\0');
  auto* derBytes = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), derBytes, &derLength, bytes, data.size()) != 1) platformFailure("cannot sign");

  const unsigned char* cursor = derBytes;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
  if (!sig) platformFailure("cannot decode the signature");
  std::string raw(2 * kScalarSize, '\0');
  auto* rawBytes = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rawBytes, kScalarSize) != kScalarSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rawBytes + kScalarSize, kScalarSize) != kScalarSize)
    platformFailure("cannot encode the signature");
  return raw;
}

std::string UpdateSigner::publicEntryJSON() const {
  return "{\"id\":\"" + keyId_ + "\",\"spki\":\"" + base::base64Encode(publicKey_) + "\"}";
}

std::shared_ptr<UpdateKeys> UpdateSigner::asKeys() const {
  auto keys = std::make_shared<UpdateKeys>();
  try {
    keys->add(keyId_, publicKey_);
  } catch (const UpdateError&) {
    // Cannot happen for a key this type holds; the set simply stays empty.
  }
  return keys;
}

std::string UpdateSigner::privatePEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(key_), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1)
    platformFailure("cannot write the private key");
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace quorvelle
