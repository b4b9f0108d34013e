// Unicode text rules shared by the module: UTF-16 ordering and length, full lower-casing, white
// space trimming and UTF-8 repair. (Outside text in log lines is escaped by base/log_text.h.)
// Invalid UTF-8 is read as U+FFFD, one per bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::base {

// Compares two UTF-8 texts as sequences of UTF-16 code units (negative, 0, positive).
int compareUtf16(std::string_view a, std::string_view b);
size_t utf16Length(std::string_view utf8);

// Full Unicode lower-casing (special casing included), independent of any locale.
std::string lowercase(std::string_view utf8);

// Removes Unicode horizontal white space (space separators and tab) from both ends. Line breaks stay.
std::string trimHorizontal(std::string_view utf8);

// Removes Unicode white space and line breaks from both ends.
std::string trimWhitespace(std::string_view utf8);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string repairUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

// How many bytes of outside text an error quotes at most: a hostile body of megabytes must make a
// short error, log line and event all the same.
constexpr size_t quotedTextMost = 200;

// `text` when it has at most `most` bytes. Otherwise its first `most` bytes or fewer, never half a
// UTF-8 character, then "… (N bytes)" with N its whole length.
std::string shortened(std::string_view text, size_t most = quotedTextMost);

}  // namespace quorvelle::base
