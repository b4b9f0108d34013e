// Log lines never hold a line break: outside text (an error detail, a key id, a path, a version)
// that reaches a log line has its control characters escaped, so that nobody who controls such
// text can forge further lines in update.log or the app's log.
#pragma once

#include <string>
#include <string_view>

namespace quorvelle::base {

// "\n", "\r" and "\t" as those two-character escapes; other C0 controls and DEL as "\xNN"; C1
// controls and the Unicode line and paragraph separators as "\uNNNN"; invalid UTF-8 as U+FFFD.
std::string escapeForLog(std::string_view text);

}  // namespace quorvelle::base
