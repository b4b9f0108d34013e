/*
 * Encodes bytes as padded base64 and decodes it strictly. Encoding packs each three bytes into a
 * 24-bit value cut into four 6-bit alphabet indices. Decoding reverses this through a 256-entry
 * table built from the same alphabet at compile time, where -1 marks every byte outside it.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace quorvelle::base {

static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: for 4 bytes, (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // rest is 0, 1 or 2. One leftover byte gives two characters and "==", and two leftover bytes
  // give three characters and "=".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

static constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr auto table = decodeTable();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Padding counts only at the very end: "Zg==" gives 2 and "Zm8=" gives 1. An '=' anywhere else
  // maps to -1 in the table and is refused below.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padded positions count as zero digits, so the 24-bit value lines up as in a full group.
    size_t digits = last ? 4 - padding : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (k < digits) {
        d = table[static_cast<uint8_t>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (digits >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (digits == 4) out += static_cast<char>(v & 0xff);
    // Leftover bits must be zero, so "Zh==", whose 'h' sets low bits that no output byte holds, is
    // refused.
    if (digits == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (digits == 3 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace quorvelle::base
