// Incremental SHA-256 on OpenSSL (which uses the CPU's SHA instructions where there are any).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvelle::base {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the computation; the object must not be used afterwards.
  Digest finish();

  static Digest of(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, two characters per byte.
std::string hexOf(const void* data, size_t size);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters, as releases name contents.
std::string sha256Hex(std::string_view bytes);

}  // namespace quorvelle::base
