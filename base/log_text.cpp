/*
 * Makes text fit on one log line. Invalid UTF-8 is repaired first, then each byte is copied unless
 * it begins a control character or a line separator, which is written as a short escape.
 */
#include "base/log_text.h"

#include <cstdio>

#include "base/text.h"

namespace quorvelle::base {

std::string escapeForLog(std::string_view text) {
  std::string valid = isValidUtf8(text) ? std::string(text) : repairUtf8(text);
  std::string out;
  out.reserve(valid.size());
  char buffer[8];
  for (size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080..U+009F
      std::snprintf(buffer, sizeof buffer, "\\u%04x", (static_cast<unsigned char>(valid[i + 1]) & 0x3F) | 0x80);
      out += buffer;
      ++i;
    } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, and all three bytes are
      // consumed.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quorvelle::base
