/*
 * Tests UpdateManifest::fromFolder on a bundle built to cover its edge cases. The manifest made by
 * one worker is the reference: every other worker count must give an equal manifest and the same
 * serialized bytes. When the folder holds several unacceptable items, the one reported must be the
 * first in listing order for any worker count, and a missing folder is reported as staged_missing
 * with its path.
 */
#include "quorvelle/release/update_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

const char* const exe = "Contents/MacOS/Quorvelle";

// A bundle with nested folders, empty and larger-than-a-chunk files, executables, equal contents
// and names whose UTF-16 order differs from byte order.
void makeBundle(const fs::path& app) {
  writeFile(app / exe, "#!/bin/sh\n", fs::perms(0755));
  writeFile(app / "Contents/Info.plist", "<plist/>");
  writeFile(app / "Contents/Resources/empty", "");
  // (1 << 20) + 7 bytes is 1048583, more than one MiB and not a multiple of it.
  writeFile(app / "Contents/Resources/big.bin", std::string((1 << 20) + 7, 'x'));
  writeFile(app / "Contents/Resources/a-b", "same");
  writeFile(app / "Contents/Resources/a/b", "same");
  writeFile(app / "Contents/Resources/\xef\xbd\x81", "fullwidth a");   // U+FF41
  writeFile(app / "Contents/Resources/\xf0\x9f\x98\x80", "emoji");       // U+1F600, surrogates sort first
  writeFile(app / "Contents/Helpers/tool", "tool", fs::perms(0701));
  for (int i = 0; i < 40; ++i) writeFile(app / ("Contents/Resources/many/" + std::to_string(i)), std::to_string(i * i));
}

// One worker walks the listing in order; more must give the very same manifest.
TEST(ManifestFromFolderTest, SameManifestForAnyWorkerCount) {
  TempDir dir;
  makeBundle(dir / "A.app");
  UpdateManifest expected = UpdateManifest::fromFolder(dir / "A.app", "kivran-mac", "1.2", exe, 1);
  // More than the 40 numbered files, so a listing that stopped early fails here.
  ASSERT_GT(expected.files.size(), 40u);
  for (unsigned workers : {0u, 2u, 4u, 16u}) {
    UpdateManifest got = UpdateManifest::fromFolder(dir / "A.app", "kivran-mac", "1.2", exe, workers);
    EXPECT_EQ(got, expected) << workers;
    EXPECT_EQ(got.toBytes(), expected.toBytes()) << workers;
  }
}

std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned when the call does not throw, so a missing error shows as a mismatched message.
  return "(no error)";
}

TEST(ManifestFromFolderTest, FirstProblemInListingOrderWins) {
  TempDir dir;
  fs::path app = dir / "A.app";
  makeBundle(app);
  fs::create_symlink("many/3", app / "Contents/Resources/z-link");
  fs::create_symlink("empty", app / "Contents/Resources/b-link");
  ASSERT_EQ(::mkfifo((app / "Contents/Resources/c-fifo").c_str(), 0644), 0);
  for (unsigned workers : {1u, 4u}) {
    // b-link, c-fifo and z-link are all refused; b-link comes first in the listing, so it must be
    // the one named, with one worker or four.
    EXPECT_EQ(errorOf([&] { UpdateManifest::fromFolder(app, "kivran-mac", "1.2", exe, workers); }),
              "manifest_link: Contents/Resources/b-link");
  }
  EXPECT_EQ(errorOf([&] { UpdateManifest::fromFolder(dir / "Missing.app", "kivran-mac", "1.2", exe); }),
            "staged_missing: " + (dir / "Missing.app").string());
}

}  // namespace
}  // namespace quorvelle
