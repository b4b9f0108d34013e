// The sample both patch benchmarks use: a large real binary from this machine and a changed copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace quorvelle::bench {

// The largest shared library of this machine up to 64 MiB.
inline std::filesystem::path largestLibrary() {
  std::filesystem::path best;
  uintmax_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.path().filename().string().find(".so") == std::string::npos) continue;
    uintmax_t s = entry.file_size(ec);
    if (!ec && s > size && s <= (64u << 20)) {
      best = entry.path();
      size = s;
    }
  }
  if (best.empty()) throw std::runtime_error("no shared library found");
  return best;
}

// `old` with a `block`-byte run of new random bytes at a fixed pseudo-random place in every 64 KiB
// (2 KiB: about 3 %). Random bytes are the worst case for a patch: it can only carry them as they are.
inline std::string changed(std::string bytes, size_t block = 2048) {
  std::mt19937_64 random(2024);
  for (size_t start = 0; start + 65536 <= bytes.size(); start += 65536) {
    const size_t at = start + random() % (65536 - block);
    for (size_t i = at; i < at + block; ++i) bytes[i] = static_cast<char>(random());
  }
  return bytes;
}

}  // namespace quorvelle::bench
