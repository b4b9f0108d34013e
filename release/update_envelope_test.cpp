/*
 * Tests creating and opening signed envelopes. It covers the written layout, the order in which
 * faults are reported, the limit on nesting depth, and that the signature is checked before the
 * manifest is parsed. It also covers envelopes that carry several signatures. Each fixture
 * generates a fresh key, so tests share no key.
 */
#include "quorvelle/release/update_envelope.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

using Json = nlohmann::ordered_json;

// The notes hold a "/" and one path holds a non-ASCII character, so the bytes need more than plain
// text to round-trip. Each hash is 64 characters, the length of a hex SHA-256 digest.
UpdateManifest sampleManifest() {
  UpdateManifest manifest("kivran-mac", "2.4.1", "Contents/MacOS/Kivran");
  manifest.commit = "abc123";
  manifest.issued = 1700000000000;
  manifest.minVersion = "2.0";
  manifest.notes["en"] = "Faster/better";
  manifest.notes["de"] = "Schneller";
  manifest.files.push_back({"Contents/MacOS/Kivran", 3, std::string(64, 'a'), true});
  manifest.files.push_back({"Contents/Resources/ü.txt", 5, std::string(64, 'b'), false});
  return manifest;
}

// The signer, its key set and the envelope are built again for each test. The key set trusts only
// this signer's key.
struct Fixture : ::testing::Test {
  std::shared_ptr<UpdateSigner> signer = UpdateSigner::generate();
  std::shared_ptr<UpdateKeys> keys = signer->asKeys();
  UpdateManifest manifest = sampleManifest();
  std::string envelope = UpdateEnvelope::create(manifest, *signer);

  Json parsed() const { return Json::parse(envelope); }

  // Fails the test if open() succeeds. Otherwise it compares the code text and the optional
  // detail, where nullopt means the error carries no detail.
  void expectError(std::string_view data, const std::string& code, const std::optional<std::string>& detail) {
    try {
      UpdateEnvelope::open(data, *keys);
      ADD_FAILURE() << "opened: " << data;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), code) << data;
      EXPECT_EQ(e.detail(), detail) << data;
    }
  }
};

TEST(UpdateEnvelope, SignedPayloadIsLabelThenBytes) {
  // The label is 29 bytes and ends in a newline. So the payload for "abc" is 29 + 3 = 32 bytes.
  EXPECT_EQ(UpdateEnvelope::label().size(), 29u);
  EXPECT_EQ(UpdateEnvelope::label().back(), '\n');
  EXPECT_EQ(UpdateEnvelope::signedPayload(""), "Quorvelle update manifest v1\n");
  EXPECT_EQ(UpdateEnvelope::signedPayload("abc"), "Quorvelle update manifest v1\nabc");
  EXPECT_EQ(UpdateEnvelope::signedPayload("abc").size(), 32u);
}

using UpdateEnvelopeOpen = Fixture;

TEST_F(UpdateEnvelopeOpen, CreatedEnvelopeOpensToTheSameManifest) {
  EXPECT_EQ(UpdateEnvelope::open(envelope, *keys), manifest);
  Json json = parsed();
  EXPECT_EQ(json["format"], 1);
  EXPECT_EQ(json["keyId"], signer->keyId());
  // 88 base64 characters encode 64 bytes: 64 / 3 rounds up to 22 groups of 4 characters each.
  EXPECT_EQ(json["signature"].get<std::string>().size(), 88u);
  // The manifest member is the base64 of exactly the bytes toBytes() gives, with nothing added.
  EXPECT_EQ(*base::base64Decode(json["manifest"].get<std::string>()), manifest.toBytes());
}

TEST_F(UpdateEnvelopeOpen, WrittenWithMembersInOrderAndSlashesAsThemselves) {
  std::vector<std::string> order;
  Json json = parsed();
  for (auto it = json.begin(); it != json.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"format", "keyId", "signature", "manifest"}));
  // No "\/" escape appears, so base64 and paths are written as plain "/".
  EXPECT_EQ(envelope.find("\\/"), std::string::npos);
  // The output is indented by two spaces, with each member on its own line.
  EXPECT_NE(envelope.find("\n  \"keyId\""), std::string::npos) << envelope;
  std::string written = UpdateEnvelope("k/1", "s/2", "m/3").toJSON();
  EXPECT_NE(written.find("\"m/3\""), std::string::npos) << written;
  EXPECT_EQ(written.find('\\'), std::string::npos) << written;
}

// Member order, indentation, unknown members, and a missing or null format all still open. A
// missing or null format reads as the default, 1.
TEST_F(UpdateEnvelopeOpen, LayoutOfTheEnvelopeTextDoesNotMatter) {
  Json json = parsed();
  Json reordered;
  for (const char* name : {"manifest", "signature", "extra", "keyId", "format"})
    reordered[name] = json.contains(name) ? json[name] : Json("ignored");
  Json withoutFormat = json;
  withoutFormat.erase("format");
  Json nullFormat = json;
  nullFormat["format"] = nullptr;
  for (const std::string& text : {json.dump(), json.dump(7), reordered.dump(1, '\t'), withoutFormat.dump(),
                                  nullFormat.dump()})
    EXPECT_EQ(UpdateEnvelope::open(text, *keys), manifest) << text;
}

// Each case holds two faults, or one fault placed just before a later check, to show which check
// reports first. Format comes first, then base64, then the signature, then the manifest.
TEST_F(UpdateEnvelopeOpen, RefusalsComeInOrder) {
  Json json = parsed();
  auto with = [&](const char* name, Json value) {
    Json changed = json;
    changed[name] = std::move(value);
    return changed.dump(2);
  };
  std::string manifestB64 = json["manifest"];
  std::string bytes = manifest.toBytes();
  std::string tampered = bytes;
  // Flipping the low bit of the middle byte keeps valid base64, so the fault reaches the signature
  // check.
  tampered[tampered.size() / 2] ^= 0x01;
  // A line break after 76 characters makes the base64 text refused, not decoded.
  std::string wrapped = manifestB64.substr(0, 76) + "\n" + manifestB64.substr(76);
  // This envelope is signed with a key outside the set. The detail is that envelope's own key id.
  std::string otherKeyEnvelope = UpdateEnvelope::create(manifest, *UpdateSigner::generate());
  std::string otherKeyId = Json::parse(otherKeyEnvelope)["keyId"];

  struct Case {
    const char* name;
    std::string data;
    std::string code;
    std::optional<std::string> detail;
  };
  std::vector<Case> cases = {
      {"format 2", with("format", 2), "envelope_unreadable", std::nullopt},
      {"format 2 before broken base64", Json{{"format", 2}, {"manifest", "!!"}}.dump(), "envelope_unreadable",
       std::nullopt},
      {"broken base64 before signature", Json{{"manifest", "!!"}}.dump(), "envelope_unreadable",
       "manifest is not base64"},
      {"broken base64", with("manifest", manifestB64.substr(1)), "envelope_unreadable", "manifest is not base64"},
      {"manifest over lines", with("manifest", wrapped), "envelope_unreadable", "manifest is not base64"},
      {"one byte changed", with("manifest", base::base64Encode(tampered)), "signature_invalid", signer->keyId()},
      {"key not in set", otherKeyEnvelope, "signature_invalid", otherKeyId},
      {"empty object", "{}", "signature_invalid", ""},
      {"odd key id kept as it stood", with("keyId", " Not An Id "), "signature_invalid", " Not An Id "},
      {"signature with newline", with("signature", json["signature"].get<std::string>() + "\n"), "signature_invalid",
       signer->keyId()},
      {"signature is 63 bytes",
       with("signature", base::base64Encode(base::base64Decode(json["signature"].get<std::string>())->substr(1))),
       "signature_invalid", signer->keyId()},
  };
  // SCOPED_TRACE adds the case name to any failure reported inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.data, c.code, c.detail);
  }
}

// Wrong member types, a top level that is not an object, text that is not JSON, empty text and
// trailing bytes all give envelope_unreadable. The detail is the reader's own message, and it is
// never empty here.
TEST_F(UpdateEnvelopeOpen, UnreadableTextNamesTheReadersFault) {
  Json json = parsed();
  Json stringFormat = json;
  stringFormat["format"] = "1";
  Json numberKey = json;
  numberKey["keyId"] = 5;
  for (const std::string& text : {stringFormat.dump(), numberKey.dump(), std::string("[]"), std::string("not json"),
                                  std::string(""), envelope + "x"}) {
    try {
      UpdateEnvelope::open(text, *keys);
      ADD_FAILURE() << "opened: " << text;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "envelope_unreadable") << text;
      ASSERT_TRUE(e.detail().has_value()) << text;
      EXPECT_FALSE(e.detail()->empty()) << text;
    }
  }
}

// Nesting deeper than maxDepth is refused with the same detail wherever it sits. That includes
// members open() never reads and a body as large as maxBytes.
TEST_F(UpdateEnvelopeOpen, DeepNestingIsRefusedBeforeItIsRead) {
  const int bound = UpdateEnvelope::maxDepth;
  ASSERT_EQ(bound, 8);
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Replaces the envelope's opening brace with an "extra" member, so `value` sits one level inside
  // the envelope object.
  auto withExtra = [&](const std::string& value) {
    // A member of the envelope's own, ahead of the four that matter.
    return "{\"extra\": " + value + "," + envelope.substr(envelope.find('{') + 1);
  };
  const std::string detail = "nested deeper than 8 levels";
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"the largest body a client reads, all brackets", std::string(4194304, '[')},
      {"brackets, closed", nested(bound + 1)},
      {"in a member nobody reads", withExtra(nested(bound))},
      {"in the manifest member", "{\"manifest\": " + nested(bound) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.data, "envelope_unreadable", detail);
  }
  // The envelope's own level and seven more are still JSON the envelope may carry.
  EXPECT_EQ(UpdateEnvelope::open(withExtra(nested(bound - 1)), *keys), manifest);
  // Mixed objects and arrays three levels deep inside the envelope, four in all, also open.
  EXPECT_EQ(UpdateEnvelope::open(withExtra("{\"a\": [1, {\"b\": null}]}"), *keys), manifest);
}

// The signature is judged before the manifest is read, and a signed manifest is still checked.
TEST_F(UpdateEnvelopeOpen, ManifestIsParsedOnlyAfterTheSignature) {
  std::string garbage = "not a manifest";
  // The signature is 64 bytes of 0x01 over bytes that are not a manifest. The signature fault is
  // reported, so the bytes were never parsed.
  UpdateEnvelope unsigned_(signer->keyId(), base::base64Encode(std::string(64, '\1')), base::base64Encode(garbage));
  expectError(unsigned_.toJSON(), "signature_invalid", signer->keyId());

  UpdateEnvelope signedGarbage(signer->keyId(),
                               base::base64Encode(signer->sign(UpdateEnvelope::signedPayload(garbage))),
                               base::base64Encode(garbage));
  // Once the signature verifies, the same bytes do reach the parser, which refuses them as
  // manifest_unreadable.
  try {
    UpdateEnvelope::open(signedGarbage.toJSON(), *keys);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "manifest_unreadable");
  }

  // A signed manifest still goes through the manifest's own checks. A bad product gives
  // manifest_product with the product as the detail.
  UpdateManifest bad = manifest;
  bad.product = "Bad";
  std::string badBytes = bad.toBytes();
  UpdateEnvelope signedBad(signer->keyId(), base::base64Encode(signer->sign(UpdateEnvelope::signedPayload(badBytes))),
                           base::base64Encode(badBytes));
  expectError(signedBad.toJSON(), "manifest_product", "Bad");
}

// create() runs check() before toBytes() and signing, so a format of 2 fails without ever using
// the key.
TEST(UpdateEnvelope, CreateChecksBeforeSigning) {
  auto signer = UpdateSigner::generate();
  UpdateManifest manifest = sampleManifest();
  manifest.format = 2;
  try {
    UpdateEnvelope::create(manifest, *signer);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "manifest_format");
    EXPECT_EQ(e.detail(), "format 2");
  }
}

TEST(UpdateEnvelope, TestSigningKeyOpensWithTheBuiltInKeys) {
  // The test signer's key is the single built-in key. The second open below shows a freshly
  // generated key is not accepted by it.
  auto signer = testing::testSigner();
  auto builtIn = UpdateKeys::builtIn();
  ASSERT_EQ(builtIn->count(), 1u);
  UpdateManifest manifest = sampleManifest();
  EXPECT_EQ(UpdateEnvelope::open(UpdateEnvelope::create(manifest, *signer), *builtIn), manifest);
  try {
    UpdateEnvelope::open(UpdateEnvelope::create(manifest, *UpdateSigner::generate()), *builtIn);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "signature_invalid");
  }
}

// --- More than one signature ------------------------------------------------------------------

// An old key and a new one, and the key sets of builds that trust either or both.
struct TwoKeys : ::testing::Test {
  std::shared_ptr<UpdateSigner> oldKey = UpdateSigner::generate();
  std::shared_ptr<UpdateSigner> newKey = UpdateSigner::generate();
  UpdateManifest manifest = sampleManifest();
  // The first signer fills the keyId and signature pair; the second goes into "signatures".
  std::string envelope = UpdateEnvelope::create(manifest, {oldKey, newKey});

  // Builds a key set from the public keys of the given signers only.
  std::shared_ptr<UpdateKeys> trusting(const std::vector<std::shared_ptr<UpdateSigner>>& signers) const {
    auto keys = std::make_shared<UpdateKeys>();
    for (const auto& signer : signers) keys->add(signer->keyId(), signer->publicKey());
    return keys;
  }

  // What a reader that knows only the keyId/signature pair accepts.
  bool pairAloneVerifies(const std::string& text, const UpdateKeys& keys) const {
    Json json = Json::parse(text);
    auto bytes = base::base64Decode(json["manifest"].get<std::string>());
    // Reads only the pair and ignores "signatures". This stands for a reader that knows nothing of
    // that member.
    return bytes && keys.verify(UpdateEnvelope::signedPayload(*bytes), json["keyId"].get<std::string>(),
                                json["signature"].get<std::string>());
  }
};

TEST_F(TwoKeys, TheFirstKeySignsThePairAndTheOthersFollowInSignatures) {
  Json json = Json::parse(envelope);
  std::vector<std::string> order;
  for (const auto& [name, value] : json.items()) order.push_back(name);
  // "signatures" is written last, after the four members of a single-signer envelope.
  EXPECT_EQ(order, (std::vector<std::string>{"format", "keyId", "signature", "manifest", "signatures"}));
  EXPECT_EQ(json["keyId"], oldKey->keyId());
  ASSERT_EQ(json["signatures"].size(), 1u);
  EXPECT_EQ(json["signatures"][0]["keyId"], newKey->keyId());
  // The extra signature has the same 88-character length as the pair's.
  EXPECT_EQ(json["signatures"][0]["signature"].get<std::string>().size(), 88u);
  // One signer writes the envelope as before, without the member.
  EXPECT_FALSE(Json::parse(UpdateEnvelope::create(manifest, {newKey})).contains("signatures"));
}

TEST_F(TwoKeys, OpensWithOldOnlyNewOnlyAndBothKeysButNotWithAnother) {
  EXPECT_EQ(UpdateEnvelope::open(envelope, *trusting({oldKey})), manifest);
  EXPECT_EQ(UpdateEnvelope::open(envelope, *trusting({newKey})), manifest);
  EXPECT_EQ(UpdateEnvelope::open(envelope, *trusting({oldKey, newKey})), manifest);
  // A client that reads only the pair still accepts it when it trusts the first key.
  EXPECT_TRUE(pairAloneVerifies(envelope, *trusting({oldKey})));
  // A pair-only reader that trusts just the new key refuses, because the pair holds the old key's
  // signature.
  EXPECT_FALSE(pairAloneVerifies(envelope, *trusting({newKey})));
  try {
    UpdateEnvelope::open(envelope, *trusting({UpdateSigner::generate()}));
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "signature_invalid");
    // Even after the extra entries were tried, the detail stays the pair's key id.
    EXPECT_EQ(e.detail(), oldKey->keyId()) << "the detail stays the keyId of the pair";
  }
}

// Each signature is checked against its own key id and the exact manifest bytes. Moving a
// signature to another id, or changing the manifest, fails.
TEST_F(TwoKeys, AnExtraSignatureMustVerifyUnderItsOwnKeyId) {
  Json json = Json::parse(envelope);
  const std::string newSignature = json["signatures"][0]["signature"];
  auto expectRefused = [&](const Json& changed, const std::string& code) {
    try {
      UpdateEnvelope::open(changed.dump(), *trusting({newKey}));
      ADD_FAILURE() << changed.dump();
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), code) << changed.dump();
    }
  };
  Json forged = json;
  forged["signatures"][0]["signature"] = json["signature"];  // the old key's signature under the new id
  expectRefused(forged, "signature_invalid");
  Json renamed = json;
  renamed["keyId"] = newKey->keyId();  // the new key's id on the old key's signature
  renamed["signatures"] = Json::array();
  expectRefused(renamed, "signature_invalid");
  Json otherManifest = json;
  UpdateManifest changed = manifest;
  changed.version = "9.9";
  otherManifest["manifest"] = base::base64Encode(changed.toBytes());
  // Changing the version changes the bytes, so no signature matches any more.
  expectRefused(otherManifest, "signature_invalid");
  // The same signature listed again, or beside entries of unknown keys, still verifies.
  Json crowded = json;
  crowded["signatures"] = Json::array();
  // open() tries each key id once. The five entries with the same unknown id cost one look-up, and
  // then the real entry verifies.
  for (int i = 0; i < 5; ++i) crowded["signatures"].push_back({{"keyId", "0123456789abcdef"}, {"signature", newSignature}});
  crowded["signatures"].push_back({{"keyId", newKey->keyId()}, {"signature", newSignature}});
  EXPECT_EQ(UpdateEnvelope::open(crowded.dump(), *trusting({newKey})), manifest);
}

TEST_F(TwoKeys, SignaturesOfAnotherShapeOrTooManyMakeTheEnvelopeUnreadable) {
  Json json = Json::parse(envelope);
  const std::string entry = json["signatures"][0].dump();
  std::string many = "[";
  // The loop runs from 0 to maxSignatures inclusive, so it builds maxSignatures + 1 entries, one
  // over the limit.
  for (size_t i = 0; i <= UpdateEnvelope::maxSignatures; ++i) many += (i ? "," : "") + entry;
  many += "]";
  // These are a string, an array of numbers, an object instead of an array, an entry with a number
  // as keyId, and too many entries. Each one is refused as unreadable, not as a bad signature.
  for (const std::string& value : {std::string("\"x\""), std::string("[1]"), std::string("{}"),
                                   std::string("[{\"keyId\": 5}]"), many}) {
    Json changed = json;
    changed["signatures"] = Json::parse(value);
    try {
      UpdateEnvelope::open(changed.dump(), *trusting({oldKey, newKey}));
      ADD_FAILURE() << value;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "envelope_unreadable") << value;
    }
  }
  Json none = json;
  none["signatures"] = nullptr;
  // A null "signatures" member reads as no extra signatures. The pair alone still verifies under
  // the old key.
  EXPECT_EQ(UpdateEnvelope::open(none.dump(), *trusting({oldKey})), manifest);
}

TEST_F(TwoKeys, CreateRefusesNoSignerAndOneKeyTwice) {
  // One list is empty and the other repeats oldKey. Both are refused with key_unreadable before
  // anything is signed.
  for (const auto& signers : {std::vector<std::shared_ptr<UpdateSigner>>{},
                              std::vector<std::shared_ptr<UpdateSigner>>{oldKey, newKey, oldKey}}) {
    try {
      UpdateEnvelope::create(manifest, signers);
      ADD_FAILURE();
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "key_unreadable");
    }
  }
}

}  // namespace
}  // namespace quorvelle
