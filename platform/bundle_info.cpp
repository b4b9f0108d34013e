/*
 * Reads Info.plist whole and parses it with libplist, which accepts the XML and binary forms. It
 * returns a string entry only when the root is a dictionary and the entry is a string. A read
 * error, a size out of range, a failed parse or a wrong type all give nothing. bundleExecutable
 * builds on this lookup and falls back to the bundle's folder name.
 */
#include "platform/bundle_info.h"

#include <plist/plist.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "platform/files.h"

namespace quorvelle::platform {

namespace {

// A deleter for unique_ptr, so the parsed tree is freed on every return path below.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// An information property list is a few kilobytes; anything far larger is not one, and the reader
// takes a 32-bit length.
constexpr size_t maxInfoSize = 16u << 20;

}  // namespace

std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle, const std::string& key) {
  std::string bytes;
  try {
    // Read errors are turned into nothing here, which keeps the function from throwing.
    bytes = readFile(bundle / "Contents" / "Info.plist");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The upper bound is below 2^32, so the uint32_t cast below never truncates.
  if (bytes.empty() || bytes.size() > maxInfoSize) return std::nullopt;

  plist_t parsed = nullptr;
  // The return code is not checked. A failed parse leaves `parsed` null, which the next check
  // catches.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  std::unique_ptr<void, PlistFree> root(parsed);
  if (!root || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;

  plist_t entry = plist_dict_get_item(parsed, key.c_str());
  if (!entry || plist_get_node_type(entry) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(entry, &length);
  if (!text) return std::nullopt;
  // The copy uses the reported length, not a terminating NUL.
  return std::string(text, static_cast<size_t>(length));
}

std::filesystem::path bundleExecutable(const std::filesystem::path& bundle) {
  std::optional<std::string> name = bundleInfoString(bundle, "CFBundleExecutable");
  // An empty entry counts as missing, so the path never ends in Contents/MacOS/ with no name.
  if (!name || name->empty()) {
    std::string folder = bundle.filename().string();
    size_t dot = folder.rfind('.');
    // The name is cut at the last dot, so "Quorvelle.app" gives "Quorvelle" and "a.b.app" gives
    // "a.b". A name without a dot, or one whose only dot leads it (".app"), is used whole.
    name = dot == std::string::npos || dot == 0 ? folder : folder.substr(0, dot);
  }
  return bundle / "Contents" / "MacOS" / *name;
}

}  // namespace quorvelle::platform
