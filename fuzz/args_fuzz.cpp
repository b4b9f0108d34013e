// decodeArgs on any text never throws; encodeArgs of a list of valid UTF-8 strings (the input cut
// at NUL bytes) decodes back to the same list, and whatever decodeArgs returns re-encodes to the
// same list.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "install/update_args.h"
#include "base/text.h"

using quorvelle::decodeArgs;
using quorvelle::encodeArgs;

namespace {

std::vector<std::string> decodeCatching(const std::string& text) {
  try {
    return decodeArgs(text);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "decodeArgs threw: %s\n", error.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(quorvelle::fuzz::asText(data, size));

  std::vector<std::string> decoded = decodeCatching(text);
  FUZZ_CHECK(decodeCatching(encodeArgs(decoded)) == decoded);

  std::vector<std::string> list;
  for (auto& piece : quorvelle::fuzz::splitAt(text, '\0')) {
    if (quorvelle::base::isValidUtf8(piece)) list.push_back(std::move(piece));
  }
  // The whole text too, NUL bytes and all, when it is valid UTF-8.
  if (quorvelle::base::isValidUtf8(text)) list.push_back(text);
  FUZZ_CHECK(decodeCatching(encodeArgs(list)) == list);
  FUZZ_CHECK(decodeCatching(encodeArgs({})).empty());
  return 0;
}
