// UpdateManifest::isSafePath on any text. An accepted path names no hidden, parent or absolute
// component, and a file created at it below a fresh temporary root stays below that root.
#include <algorithm>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "base/text.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/temp_dir.h"

using quorvelle::UpdateManifest;
namespace fs = std::filesystem;

namespace {

bool isBelow(const fs::path& item, const fs::path& root) {
  auto [rootEnd, itemAt] = std::mismatch(root.begin(), root.end(), item.begin(), item.end());
  return rootEnd == root.end() && itemAt != item.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path = quorvelle::fuzz::asText(data, size);
  if (!UpdateManifest::isSafePath(path)) return 0;

  FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/');
  FUZZ_CHECK(quorvelle::base::utf16Length(path) <= 260);
  FUZZ_CHECK(path.find('\\') == std::string_view::npos && path.find(':') == std::string_view::npos);
  for (const auto& component : quorvelle::fuzz::splitAt(path, '/')) {
    FUZZ_CHECK(!component.empty() && component.front() != '.' && component.front() != ' ');
    for (unsigned char c : component) FUZZ_CHECK(c >= 0x20);
  }

  quorvelle::testing::TempDir root;
  const fs::path base = fs::canonical(root.path());
  fs::path file = base / fs::path(std::string(path));
  FUZZ_CHECK(isBelow(file.lexically_normal(), base));
  bool created = true;
  try {
    quorvelle::testing::writeFile(file, "x");
  } catch (const std::exception&) {
    // Names the file system refuses (a component over 255 bytes) create nothing, which is safe too.
    created = false;
  }
  if (created) {
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(file)));
    FUZZ_CHECK(isBelow(fs::weakly_canonical(file), base));
    FUZZ_CHECK(fs::weakly_canonical(file) == file);
  }
  return 0;  // the TempDir takes everything with it
}
