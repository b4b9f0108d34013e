#include "install/update_args.h"

#include "base/base64.h"
#include "base/json.h"

namespace quorvelle {

std::string encodeArgs(const std::vector<std::string>& args) {
  std::string json;
  try {
    json = base::writeCompactJson(base::Json(args));
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be JSON; the new version then starts without arguments.
    json = "[]";
  }
  return base::base64Encode(json);
}

std::vector<std::string> decodeArgs(const std::string& text) {
  std::optional<std::string> bytes = base::base64Decode(text);
  if (!bytes) return {};
  try {
    base::Json value = base::parseJson(*bytes);
    if (!value.is_array()) return {};
    std::vector<std::string> args;
    for (const base::Json& element : value) {
      if (!element.is_string()) return {};
      args.push_back(element.get<std::string>());
    }
    return args;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quorvelle
