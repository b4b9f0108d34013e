#include "install/update_args.h"

#include "base/base64.h"
#include "base/json.h"

namespace quorvelle {

std::string encodeArgs(const std::vector<std::string>& args) {
  std::string json;
  try {
    json = platform::writeCompactJson(platform::Json(args));
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be JSON; the new version then starts without arguments.
    json = "[]";
  }
  return platform::base64Encode(json);
}

std::vector<std::string> decodeArgs(const std::string& text) {
  std::optional<std::string> bytes = platform::base64Decode(text);
  if (!bytes) return {};
  try {
    platform::Json value = platform::parseJson(*bytes);
    if (!value.is_array()) return {};
    std::vector<std::string> args;
    for (const platform::Json& element : value) {
      if (!element.is_string()) return {};
      args.push_back(element.get<std::string>());
    }
    return args;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quorvelle
