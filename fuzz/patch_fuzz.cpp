// UpdatePatch on any bytes, in any form (a zstd frame or either approximate form), against a fixed
// reference: it decodes or throws UpdateError, never writes outside the output (an allocation of
// exactly its size, so the sanitizer sees a byte past it), hands on no more than the output holds
// and, when it accepts the patch, has handed on the whole output.
// Input: two bytes of output size, one byte of cut size (how the bytes arrive), then the patch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/update_patch.h"
#include "quorvelle/release/update_error.h"

namespace {

const std::string& reference() {
  static const std::string bytes = [] {
    std::string out(20000, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < out.size(); i += 2) {  // every other byte zero: matches of both kinds
      state = state * 1103515245 + 12345;
      out[i] = static_cast<char>(state >> 16);
    }
    return out;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t outputSize = 1 + (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
  const size_t cut = 1 + data[2];
  data += 3;
  size -= 3;
  auto output = std::make_unique<char[]>(outputSize);
  size_t handed = 0;
  try {
    quorvelle::UpdatePatch patch(reference(), std::span<char>(output.get(), outputSize));
    for (size_t at = 0; at < size; at += cut) {
      patch.feed(reinterpret_cast<const char*>(data) + at, std::min(cut, size - at), [&](const char* bytes, size_t count) {
        if (bytes < output.get() || bytes + count > output.get() + outputSize) __builtin_trap();
        handed += count;
      });
      if (handed > outputSize) __builtin_trap();
    }
    patch.finish();
    if (handed != outputSize) __builtin_trap();
  } catch (const quorvelle::UpdateError&) {
  }
  return 0;
}
