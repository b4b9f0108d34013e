// Pieces of the apply command that are worth testing on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelle::cli {

// A 32-bit signed decimal: one optional "+" or "-", then one or more ASCII digits and nothing
// else. Leading zeros are allowed. Nothing for anything else, including values out of range.
std::optional<int32_t> parsePid(std::string_view text);

// A finite, non-negative number of seconds in plain decimal notation; nothing otherwise.
std::optional<double> parseSeconds(std::string_view text);

}  // namespace quorvelle::cli
