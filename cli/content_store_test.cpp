/*
 * Checks addToStore on a real temporary folder. A matching copy lands under its hash with nothing
 * beside it, and a wrong hash or a missing source leaves the store empty.
 */
#include "cli/content_store.h"

#include <gtest/gtest.h>

#include "release/update_error.h"
#include "release/update_files.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::TempDir;
using quorvelle::testing::readFile;
using quorvelle::testing::writeFile;

// Counts every entry, hidden temporaries included, so a leftover ".tmp-" file would raise the
// count.
size_t entries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(ContentStoreTest, AddsTheContentUnderItsHash) {
  TempDir dir;
  fs::create_directories(dir / "files");
  writeFile(dir / "source", "content", fs::perms(0755));
  UpdateFile file{"Contents/source", 7, UpdateFiles::hash(dir / "source"), true};
  addToStore(dir / "source", dir / "files", file);
  EXPECT_EQ(readFile(dir / "files" / file.sha256), "content");
  EXPECT_EQ(entries(dir / "files"), 1u);  // no temporary left beside it
}

TEST(ContentStoreTest, LeavesNothingWhenTheCopyIsWrongOrFails) {
  TempDir dir;
  fs::create_directories(dir / "files");
  writeFile(dir / "source", "changed since hashing");
  // 64 'a' characters do not match the hash of the text written above, so the copy fails at the
  // hash check.
  UpdateFile file{"Contents/Resources/x", 7, std::string(64, 'a'), false};
  try {
    addToStore(dir / "source", dir / "files", file);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "hash_mismatch: Contents/Resources/x");
  }
  EXPECT_EQ(entries(dir / "files"), 0u);

  // A source that does not exist fails during the copy, before any hash is compared, and still
  // leaves no entry.
  EXPECT_THROW(addToStore(dir / "vanished", dir / "files", file), fs::filesystem_error);
  EXPECT_EQ(entries(dir / "files"), 0u);
}

}  // namespace
}  // namespace quorvelle::cli
