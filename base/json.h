// Strict JSON reading and the system's own JSON writing, on nlohmann-json.
//
// Reading: a missing or null member takes its default, unknown members are ignored, and a member
// of the wrong JSON type makes the whole text unreadable (JsonError). Writing: pretty-printed,
// keys sorted by name, "/" never escaped.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quorvelle::base {

// nlohmann::json keeps object members in a std::map, so keys come out sorted.
using Json = nlohmann::json;

// The reader's description of why a text is not the expected JSON. The reader quotes the token it
// stopped at, which may be a whole number or string of megabytes; the description is shortened
// here, so that every error, log line and event that carries it stays short.
class JsonError : public std::runtime_error {
 public:
  explicit JsonError(std::string_view what) : std::runtime_error(shortened(what)) {}
};

// Parses `bytes` as one JSON value (UTF-8, nothing after it). Throws JsonError.
Json parseJson(std::string_view bytes);

// Parses `bytes` and requires an object at the top level. Throws JsonError.
Json parseJsonObject(std::string_view bytes);

// Reads a top-level object of which only the members in `names` matter, for text from outside that
// may be large and hostile. Other members are checked as JSON and dropped, and an array or object
// in a named member is kept empty (its kind is all a member reader looks at), so the tree never
// outgrows the named members' own text. Arrays and objects nested more than `maxDepth` deep are
// refused at the first one, before anything inside it is read. Otherwise the same errors as
// parseJsonObject, in the same order. The members of `names` also named in `whole` keep their
// whole tree, of at most `maxValues` values in all (more is a JsonError). Throws JsonError.
Json parseJsonMembers(std::string_view bytes, const std::vector<std::string>& names, int maxDepth,
                      const std::vector<std::string>& whole = {}, size_t maxValues = 0);

// Member readers for an object. Missing or null gives `fallback`; the wrong type throws JsonError.
std::string readString(const Json& object, const char* name, const std::string& fallback = "");
int64_t readInt(const Json& object, const char* name, int64_t fallback = 0);
bool readBool(const Json& object, const char* name, bool fallback = false);
std::vector<std::string> readStringList(const Json& object, const char* name);
std::map<std::string, std::string> readStringMap(const Json& object, const char* name);
// The member as an array or object for the caller to walk; nullptr when missing or null.
const Json* readArray(const Json& object, const char* name);

// Pretty-printed (two-space indent), sorted keys, "/" unescaped. Throws JsonError on text that is
// not valid UTF-8.
std::string writeJson(const Json& value);

// Compact form (no white space between tokens), "/" unescaped.
std::string writeCompactJson(const Json& value);

// Keeps members in the order they were set, for the few texts whose member order is their format.
using OrderedJson = nlohmann::ordered_json;

// One JSON value, or a discarded value (neither object, array, string nor number) when `bytes` is
// not JSON: for texts that are only looked into, where unreadable means nothing is there.
Json parseJsonOrDiscarded(std::string_view bytes);

// `value` with `indent` spaces (-1: compact), "/" unescaped. Text that is not valid UTF-8 throws
// JsonError, or with `replaceInvalid` becomes U+FFFD.
std::string writeOrderedJson(const OrderedJson& value, int indent, bool replaceInvalid = false);

}  // namespace quorvelle::base
