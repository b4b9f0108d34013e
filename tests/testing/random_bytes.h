// Reproducible bytes for release files, and the same bytes as a rebuilt binary differs from them.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace quorvelle::testing {

inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// `bytes` with `count` runs of `run` bytes overwritten at places spread over it.
inline std::string changedAt(std::string bytes, int count, unsigned seed, size_t run) {
  std::mt19937 generator(seed);
  for (int i = 0; i < count; ++i) {
    size_t at = generator() % (bytes.size() - run);
    for (size_t k = 0; k < run; ++k) bytes[at + k] = static_cast<char>(generator());
  }
  return bytes;
}

}  // namespace quorvelle::testing
