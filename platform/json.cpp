/*
 * Wraps the JSON library for reading and writing documents, turning every library exception into
 * JsonError. The read helpers share one rule: a member that is missing or null gives the fallback
 * or an empty result, while a member of the wrong type throws a JsonError naming it. Numbers are
 * read as int64_t when they hold an integer exactly, whatever form they were written in.
 */
#include "platform/json.h"

#include <cmath>

namespace quorvelle::platform {

Json parseJson(std::string_view bytes) {
  try {
    // Exceptions are on and comments are refused, so any malformed text throws.
    return Json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

Json parseJsonObject(std::string_view bytes) {
  Json value = parseJson(bytes);
  if (!value.is_object()) throw JsonError("the top level is not a JSON object");
  return value;
}

static const Json* present(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] static void wrongType(const char* name, const char* expected) {
  throw JsonError(std::string("member \"") + name + "\" is not " + expected);
}

std::string readString(const Json& object, const char* name, const std::string& fallback) {
  const Json* value = present(object, name);
  if (!value) return fallback;
  if (!value->is_string()) wrongType(name, "a string");
  return value->get<std::string>();
}

int64_t readInt(const Json& object, const char* name, int64_t fallback) {
  const Json* value = present(object, name);
  if (!value) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    // An unsigned value above INT64_MAX falls through to the type error.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (value->is_number_float()) {
    // A whole number written with a fraction (2.0) is still that integer.
    double d = value->get<double>();
    // 2.0 gives 2, while 2.5, NaN, infinity and 1e19 fail the test and throw; the bounds keep the
    // cast inside int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  wrongType(name, "an integer");
}

bool readBool(const Json& object, const char* name, bool fallback) {
  const Json* value = present(object, name);
  if (!value) return fallback;
  if (!value->is_boolean()) wrongType(name, "a boolean");
  return value->get<bool>();
}

std::vector<std::string> readStringList(const Json& object, const char* name) {
  const Json* value = present(object, name);
  std::vector<std::string> list;
  if (!value) return list;
  if (!value->is_array()) wrongType(name, "an array of strings");
  for (const Json& element : *value) {
    if (!element.is_string()) wrongType(name, "an array of strings");
    list.push_back(element.get<std::string>());
  }
  return list;
}

std::map<std::string, std::string> readStringMap(const Json& object, const char* name) {
  const Json* value = present(object, name);
  std::map<std::string, std::string> map;
  if (!value) return map;
  if (!value->is_object()) wrongType(name, "an object of strings");
  // Each member's key comes from the iterator, and the map orders the entries by key.
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it->is_string()) wrongType(name, "an object of strings");
    map.emplace(it.key(), it->get<std::string>());
  }
  return map;
}

// Null when the member is missing or null; the caller iterates the array itself.
const Json* readArray(const Json& object, const char* name) {
  const Json* value = present(object, name);
  if (value && !value->is_array()) wrongType(name, "an array");
  return value;
}

std::string writeJson(const Json& value) {
  try {
    // Uses a two-space indent and keeps non-ASCII text as is; strict handling throws on a string
    // that is not valid UTF-8.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

std::string writeCompactJson(const Json& value) {
  try {
    // An indent of -1 writes everything on one line with no added whitespace.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

}  // namespace quorvelle::platform
