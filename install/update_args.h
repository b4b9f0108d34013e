// How the app's own launch arguments travel on the helper's command line: base64 of a compact
// JSON array of strings.
#pragma once

#include <string>
#include <vector>

namespace quorvelle {

std::string encodeArgs(const std::vector<std::string>& args);
// Any failure gives the empty list; never throws.
std::vector<std::string> decodeArgs(const std::string& text);

}  // namespace quorvelle
