// UpdateKeys::parse and verify on any input. The input is cut at NUL bytes: piece 0 is keys JSON,
// pieces 1 to 3 are the signed data, a key id and a signature. parse only raises
// "keys_unreadable"; a parsed set lists sorted, well-formed ids; verify never throws, is false for
// ids the set does not hold, and agrees with a signature made by a known key.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/base64.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"

using namespace quorvelle;

namespace {

constexpr const char* kTestKeys =
    R"({"keys":[{"id":"3da398e99c6cdf1b","spki":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEELF7F2i8wMcCsUgZc/rk7LyRe6OPP84WzJse6BFT/iB+dI2jkta30yGb3BXzYCIO/iq7afBe+OlBYDdSCtkn9g=="}]})";

bool isKeyId(const std::string& id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool verifyCatching(const UpdateKeys& keys, std::string_view data, const std::optional<std::string>& id,
                    const std::optional<std::string>& signature) {
  try {
    return keys.verify(data, id, signature);
  } catch (...) {
    std::fprintf(stderr, "verify threw\n");
    std::abort();
  }
}

void checkVerify(const UpdateKeys& keys, const std::string& data, const std::string& id, const std::string& signature) {
  auto ids = keys.ids();
  bool held = std::find(ids.begin(), ids.end(), id) != ids.end();
  bool ok = verifyCatching(keys, data, id, signature);
  if (ok) {
    FUZZ_CHECK(held);
    auto raw = base::base64Decode(signature);
    FUZZ_CHECK(raw && raw->size() == 64);
  }
  FUZZ_CHECK(!verifyCatching(keys, data, std::nullopt, signature));
  FUZZ_CHECK(!verifyCatching(keys, data, id, std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<UpdateKeys> fixedKeys = UpdateKeys::parse(kTestKeys);
  static const std::shared_ptr<UpdateSigner> signer = UpdateSigner::generate();
  static const std::shared_ptr<UpdateKeys> signerKeys = signer->asKeys();

  auto pieces = fuzz::splitAt(fuzz::asText(data, size), '\0');
  std::string json = pieces[0];
  std::string signedData = fuzz::pieceAt(pieces, 1);
  std::string id = fuzz::pieceAt(pieces, 2);
  std::string signature = fuzz::pieceAt(pieces, 3);

  std::shared_ptr<UpdateKeys> parsed;
  try {
    parsed = UpdateKeys::parse(json);
  } catch (const UpdateError& error) {
    FUZZ_CHECK(error.code() == "keys_unreadable");
  }
  if (parsed) {
    auto ids = parsed->ids();
    FUZZ_CHECK(ids.size() == parsed->count());
    FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()));
    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    for (const auto& held : ids) FUZZ_CHECK(isKeyId(held));
    checkVerify(*parsed, signedData, id, signature);
  }
  checkVerify(*fixedKeys, signedData, id, signature);
  FUZZ_CHECK(isKeyId(UpdateKeys::idOf(signedData)));
  // An id that the fixed set does not hold never verifies, whatever the signature.
  if (id != "3da398e99c6cdf1b") FUZZ_CHECK(!verifyCatching(*fixedKeys, signedData, id, signature));

  // A genuine signature over the data verifies; the fuzzed one is judged by the same key without
  // crashing, and a signature of the wrong size never verifies.
  std::string genuine = base::base64Encode(signer->sign(signedData));
  FUZZ_CHECK(verifyCatching(*signerKeys, signedData, signer->keyId(), genuine));
  bool fuzzed = verifyCatching(*signerKeys, signedData, signer->keyId(), signature);
  if (fuzzed) FUZZ_CHECK(base::base64Decode(signature)->size() == 64);
  return 0;
}
