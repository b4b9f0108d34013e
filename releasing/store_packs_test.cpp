/*
 * Tests how small files are planned into packs, written to the store and checked. Planning is
 * tested with sizes alone. A fixture writes three small store files and packs them with two
 * workers. Its tests read back the pack bytes and copy, repack with one worker, spoil one thing at
 * a time to get each fault text from checkPacks, and change a member in the store so that packing
 * must fail.
 */
#include "releasing/store_packs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "releasing/store_compress.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

UpdateFile sized(int64_t size) { return UpdateFile{"f" + std::to_string(size), size, std::string(64, 'a'), false}; }

TEST(StorePacks, SmallFilesInManifestOrderCutAtTheBound) {
  const int64_t small = packedBelow - 1;
  // With packBytes 16777216 and small 1048575, (16777216 - 10) / 1048575 is 16; 10 + 16 × 1048575
  // = 16777210 fits one pack, and a 17th small file would pass packBytes.
  const int64_t perPack = (packBytes - 10) / small;  // small files that fit one pack beside the first
  // Index 1 is exactly packedBelow, not below it, so it stays out of every pack; index 2 is empty.
  std::vector<UpdateFile> files{sized(10), sized(packedBelow), sized(0)};
  for (int64_t i = 0; i < perPack + 1; ++i) files.push_back(sized(small));

  // Expected first pack: indices 0 and 2, then the 16 small files at 3 to 18.
  std::vector<int64_t> first{0, 2};
  for (int64_t i = 0; i < perPack; ++i) first.push_back(3 + i);
  const std::vector<UpdatePack> packs = planPacks(files);
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].files, first);  // the large file stays out; the empty one is a member like any
  EXPECT_LE(packs[0].size, packBytes);
  // The one small file that did not fit is the last file and lands in the second pack.
  EXPECT_EQ(packs[1].files.back(), static_cast<int64_t>(files.size()) - 1);
  // A lone small file gains nothing.
  EXPECT_TRUE(planPacks({sized(10), sized(packedBelow)}).empty());
}

class StorePackCheck : public ::testing::Test {
 protected:
  // Each member is written to the store under its SHA-256 before writeStorePacks runs, since packs
  // are built from those store files.
  StorePackCheck() {
    release_ = UpdateManifest("kivran-mac", "1.0", "Contents/MacOS/App");
    add("Contents/MacOS/App", std::string(4000, 'x') + "the app");
    add("Contents/Resources/a.strings", "\"a\" = \"A\";\n");
    add("Contents/Resources/b.strings", "\"b\" = \"B\";\n");
    writeStorePacks(store(), release_, 2);
  }

  fs::path store() const { return dir_ / "files"; }
  fs::path packFile() const { return store() / release_.packs.at(0).sha256; }

  void add(const std::string& path, const std::string& bytes) {
    release_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), false});
    writeFile(store() / release_.files.back().sha256, bytes);
  }

  // Either the fault text or "ok <packs> <members>", so each test compares a single string.
  std::string outcome() const {
    PackCheck found = checkPacks(store(), release_);
    return found.fault ? *found.fault : "ok " + std::to_string(found.packs) + " " + std::to_string(found.members);
  }

  TempDir dir_;
  UpdateManifest release_;
};

TEST_F(StorePackCheck, APackIsItsFilesOneAfterTheOtherWithItsCopies) {
  ASSERT_EQ(release_.packs.size(), 1u);
  const UpdatePack& pack = release_.packs[0];
  EXPECT_EQ(pack.files, (std::vector<int64_t>{0, 1, 2}));
  const std::string bytes = readFile(packFile());
  // The members are joined in manifest order with nothing between them.
  EXPECT_EQ(bytes, std::string(4000, 'x') + "the app" + "\"a\" = \"A\";\n" + "\"b\" = \"B\";\n");
  EXPECT_EQ(base::sha256Hex(bytes), pack.sha256);
  EXPECT_EQ(pack.size, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(fs::exists(store() / (pack.sha256 + ".br")));
  EXPECT_EQ(outcome(), "ok 1 3");
  // Made again, it is the same pack: nothing new, nothing left behind.
  UpdateManifest again = release_;
  writeStorePacks(store(), again, 1);
  EXPECT_EQ(again.packs, release_.packs);
  // Hidden temporary names begin with '.', so none may remain after a repack.
  for (const auto& entry : fs::directory_iterator(store())) EXPECT_NE(entry.path().filename().string()[0], '.');
}

TEST_F(StorePackCheck, EachFaultIsNamed) {
  const std::string bytes = readFile(packFile());
  const std::string name = "files/" + release_.packs[0].sha256 + " (pack 1 of 1)";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string fault;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(packFile()); }, name + " is not in the store; upload it from the release folder"},
      {"short", [&] { writeFile(packFile(), bytes.substr(1)); },
       name + " has " + std::to_string(bytes.size() - 1) + " bytes, not " + std::to_string(bytes.size()) + "; upload it again"},
      {"other bytes", [&] { writeFile(packFile(), std::string(bytes.size(), 'y')); },
       name + " has other bytes than its name says; upload it again"},
      // The signed order is not the order the bytes were packed in.
      {"members out of order", [&] { std::swap(release_.packs[0].files[1], release_.packs[0].files[2]); },
       name + " does not hold Contents/Resources/b.strings as the release lists it; make the release again"},
      {"a size that is not the sum", [&] { ++release_.packs[0].size; },
       "pack 1 of 1 in the manifest does not add up: its members must be files of the release, each once, and its size "
       "their sum; make the release again"},
      {"a copy that is not the pack", [&] { writeFile(store() / (release_.packs[0].sha256 + ".br"), "not brotli"); },
       "files/" + release_.packs[0].sha256 +
           ".br (pack 1 of 1) is a compressed copy that does not decode to its pack; remove it (clients then get the plain pack)"},
  };
  const UpdateManifest made = release_;
  const std::string copy = readFile(store() / (made.packs[0].sha256 + ".br"));
  // Each case starts from the packed state: manifest, pack and .br copy are restored before the
  // spoiling step.
  for (const Case& c : cases) {
    release_ = made;
    writeFile(packFile(), bytes);
    writeFile(store() / (made.packs[0].sha256 + ".br"), copy);
    c.spoil();
    EXPECT_EQ(outcome(), c.fault) << c.name;
  }
  // Nothing is restored after the last case, so its spoiled .br is still in the store.
  EXPECT_TRUE(checkPacks(store(), made).fault.has_value());  // the last spoiled copy is still there
}

TEST_F(StorePackCheck, AMemberChangedInTheStoreIsNotPacked) {
  // The store file named by a.strings' hash now holds other bytes, so reading it as a member fails
  // its hash.
  writeFile(store() / release_.files[1].sha256, "\"a\" = \"Z\";\n");
  UpdateManifest again = release_;
  // Without the pack in the store, writeStorePacks must build it again and read the changed
  // member.
  fs::remove(packFile());
  try {
    writeStorePacks(store(), again, 1);
    ADD_FAILURE() << "packed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "hash_mismatch");
    EXPECT_EQ(error.detail(), "Contents/Resources/a.strings");
  }
  // A failed packing leaves neither the pack nor a temporary file behind.
  EXPECT_FALSE(fs::exists(packFile()));
  for (const auto& entry : fs::directory_iterator(store())) EXPECT_NE(entry.path().filename().string()[0], '.');
}

}  // namespace
}  // namespace quorvelle
