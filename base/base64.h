// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::base {

std::string base64Encode(std::string_view bytes);

// Strict decoding: the length is a multiple of 4, only the alphabet and final padding appear, no
// white space, and unused trailing bits are zero. Anything else gives nothing.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorvelle::base
