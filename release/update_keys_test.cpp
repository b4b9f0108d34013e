/*
 * Checks UpdateKeys: how ids are derived; how parse treats text that is not a JSON object, missing
 * or malformed "keys", skippable entries and broken entries; that add replaces and ids sorts; and
 * that verify accepts a signature only over its own bytes and refuses each malformed id or
 * signature form. Keys come from UpdateSigner, or straight from OpenSSL through spkiOf for curves
 * and encodings the signer will not make. The built-in key list is compared against a fixture file
 * and tested with the test signer.
 */
#include "quorvelle/release/update_keys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>


#include "base/base64.h"
#include "base/sha256.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

using namespace std::string_literals;

// DER SubjectPublicKeyInfo of a fresh key made by OpenSSL directly, for curves and types the
// signer refuses to make.
std::string spkiOf(EVP_PKEY* key, const char* param = nullptr, const char* value = nullptr) {
  // The optional parameter changes how the key is exported, for example a compressed point or
  // explicit curve parameters.
  if (param) EVP_PKEY_set_utf8_string_param(key, param, value);
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  // Frees the key, so callers pass a freshly generated key they do not keep.
  EVP_PKEY_free(key);
  return bytes;
}

// Joins the strings without escaping; the "\\n" used in the cases below becomes a real newline
// once the JSON is decoded.
std::string entry(const std::string& id, const std::string& spkiBase64) {
  return "{\"id\":\"" + id + "\",\"spki\":\"" + spkiBase64 + "\"}";
}

// A detail of nullopt means the error must carry no detail at all.
void expectKeysError(std::string_view text, const std::optional<std::string>& detail) {
  try {
    UpdateKeys::parse(text);
    ADD_FAILURE() << "parsed: " << text;
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "keys_unreadable") << text;
    EXPECT_EQ(e.detail(), detail) << text;
  }
}

TEST(UpdateKeys, IdIsFirstSixteenHexOfTheSha256) {
  EXPECT_EQ(UpdateKeys::idOf(""), "e3b0c44298fc1c14");
  auto signer = UpdateSigner::generate();
  std::string id = UpdateKeys::idOf(signer->publicKey());
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id, UpdateKeys::idOf(signer->publicKey()));
  auto digest = base::Sha256::of(signer->publicKey());
  // Sixteen hex digits are exactly the first 8 digest bytes.
  EXPECT_EQ(id, base::hexOf(digest.data(), 8));
}

TEST(UpdateKeys, MissingOrMalformedKeysMemberGivesAnEmptySet) {
  auto signer = UpdateSigner::generate();
  // A single non-object element, such as 1 or [], empties the set even when a good entry sits
  // beside it.
  for (const std::string& text : std::vector<std::string>{R"({"keys": []})", "{}", R"({"keys": "x"})", R"({"keys": [1]})", R"({"keys": null})",
                           R"({"keys": {"a": 1}})", R"({"keys": [1, )" + signer->publicEntryJSON() + "]}",
                           "{\"keys\": [" + signer->publicEntryJSON() + ", []]}"}) {
    EXPECT_EQ(UpdateKeys::parse(text)->count(), 0u) << text;
  }
}

TEST(UpdateKeys, TextThatIsNotAJsonObjectIsUnreadableWithoutDetail) {
  // Covers text that does not parse, including trailing content after an object, and valid JSON
  // that is not an object.
  for (const char* text : {"[]", "not json", "", "\"keys\"", "{} {}", "{\"keys\": [}", "null", "1"})
    expectKeysError(text, std::nullopt);
}

TEST(UpdateKeys, UnusableEntriesAreSkippedAndTheRestRead) {
  auto signer = UpdateSigner::generate();
  std::string spki = base::base64Encode(signer->publicKey());
  // In order: an empty object, a numeric id, an empty spki, an empty id, no id, a null spki; only
  // the final full entry is read, and the unknown "other" member is ignored.
  std::string text = R"({"keys": [{}, {"id": 7, "spki": ")" + spki + R"("}, {"id": ")" + signer->keyId() +
                     R"(", "spki": ""}, {"id": "", "spki": ")" + spki + R"("}, {"spki": ")" + spki +
                     R"("}, {"id": ")" + signer->keyId() + R"(", "spki": null}, )" + signer->publicEntryJSON() +
                     R"(], "other": true})";
  auto keys = UpdateKeys::parse(text);
  EXPECT_EQ(keys->count(), 1u);
  EXPECT_EQ(keys->ids(), std::vector<std::string>{signer->keyId()});
}

TEST(UpdateKeys, BrokenEntriesDiscardTheWholeSet) {
  auto signer = UpdateSigner::generate();
  std::string good = signer->publicEntryJSON();
  std::string spki = base::base64Encode(signer->publicKey());
  std::string upper = signer->keyId();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // These keys get ids from idOf, so the id check passes and the P-256 checks are what reject
  // them.
  std::string p384 = spkiOf(EVP_EC_gen("P-384"));
  std::string rsa = spkiOf(EVP_RSA_gen(2048));
  std::string trailing = signer->publicKey() + std::string(1, '\0');
  std::string notAKey = "abc";
  std::string compressed = spkiOf(EVP_EC_gen("P-256"), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                  OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
  std::string explicitCurve = spkiOf(EVP_EC_gen("P-256"), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
  // The size asserts confirm that both variants differ from the canonical 91-byte encoding.
  ASSERT_EQ(compressed.size(), 59u);
  ASSERT_GT(explicitCurve.size(), 91u);

  struct Case {
    std::string entry;
    std::string detail;
  };
  // An upper-case id fails the id comparison; the base64 cases fail on an embedded line break, a
  // trailing CRLF, a dropped character and a '$', before any id is checked.
  std::vector<Case> cases = {
      {entry(upper, spki), "key id " + upper + " is not the id of its key (" + signer->keyId() + ")"},
      {entry("k1", spki.substr(0, 60) + "\\n" + spki.substr(60)), "key k1 is not base64"},
      {entry("k2", spki + "\\r\\n"), "key k2 is not base64"},
      {entry("k3", spki.substr(0, spki.size() - 1)), "key k3 is not base64"},
      {entry("k4", "abc$"), "key k4 is not base64"},
      {entry(UpdateKeys::idOf(p384), base::base64Encode(p384)), "key " + UpdateKeys::idOf(p384) + " is not P-256"},
      {entry(UpdateKeys::idOf(rsa), base::base64Encode(rsa)), "key " + UpdateKeys::idOf(rsa) + " is not P-256"},
      {entry(UpdateKeys::idOf(trailing), base::base64Encode(trailing)),
       "key " + UpdateKeys::idOf(trailing) + " is not P-256"},
      {entry(UpdateKeys::idOf(compressed), base::base64Encode(compressed)),
       "key " + UpdateKeys::idOf(compressed) + " is not P-256"},
      {entry(UpdateKeys::idOf(explicitCurve), base::base64Encode(explicitCurve)),
       "key " + UpdateKeys::idOf(explicitCurve) + " is not P-256"},
      {entry(UpdateKeys::idOf(notAKey), base::base64Encode(notAKey)),
       "key " + UpdateKeys::idOf(notAKey) + " is not P-256"},
      // The id test runs first, so a wrong id is reported even for bytes that are no key at all.
      {entry("0000000000000000", base::base64Encode(notAKey)),
       "key id 0000000000000000 is not the id of its key (" + UpdateKeys::idOf(notAKey) + ")"},
  };
  // Each broken entry follows a good one, and the whole parse still throws, so the good key is not
  // kept either.
  for (const Case& c : cases) expectKeysError("{\"keys\": [" + good + ", " + c.entry + "]}", c.detail);
}

TEST(UpdateKeys, AddReplacesAndIdsAreSorted) {
  UpdateKeys keys;
  std::shared_ptr<UpdateSigner> f0, a0;
  // Keys are generated until one id starts with "f0" and another with "0a", so the expected sorted
  // order is known in advance.
  while (!f0 || !a0) {
    auto signer = UpdateSigner::generate();
    if (signer->keyId().starts_with("f0") && !f0) f0 = signer;
    if (signer->keyId().starts_with("0a") && !a0) a0 = signer;
  }
  keys.add(f0->keyId(), f0->publicKey());
  keys.add(a0->keyId(), a0->publicKey());
  // Adding f0 a second time replaces its key, so the count stays at 2.
  keys.add(f0->keyId(), f0->publicKey());
  EXPECT_EQ(keys.count(), 2u);
  EXPECT_EQ(keys.ids(), (std::vector<std::string>{a0->keyId(), f0->keyId()}));
}

TEST(UpdateKeys, SignaturesVerifyOnlyOverTheirOwnBytes) {
  auto signer = UpdateSigner::generate();
  auto keys = signer->asKeys();
  std::string data = "release bytes";
  std::string signature = base::base64Encode(signer->sign(data));
  EXPECT_TRUE(keys->verify(data, signer->keyId(), signature));
  for (size_t i = 0; i < data.size(); ++i) {
    std::string changed = data;
    // Flips the lowest bit of each byte in turn; each changed message must fail.
    changed[i] ^= 0x01;
    EXPECT_FALSE(keys->verify(changed, signer->keyId(), signature)) << i;
  }
  EXPECT_FALSE(keys->verify(data + "x", signer->keyId(), signature));
  // A set holding only a different key does not know this id, so the result is false.
  EXPECT_FALSE(UpdateSigner::generate()->asKeys()->verify(data, signer->keyId(), signature));
}

TEST(UpdateKeys, MalformedVerifyInputsAreFalse) {
  auto signer = UpdateSigner::generate();
  auto keys = signer->asKeys();
  std::string data = "release bytes";
  std::string raw = signer->sign(data);
  // The same 32 bytes as the bound in inScalarRange, so a half equal to them must be refused.
  const std::string order = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                            "\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51"s;
  const std::string zero(32, '\0');
  const std::string r = raw.substr(0, 32), s = raw.substr(32);
  std::string b64 = base::base64Encode(raw);

  struct Case {
    const char* name;
    std::optional<std::string> keyId;
    std::optional<std::string> signature;
  };
  // "r all ones" lies above the bound; "DER form" is refused by length alone, because only the raw
  // 64 bytes are accepted.
  std::vector<Case> cases = {
      {"no key id", std::nullopt, b64},
      {"no signature", signer->keyId(), std::nullopt},
      {"unknown id", "0123456789abcdef", b64},
      {"empty id", "", b64},
      {"63 bytes", signer->keyId(), base::base64Encode(raw.substr(0, 63))},
      {"65 bytes", signer->keyId(), base::base64Encode(raw + "x")},
      {"trailing newline", signer->keyId(), b64 + "\n"},
      {"not base64", signer->keyId(), "!" + b64.substr(1)},
      {"empty signature", signer->keyId(), ""},
      {"r zero", signer->keyId(), base::base64Encode(zero + s)},
      {"s zero", signer->keyId(), base::base64Encode(r + zero)},
      {"r is n", signer->keyId(), base::base64Encode(order + s)},
      {"s is n", signer->keyId(), base::base64Encode(r + order)},
      {"r all ones", signer->keyId(), base::base64Encode(std::string(32, '\xFF') + s)},
      {"DER form", signer->keyId(), base::base64Encode("\x30\x06\x02\x01\x01\x02\x01\x01"s)},
  };
  for (const Case& c : cases) EXPECT_FALSE(keys->verify(data, c.keyId, c.signature)) << c.name;
  // An empty key set refuses every signature.
  EXPECT_FALSE(UpdateKeys().verify(data, signer->keyId(), b64));
}

TEST(UpdateKeys, BuiltInIsTheTestKeyInTheTestBuild) {
  std::string fixture = testing::readFile(std::filesystem::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures/test-keys.json");
  EXPECT_EQ(UpdateKeys::builtInJSON(), fixture);
  auto keys = UpdateKeys::builtIn();
  ASSERT_EQ(keys->count(), 1u);
  auto signer = testing::testSigner();
  EXPECT_EQ(keys->ids(), std::vector<std::string>{signer->keyId()});
  // The built-in key verifies a signature from the test signer, so the test build trusts exactly
  // that key.
  EXPECT_TRUE(keys->verify("x", signer->keyId(), base::base64Encode(signer->sign("x"))));
}

}  // namespace
}  // namespace quorvelle
