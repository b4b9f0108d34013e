// Names in a release folder's content store, files/: every release file is stored under its
// SHA-256, and a binary patch from old content to new under "<new>.from-<old>". The release tool
// writes these names and the client asks for them, so both take them, and which files have
// patches at all, from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelle {

inline constexpr std::string_view patchInfix = ".from-";

// Files smaller than this are fetched whole and get no patch: a patch would save less than the
// round trip asking for one may cost.
inline constexpr int64_t patchMinimumSize = 65536;

// The store name of the patch that turns the content `from` into `to` (SHA-256, lower-case hex).
inline std::string patchName(const std::string& to, const std::string& from) {
  return to + std::string(patchInfix) + from;
}

}  // namespace quorvelle
