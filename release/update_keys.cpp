/*
 * Holds a set of trusted P-256 public keys, each stored under an id derived from its DER
 * SubjectPublicKeyInfo, and checks ECDSA SHA-256 signatures against them. parse reads a JSON
 * object: a "keys" member that is missing, not an array, or holds any non-object yields an empty
 * set; incomplete entries are skipped; any entry with bad base64, a wrong id or a non-canonical
 * key throws keysUnreadable, and add enforces those id and key checks. verify takes base64 of a
 * raw 64-byte r followed by s, range-checks both halves, re-encodes them as DER and lets OpenSSL
 * check them. Refusals clear OpenSSL's per-thread error queue on the way out.
 */
#include "quorvelle/release/update_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "quorvelle/platform/build_config.h"
#include "base/json.h"
#include "base/sha256.h"
#include "release/openssl_handles.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

using openssl::BnPtr;
using openssl::MdCtxPtr;
using openssl::PkeyPtr;
using openssl::SigPtr;

// One signature half in bytes, the id's length in hex digits (the first 8 digest bytes), and the
// only SPKI length that add accepts before it parses.
constexpr size_t kScalarSize = 32;
constexpr size_t kIdLength = 16;
constexpr size_t kSpkiSize = 91;

// Requires an EC key and a group name that OpenSSL maps to the prime256v1 NID; if the name cannot
// be read, the key is refused.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
    return false;
  return OBJ_txt2nid(group) == NID_X9_62_prime256v1;
}

// The raw form leaves the range check to us: a DER ECDSA_SIG would carry r or s of 0 or >= n.
bool inScalarRange(const unsigned char* bigEndian) {
  static constexpr unsigned char order[kScalarSize] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  static constexpr unsigned char zero[kScalarSize] = {};
  // memcmp on big-endian numbers of equal length orders them as integers, so "< order" means below
  // the table's value, and "!= zero" rules out zero.
  return std::memcmp(bigEndian, zero, kScalarSize) != 0 && std::memcmp(bigEndian, order, kScalarSize) < 0;
}

// Forces uncompressed output, re-encodes the parsed key and requires the result to equal the input
// byte for byte; a compressed point or explicit curve parameters encode differently and are
// refused.
bool isCanonical(EVP_PKEY* key, std::string_view spki) {
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
    return false;
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  bool same = length > 0 && std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)) == spki;
  // When encoding failed, der stays null, and OPENSSL_free accepts null.
  OPENSSL_free(der);
  return same;
}

// OpenSSL leaves its reasons on a per-thread queue; a refusal here must not leak them to later calls.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

}  // namespace

struct UpdateKeys::Key {
  // Owns the parsed public key; freed together with its Key.
  PkeyPtr pkey;
};

UpdateKeys::UpdateKeys() = default;
UpdateKeys::~UpdateKeys() = default;
UpdateKeys::UpdateKeys(UpdateKeys&&) noexcept = default;
UpdateKeys& UpdateKeys::operator=(UpdateKeys&&) noexcept = default;

size_t UpdateKeys::count() const { return keys_.size(); }

// Sorted here, so callers get ascending ids whatever order keys_ holds them in.
std::vector<std::string> UpdateKeys::ids() const {
  std::vector<std::string> result;
  result.reserve(keys_.size());
  for (const auto& [id, key] : keys_) result.push_back(id);
  std::sort(result.begin(), result.end());
  return result;
}

const std::string& UpdateKeys::builtInJSON() {
  // Copied from the build-time text once, on the first call, and shared by every later call.
  static const std::string text = build::trustedKeysJSON;
  return text;
}

std::shared_ptr<const UpdateKeys> UpdateKeys::builtIn() {
  try {
    return parse(builtInJSON());
  } catch (const std::exception&) {
    // An unreadable built-in list must fail closed: no key verifies anything.
    return std::make_shared<const UpdateKeys>();
  }
}

std::shared_ptr<UpdateKeys> UpdateKeys::parse(std::string_view text) {
  base::Json root;
  try {
    root = base::parseJson(text);
  } catch (const base::JsonError&) {
    throw UpdateError(UpdateErrorCode::keysUnreadable);
  }
  // Text that does not parse, and JSON that is not an object, throw keysUnreadable with no detail.
  if (!root.is_object()) throw UpdateError(UpdateErrorCode::keysUnreadable);

  auto keys = std::make_shared<UpdateKeys>();
  auto list = root.find("keys");
  // From here on a missing or non-array "keys", or any element that is not an object, gives an
  // empty set instead of an error.
  if (list == root.end() || !list->is_array()) return keys;
  if (!std::all_of(list->begin(), list->end(), [](const base::Json& e) { return e.is_object(); }))
    return keys;

  for (const base::Json& entry : *list) {
    // Empty objects, and entries whose id or spki is missing, not a string or empty, are skipped
    // without an error.
    if (entry.empty()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    auto spki = entry.find("spki");
    if (spki == entry.end() || !spki->is_string() || spki->get_ref<const std::string&>().empty()) continue;
    const std::string& idText = id->get_ref<const std::string&>();
    // Once an id and an spki are both present, the entry counts as a key: bad base64 here, or
    // add's id and encoding checks, throw and discard the whole set.
    std::optional<std::string> der = base::base64Decode(spki->get_ref<const std::string&>());
    if (!der) throw UpdateError(UpdateErrorCode::keysUnreadable, "key " + idText + " is not base64");
    keys->add(idText, *der);
  }
  return keys;
}

std::string UpdateKeys::idOf(std::string_view spki) {
  base::Sha256::Digest digest = base::Sha256::of(spki);
  // The first 16 hex digits, that is the first 8 digest bytes; for example, an empty input gives
  // "e3b0c44298fc1c14".
  return base::hexOf(digest.data(), digest.size()).substr(0, kIdLength);
}

void UpdateKeys::add(const std::string& id, std::string_view spki) {
  // The id is checked before the length and the parse, so a wrong id is reported even for bytes
  // that are no key at all.
  std::string computed = idOf(spki);
  if (computed != id)
    throw UpdateError(UpdateErrorCode::keysUnreadable, "key id " + id + " is not the id of its key (" + computed + ")");

  if (spki.size() != kSpkiSize) throw UpdateError(UpdateErrorCode::keysUnreadable, "key " + id + " is not P-256");
  ClearErrorsOnExit clearErrors;
  const auto* cursor = reinterpret_cast<const unsigned char*>(spki.data());
  const auto* end = cursor + spki.size();
  // d2i_PUBKEY moves cursor past the bytes it consumed, so cursor != end below means trailing
  // bytes.
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  // Only the one canonical encoding (named curve, uncompressed point, nothing after it) is trusted,
  // so that one key never stands under two ids and no key carries curve parameters of its own.
  if (!pkey || cursor != end || !isP256(pkey.get()) || !isCanonical(pkey.get(), spki))
    throw UpdateError(UpdateErrorCode::keysUnreadable, "key " + id + " is not P-256");

  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  // Adding an id that is already present replaces its key; the count does not grow.
  keys_[id] = std::move(key);
}

bool UpdateKeys::verify(std::string_view data, const std::optional<std::string>& keyId,
                        const std::optional<std::string>& signature) const {
  ClearErrorsOnExit clearErrors;
  try {
    // A missing id or signature, an unknown id, bad base64 or a length other than 64 bytes all
    // give false rather than throwing.
    if (!keyId || !signature) return false;
    auto held = keys_.find(*keyId);
    if (held == keys_.end()) return false;
    std::optional<std::string> raw = base::base64Decode(*signature);
    if (!raw || raw->size() != 2 * kScalarSize) return false;

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    // r is the first 32 bytes and s the last 32, each big-endian.
    BnPtr r(BN_bin2bn(bytes, kScalarSize, nullptr));
    BnPtr s(BN_bin2bn(bytes + kScalarSize, kScalarSize, nullptr));
    if (!inScalarRange(bytes) || !inScalarRange(bytes + kScalarSize)) return false;
    if (!r || !s) return false;

    SigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; they are released
    // afterwards so BnPtr does not free them a second time, and on failure BnPtr still frees them.
    if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    r.release();
    s.release();

    unsigned char* der = nullptr;
    // Re-encoded as DER because EVP_DigestVerify expects an ECDSA signature in that form.
    int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) return false;
    std::string derSig(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength));
    OPENSSL_free(der);

    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // The data is hashed with SHA-256 inside the verify call, using the stored key for this id.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, held->second->pkey.get()) != 1)
      return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(derSig.data()), derSig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  } catch (...) {
    // Only allocation can throw here; a signature we cannot check is not a valid one.
    return false;
  }
}

}  // namespace quorvelle
