// Manifest reading on any bytes: decode, check and parse. Only UpdateError may escape them.
// A decodable manifest encodes and decodes back to itself; a checked one round-trips through
// parse(toBytes()) and keeps the invariants that check promises.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/text.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"

using quorvelle::UpdateError;
using quorvelle::UpdateManifest;
using quorvelle::UpdateVersion;

namespace {

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a JSON text writes "/" as an escape anywhere (an escaped backslash before "/" is no such
// escape).
bool hasEscapedSlash(std::string_view json) {
  for (size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json[i + 1] == '/') return true;
    ++i;  // skip the escaped character
  }
  return false;
}

void checkInvariants(const UpdateManifest& m) {
  FUZZ_CHECK(m.format == 1);
  FUZZ_CHECK(UpdateVersion::parse(m.version).has_value());
  FUZZ_CHECK(m.minVersion.empty() || UpdateVersion::parse(m.minVersion).has_value());
  FUZZ_CHECK(m.parsedVersion() == *UpdateVersion::parse(m.version));
  FUZZ_CHECK(UpdateManifest::isSafePath(m.exe));
  FUZZ_CHECK(m.exe.starts_with("Contents/MacOS/") && m.exe.find('/', 15) == std::string::npos);
  bool exeListed = false;
  for (size_t i = 0; i < m.files.size(); ++i) {
    const auto& file = m.files[i];
    FUZZ_CHECK(UpdateManifest::isSafePath(file.path));
    FUZZ_CHECK(isLowerHex64(file.sha256));
    FUZZ_CHECK(file.size >= 0);
    std::string lower = quorvelle::base::lowercase(file.path);
    for (size_t j = 0; j < i; ++j) {
      std::string earlier = quorvelle::base::lowercase(m.files[j].path);
      FUZZ_CHECK(earlier != lower);
      // No path is both a file and the folder of another file.
      FUZZ_CHECK(!lower.starts_with(earlier + "/") && !earlier.starts_with(lower + "/"));
    }
    if (lower == quorvelle::base::lowercase(m.exe)) exeListed = true;
  }
  FUZZ_CHECK(exeListed);
  // Readers of a checked manifest must not trip over it.
  (void)m.notesFor("en");
  (void)m.notesFor("de");
  (void)m.isMandatory(UpdateVersion(0, 0));
  (void)m.totalSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = quorvelle::fuzz::asText(data, size);
  for (std::string_view text : {bytes.substr(0, std::min<size_t>(bytes.size(), 80)), bytes}) {
    bool sha = UpdateManifest::isSha256(text);
    FUZZ_CHECK(sha == isLowerHex64(text));
  }

  std::optional<UpdateManifest> decoded;
  try {
    decoded = UpdateManifest::decode(bytes);
  } catch (const UpdateError& error) {
    FUZZ_CHECK(error.code() == "manifest_unreadable");
  }

  std::optional<std::string> checkCode;
  if (decoded) {
    // Whatever decodes, encodes (all strings came out of a JSON reader) and decodes to itself.
    std::string canonical = decoded->toBytes();
    FUZZ_CHECK(UpdateManifest::decode(canonical) == *decoded);
    FUZZ_CHECK(!hasEscapedSlash(canonical));
    try {
      decoded->check();
    } catch (const UpdateError& error) {
      checkCode = error.code();
    }
  }

  // parse is decode followed by check: it fails exactly when one of them does, with the same code.
  std::optional<UpdateManifest> parsed;
  try {
    parsed = UpdateManifest::parse(bytes);
  } catch (const UpdateError& error) {
    FUZZ_CHECK(decoded ? checkCode == error.code() : error.code() == "manifest_unreadable");
  }
  FUZZ_CHECK(parsed.has_value() == (decoded && !checkCode));

  if (parsed) {
    FUZZ_CHECK(*parsed == *decoded);
    checkInvariants(*parsed);
    std::string canonical = parsed->toBytes();
    FUZZ_CHECK(UpdateManifest::parse(canonical) == *parsed);
    // Canonical bytes are a fixed point.
    FUZZ_CHECK(UpdateManifest::parse(canonical).toBytes() == canonical);
  }
  return 0;
}
