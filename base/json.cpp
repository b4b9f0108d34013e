#include "base/json.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::base {

Json parseJson(std::string_view bytes) {
  try {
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

namespace {

// The SAX side of parseJsonMembers: builds only the named members of the top-level object, and
// the whole tree of the members named in `whole`, at most `maxValues` values of them in all.
class MemberReader {
 public:
  MemberReader(const std::vector<std::string>& names, int maxDepth, const std::vector<std::string>& whole,
               size_t maxValues)
      : names_(names), maxDepth_(maxDepth), whole_(whole), maxValues_(maxValues) {}

  Json result = Json::object();
  bool topIsObject = false;

  bool null() { return value(nullptr); }
  bool boolean(bool value) { return this->value(value); }
  bool number_integer(Json::number_integer_t value) { return this->value(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return this->value(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return this->value(value); }
  // The lexer hands its own buffer over for moving, which saves a copy of a large member.
  bool string(Json::string_t& value) { return this->value(std::move(value)); }
  bool binary(Json::binary_t&) { return true; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1 && topIsObject) {
      keeping_ = std::find(names_.begin(), names_.end(), name) != names_.end();
      if (keeping_) key_ = name;
    } else if (!building_.empty() && depth_ == static_cast<int>(building_.size()) + 1) {
      innerKey_ = name;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw JsonError(error.what());
  }

 private:
  bool value(Json read) {
    keep(std::move(read));
    return true;  // a SAX handler that answers false stops the parse
  }

  // Where a value read now goes: the top-level member, the tree being built, or nowhere.
  Json* keep(Json value) {
    // Only a value right below the top-level object belongs to a member; as with the tree
    // reader, the last of two equal keys wins.
    if (depth_ == 1 && topIsObject && keeping_) {
      Json& member = result[key_];
      member = std::move(value);
      return &member;
    }
    // Inside a whole member: only values directly inside the innermost open container.
    if (building_.empty() || depth_ != static_cast<int>(building_.size()) + 1) return nullptr;
    if (++values_ > maxValues_) {
      throw JsonError("member \"" + key_ + "\" holds more than " + std::to_string(maxValues_) + " values");
    }
    Json& into = *building_.back();
    if (into.is_array()) {
      into.push_back(std::move(value));
      return &into.back();
    }
    Json& member = into[innerKey_];
    member = std::move(value);
    return &member;
  }

  bool open(Json empty) {
    if (depth_ == 0) {
      topIsObject = empty.is_object();
    } else {
      Json* kept = keep(std::move(empty));
      // The chain of open containers of a whole member; a container's address holds while only
      // its innermost descendant grows.
      const bool whole = depth_ == 1 && kept && std::find(whole_.begin(), whole_.end(), key_) != whole_.end();
      if (whole || (kept && !building_.empty())) building_.push_back(kept);
    }
    if (++depth_ > maxDepth_) throw JsonError("nested deeper than " + std::to_string(maxDepth_) + " levels");
    return true;
  }

  bool close() {
    if (!building_.empty() && depth_ == static_cast<int>(building_.size()) + 1) building_.pop_back();
    --depth_;
    return true;
  }

  const std::vector<std::string>& names_;
  const int maxDepth_;
  const std::vector<std::string>& whole_;
  const size_t maxValues_;
  int depth_ = 0;
  bool keeping_ = false;
  std::string key_;
  std::string innerKey_;
  std::vector<Json*> building_;
  size_t values_ = 0;
};

}  // namespace

Json parseJsonMembers(std::string_view bytes, const std::vector<std::string>& names, int maxDepth,
                      const std::vector<std::string>& whole, size_t maxValues) {
  MemberReader reader(names, maxDepth, whole, maxValues);
  // Strict as parseJson: nothing may follow the value, and comments are not JSON.
  Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  if (!reader.topIsObject) throw JsonError("the top level is not a JSON object");
  return std::move(reader.result);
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
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (value->is_number_float()) {
    // A whole number written with a fraction (2.0) is still that integer.
    double d = value->get<double>();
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
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it->is_string()) wrongType(name, "an object of strings");
    map.emplace(it.key(), it->get<std::string>());
  }
  return map;
}

const Json* readArray(const Json& object, const char* name) {
  const Json* value = present(object, name);
  if (value && !value->is_array()) wrongType(name, "an array");
  return value;
}

std::string writeJson(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

std::string writeCompactJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

Json parseJsonOrDiscarded(std::string_view bytes) { return Json::parse(bytes, nullptr, false); }

std::string writeOrderedJson(const OrderedJson& value, int indent, bool replaceInvalid) {
  try {
    return value.dump(indent, ' ', false,
                      replaceInvalid ? OrderedJson::error_handler_t::replace : OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    throw JsonError(e.what());
  }
}

}  // namespace quorvelle::base
