/*
 * Tests ContentStoreBatch in temporary folders. Added contents stay under hidden dot names until
 * publish. A source with a wrong hash, or a missing one, leaves nothing behind and keeps the
 * contents added earlier. The destructor removes temporaries that were never published.
 * Compressible text is published with its .br and .gz copies, while random bytes get no copies.
 */
#include "releasing/content_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "releasing/store_compress.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // Names are sorted, so comparing with an expected vector does not depend on the order the
  // directory lists them in.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

UpdateFile fileFor(const fs::path& source, const std::string& path) {
  // Size and hash come from the file on disk, so they match the source unless the test changes
  // them.
  return UpdateFile{path, static_cast<int64_t>(fs::file_size(source)), UpdateFiles::hash(source), false};
}

TEST(ContentStoreTest, ContentsAppearUnderTheirHashOnlyWhenPublished) {
  TempDir dir;
  fs::create_directories(dir / "files");
  writeFile(dir / "a", "content a");
  writeFile(dir / "b", "content b");
  UpdateFile a = fileFor(dir / "a", "Contents/a"), b = fileFor(dir / "b", "Contents/b");
  {
    ContentStoreBatch batch(dir / "files");
    EXPECT_FALSE(batch.holds(a.sha256));
    // holds turns true as soon as add returns, before publish, because add records the hash as
    // pending.
    batch.add(dir / "a", a);
    batch.add(dir / "b", b);
    EXPECT_TRUE(batch.holds(a.sha256));
    for (const std::string& name : entries(dir / "files")) EXPECT_EQ(name[0], '.') << name;  // not visible yet
    batch.publish();
    // After publish, pending is cleared, so holds answers from the published file in the store.
    EXPECT_TRUE(batch.holds(b.sha256));
  }
  // min and max put the two hashes in the order the sorted listing has.
  EXPECT_EQ(entries(dir / "files"), (std::vector<std::string>{std::min(a.sha256, b.sha256), std::max(a.sha256, b.sha256)}));
  EXPECT_EQ(readFile(dir / "files" / a.sha256), "content a");
}

TEST(ContentStoreTest, AWrongOrFailedCopyLeavesNothingAndKeepsEarlierContents) {
  TempDir dir;
  fs::create_directories(dir / "files");
  writeFile(dir / "good", "good");
  writeFile(dir / "changed", "changed since hashing");
  UpdateFile good = fileFor(dir / "good", "Contents/good");
  // The size and hash are made up, so the copy's hash differs. add then throws hash_mismatch with
  // the file's path as the detail.
  UpdateFile changed{"Contents/Resources/x", 7, std::string(64, 'a'), false};

  ContentStoreBatch batch(dir / "files");
  batch.add(dir / "good", good);
  try {
    batch.add(dir / "changed", changed);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "hash_mismatch: Contents/Resources/x");
  }
  // A missing source fails while copying, and the catch in add removes the temporary it had
  // started.
  EXPECT_THROW(batch.add(dir / "vanished", changed), fs::filesystem_error);
  EXPECT_EQ(entries(dir / "files").size(), 1u);  // only the good temporary
  batch.publish();
  // Only the good content takes its name; the two failed adds left nothing to publish.
  EXPECT_EQ(entries(dir / "files"), std::vector<std::string>{good.sha256});
}

TEST(ContentStoreTest, UnpublishedTemporariesAreRemoved) {
  TempDir dir;
  fs::create_directories(dir / "files");
  writeFile(dir / "a", "content a");
  {
    ContentStoreBatch batch(dir / "files");
    batch.add(dir / "a", fileFor(dir / "a", "Contents/a"));
  }
  // The batch was destroyed without publish, so its destructor removed the one temporary.
  EXPECT_TRUE(entries(dir / "files").empty());
}

TEST(ContentStoreTest, CompressibleContentsArePublishedWithTheirCopies) {
  TempDir dir;
  fs::create_directories(dir / "files");
  std::string lines;
  // The repetitive lines, at least 100000 bytes, compress well, so both compressed copies are
  // expected.
  for (int i = 0; lines.size() < 100000; ++i) lines += "\"key." + std::to_string(i) + "\" = \"Value\";\n";
  std::string noise(100000, '\0');
  std::mt19937 generator(3);
  // The fixed seed makes the noise the same on each run. Such bytes are expected to get no
  // compressed copy.
  for (char& c : noise) c = static_cast<char>(generator());
  writeFile(dir / "text", lines);
  writeFile(dir / "noise", noise);
  UpdateFile text = fileFor(dir / "text", "Contents/Resources/Main.strings");
  UpdateFile random = fileFor(dir / "noise", "Contents/Resources/noise.bin");
  {
    ContentStoreBatch batch(dir / "files");
    batch.add(dir / "text", text);
    batch.add(dir / "noise", random);
    for (const std::string& name : entries(dir / "files")) EXPECT_EQ(name[0], '.') << name;  // copies wait too
    batch.publish();
  }
  std::vector<std::string> expected{text.sha256, text.sha256 + ".br", text.sha256 + ".gz", random.sha256};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir / "files"), expected);
  for (StoreEncoding e : storeEncodings) {
    // Each published copy is decoded and must give the plain content's hash back.
    auto decoded = decodeCopy(dir / "files" / (text.sha256 + suffixOf(e)), e, text.size);
    ASSERT_TRUE(decoded) << suffixOf(e);
    EXPECT_EQ(decoded->sha256, text.sha256);
  }

  // Copies never published are removed with the plain temporary.
  fs::remove_all(dir / "files");
  fs::create_directories(dir / "files");
  {
    ContentStoreBatch batch(dir / "files");
    batch.add(dir / "text", text);
    // Before publish, the folder holds the plain temporary and its two compressed temporaries.
    EXPECT_EQ(entries(dir / "files").size(), 3u);
  }
  EXPECT_TRUE(entries(dir / "files").empty());
}

}  // namespace
}  // namespace quorvelle
