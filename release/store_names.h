// Names in a release folder's content store, files/: every release file is stored under its
// SHA-256, and a binary patch from old content to new under "<new>.from-<old>". The release tool
// writes these names and the client asks for them, so both take them from here.
#pragma once

#include <string>
#include <string_view>

namespace quorvelle {

inline constexpr std::string_view patchInfix = ".from-";

// The store name of the patch that turns the content `from` into `to` (SHA-256, lower-case hex).
inline std::string patchName(const std::string& to, const std::string& from) {
  return to + std::string(patchInfix) + from;
}

}  // namespace quorvelle
