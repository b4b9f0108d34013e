/*
 * Tests how checkStaged treats files the caller hashed while writing them. Each case rebuilds the
 * staged tree, alters it and compares the thrown UpdateError code with the expected one, against a
 * manifest made from the untouched tree.
 */
#include "release/staged_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

// Files the caller hashed as it wrote them are not read again, and only those: everything the
// tree's listing shows (extra items, sizes, missing files) is judged for every file as before.
TEST(StagedCheckTest, FilesHashedAsWrittenAreJudgedByKindAndSizeOnly) {
  testing::TempDir dir;
  const fs::path staged = dir / "staged";
  // Rebuilds the three files from scratch, so each case starts from the tree the manifest
  // describes.
  auto fill = [&] {
    fs::remove_all(staged);
    testing::writeFile(staged / "Contents/MacOS/App", "program");
    testing::writeFile(staged / "Contents/Resources/a.txt", "aaaa");
    testing::writeFile(staged / "Contents/Resources/b.txt", "bbbb");
  };
  fill();
  const UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "2.0", "Contents/MacOS/App");
  const std::set<std::string> all{"Contents/MacOS/App", "Contents/Resources/a.txt", "Contents/Resources/b.txt"};
  const std::set<std::string> allButB{"Contents/MacOS/App", "Contents/Resources/a.txt"};

  struct Case {
    const char* name;
    std::function<void()> alter;
    const std::set<std::string>* hashed;
    std::string code;  // empty: passes
  };
  // b.txt keeps its four-byte size in the first two cases, so only hashing can notice "cccc"; the
  // other cases change what the listing shows and fail whatever the set holds.
  const Case cases[] = {
      {"other bytes in a file hashed as written: not read again", [&] { testing::writeFile(staged / "Contents/Resources/b.txt", "cccc"); },
       &all, ""},
      {"other bytes in a file not hashed as written", [&] { testing::writeFile(staged / "Contents/Resources/b.txt", "cccc"); },
       &allButB, "hash_mismatch"},
      {"other size", [&] { testing::writeFile(staged / "Contents/Resources/b.txt", "ccc"); }, &all, "hash_mismatch"},
      {"extra file", [&] { testing::writeFile(staged / "Contents/Resources/c.txt", "c"); }, &all, "staged_extra"},
      {"a link in place of a file", [&] {
         fs::remove(staged / "Contents/Resources/b.txt");
         // A symlink is not a regular file, so it is reported as extra rather than compared.
         fs::create_symlink("a.txt", staged / "Contents/Resources/b.txt");
       },
       &all, "staged_extra"},
      {"missing file", [&] { fs::remove(staged / "Contents/Resources/b.txt"); }, &all, "staged_missing"},
  };
  for (const Case& c : cases) {
    fill();
    c.alter();
    if (c.code.empty()) {
      EXPECT_NO_THROW(checkStaged(staged, manifest, *c.hashed)) << c.name;
      continue;
    }
    try {
      checkStaged(staged, manifest, *c.hashed);
      ADD_FAILURE() << c.name << ": passed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
    }
  }
  // The helper passes nothing and reads every byte.
  fill();
  testing::writeFile(staged / "Contents/Resources/b.txt", "cccc");
  // With the default empty set every file is hashed, so the change the first case let through now
  // throws.
  EXPECT_THROW(checkStaged(staged, manifest), UpdateError);
}

}  // namespace
}  // namespace quorvelle
