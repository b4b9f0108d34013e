// UpdateEnvelope::open on any bytes, against the test key set. Only UpdateError escapes, with one
// of the envelope's or the manifest's codes; an envelope that opens yields a checked manifest.
// The input is also taken as manifest bytes, signed with a fresh key and wrapped: opening that
// envelope must agree exactly with UpdateManifest::parse of the same bytes.
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/base64.h"
#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"
#include "release/update_signer.h"

using namespace quorvelle;

namespace {

// The public half of tests/fixtures/test-signing-key.pem (tests/fixtures/test-keys.json).
constexpr const char* kTestKeys = R"({
  "keys" : [
    {
      "id" : "3da398e99c6cdf1b",
      "spki" : "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEELF7F2i8wMcCsUgZc/rk7LyRe6OPP84WzJse6BFT/iB+dI2jkta30yGb3BXzYCIO/iq7afBe+OlBYDdSCtkn9g=="
    }
  ]
})";

bool isKnownCode(const std::string& code) {
  return code == "envelope_unreadable" || code == "signature_invalid" || code == "manifest_unreadable" ||
         code == "manifest_format" || code == "manifest_product" || code == "manifest_version" ||
         code == "manifest_exe" || code == "manifest_path" || code == "manifest_hash";
}

struct Opened {
  std::optional<UpdateManifest> manifest;
  std::optional<UpdateError> error;
};

Opened openCatching(std::string_view data, const UpdateKeys& keys) {
  Opened result;
  try {
    result.manifest = UpdateEnvelope::open(data, keys);
  } catch (const UpdateError& error) {
    FUZZ_CHECK(isKnownCode(error.code()));
    result.error = error;
  } catch (const std::exception& other) {
    std::fprintf(stderr, "open let a foreign error escape: %s\n", other.what());
    std::abort();
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<UpdateKeys> testKeys = UpdateKeys::parse(kTestKeys);
  static const std::shared_ptr<UpdateSigner> signer = UpdateSigner::generate();
  static const std::shared_ptr<UpdateKeys> signerKeys = signer->asKeys();
  std::string_view bytes = fuzz::asText(data, size);

  Opened opened = openCatching(bytes, *testKeys);
  if (opened.manifest) opened.manifest->check();  // throws (and so crashes) if open let a bad one through

  // The input as manifest bytes in a correctly signed envelope.
  base::Json envelope = base::Json::object();
  envelope["format"] = 1;
  envelope["keyId"] = signer->keyId();
  envelope["signature"] = base::base64Encode(signer->sign(UpdateEnvelope::signedPayload(bytes)));
  envelope["manifest"] = base::base64Encode(bytes);
  std::string wrapped = base::writeJson(envelope);

  std::optional<UpdateManifest> parsed;
  std::optional<std::string> parseCode;
  try {
    parsed = UpdateManifest::parse(bytes);
  } catch (const UpdateError& error) {
    parseCode = error.code();
  }
  Opened signedOpen = openCatching(wrapped, *signerKeys);
  FUZZ_CHECK(signedOpen.manifest.has_value() == parsed.has_value());
  if (parsed) FUZZ_CHECK(*signedOpen.manifest == *parsed);
  if (parseCode) FUZZ_CHECK(signedOpen.error->code() == *parseCode);

  // The same envelope is refused by a set that does not hold the key, naming the key id.
  Opened foreign = openCatching(wrapped, *testKeys);
  FUZZ_CHECK(foreign.error && foreign.error->code() == "signature_invalid");
  FUZZ_CHECK(foreign.error->detail() == signer->keyId());
  return 0;
}
