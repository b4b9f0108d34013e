// Strict base64 on any bytes: encoding round-trips, has the padded length and uses only the
// alphabet; decoding arbitrary text, when it succeeds, re-encodes to exactly that text, so there
// is one accepted spelling per byte string.
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/base64.h"

using quorvelle::base::base64Decode;
using quorvelle::base::base64Encode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = quorvelle::fuzz::asText(data, size);

  std::string encoded = base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos);
  auto back = base64Decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == bytes);

  if (auto decoded = base64Decode(bytes)) {
    FUZZ_CHECK(base64Encode(*decoded) == bytes);
  }
  return 0;
}
