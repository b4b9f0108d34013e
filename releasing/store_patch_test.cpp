/*
 * Tests the store's patches between two contents, each stored under its SHA-256 hex name. It
 * covers how patch names are written and parsed, and when makePatch gives a patch within a size
 * limit. It checks that applyPatch yields the new bytes only from the matching old bytes and a
 * well-formed frame, and that patches work both ways with the zstd command line. It also covers
 * how writeStorePatches picks files, records signed patches that did not pay and leaves the store
 * clean on a full disk. Each test builds its own store in a temporary directory.
 */
#include "releasing/store_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"
#include "base/sha256.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/small_disk.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

using quorvelle::testing::randomBytes;

// Runs of 16 bytes overwritten, as a rebuilt binary differs from the one before.
std::string changedAt(const std::string& bytes, int count, unsigned seed) {
  // The seed makes the changed places repeatable, so every run of a test sees the same contents.
  return quorvelle::testing::changedAt(bytes, count, seed, 16);
}

// Well-formed digests are 64 lowercase hex characters; the refused cases below show that 63
// characters or uppercase hex do not parse.
const std::string shaA(64, 'a');
const std::string shaB(64, 'b');

TEST(StorePatchTest, NamesAreReadOnlyInTheFormTheStoreWrites) {
  EXPECT_EQ(patchName(shaA, shaB), shaA + ".from-" + shaB);
  auto parsed = parsePatchName(patchName(shaA, shaB));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, shaA);
  EXPECT_EQ(parsed->second, shaB);
  // Each refused name departs from the written form in one way: a bare digest, a suffix, a
  // 63-character second digest, uppercase hex, a capitalised separator, a leading dot, or parts
  // that are not digests.
  const std::string refused[] = {
      shaA,
      shaA + ".br",
      shaA + ".from-" + shaB + ".br",
      shaA + ".from-" + shaB.substr(1),
      shaA + ".from-" + std::string(64, 'B'),
      shaA + ".From-" + shaB,
      "." + shaA + ".from-" + shaB.substr(1),
      "abc.from-def",
  };
  // The streamed name shows which case parsed when it should not have.
  for (const std::string& name : refused) EXPECT_FALSE(parsePatchName(name).has_value()) << name;
}

TEST(StorePatchTest, APatchIsMadeOnlyWhereItFitsAndGivesTheNewBytes) {
  // Seeded random bytes barely compress, so a patch under a tenth of the new size can only come
  // from matching the old bytes.
  const std::string old = randomBytes(300000, 1);
  std::string inserted = old;
  inserted.insert(120000, randomBytes(5000, 2));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    size_t limit;
    bool made;
  };
  // The usual limit is 300000 * 3 / 4 = 225000 bytes; the shorter file takes 200000 bytes from
  // offset 1000 under a limit of 150000.
  const Case cases[] = {
      {"a few places changed", old, changedAt(old, 40, 3), old.size() * 3 / 4, true},
      {"a block inserted", old, inserted, old.size() * 3 / 4, true},
      {"a shorter file", old, old.substr(1000, 200000), 150000, true},
      {"rewritten entirely", old, randomBytes(300000, 4), old.size() * 3 / 4, false},
      {"a limit below what a patch needs", old, changedAt(old, 40, 3), 100, false},
      {"no old content", "", old, old.size() * 3 / 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = makePatch(c.from, c.to, c.limit);
    ASSERT_EQ(patch.has_value(), c.made);
    if (!patch) continue;
    EXPECT_LE(patch->size(), c.limit);
    // For these small changes the patch must stay under a tenth of the new content, e.g. under
    // 30000 bytes for 300000.
    EXPECT_LT(patch->size(), c.to.size() / 10) << "changes this small cost little";
    // applyPatch is given the size the new content must have and reports the size and SHA-256 of
    // what it produced.
    auto applied = applyPatch(*patch, c.from, static_cast<int64_t>(c.to.size()));
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->size, static_cast<int64_t>(c.to.size()));
    EXPECT_EQ(applied->sha256, base::sha256Hex(c.to));
    // Applied to other old bytes, it cannot give the new content.
    auto elsewhere = applyPatch(*patch, changedAt(c.from, 200, 5), static_cast<int64_t>(c.to.size()));
    EXPECT_TRUE(!elsewhere || elsewhere->sha256 != base::sha256Hex(c.to));
  }
}

// A zstd frame of `bytes` without a reference that declares no size, as a stream piped through
// the zstd tool would.
std::string frameWithoutSize(const std::string& bytes) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // Clearing the content-size flag leaves the size out of the frame header, which is the case the
  // refusal test feeds in.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // The compress bound is enough room for the whole frame, so one call with ZSTD_e_end finishes
  // it.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer buffer{out.data(), out.size(), 0};
  size_t left = ZSTD_compressStream2(context, &buffer, &in, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  // A return of zero means the frame was flushed completely.
  EXPECT_EQ(left, 0u);
  out.resize(buffer.pos);
  return out;
}

TEST(StorePatchTest, APatchThatIsNotExactlyOneFrameOfTheNewBytesIsRefused) {
  const std::string old = randomBytes(200000, 6);
  const std::string updated = changedAt(old, 20, 7);
  const auto size = static_cast<int64_t>(updated.size());
  // A limit of the new content's full size lets any useful patch through, so this pair always gets
  // one.
  const std::string patch = *makePatch(old, updated, updated.size());
  ASSERT_TRUE(applyPatch(patch, old, size).has_value());
  struct Case {
    const char* name;
    std::string patch;
    int64_t size;
  };
  std::string flipped = patch;
  // Flips bit 4 of the middle byte, leaving the frame's length unchanged.
  flipped[flipped.size() / 2] ^= 0x10;
  // The size cases declare one byte more or one byte less than the 200000 the patch really decodes
  // to.
  const Case cases[] = {
      {"cut short", patch.substr(0, patch.size() - 5), size},
      {"a byte after it", patch + "x", size},
      {"two frames", patch + patch, size},
      {"a byte changed", flipped, size},
      {"another size declared", patch, size + 1},
      {"a smaller size declared", patch, size - 1},
      {"no size declared", frameWithoutSize(updated), size},
      {"not zstd", std::string(64, 'z'), size},
      {"empty", "", size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = applyPatch(c.patch, old, c.size);
    // Refusal and a different digest both pass; the new content's digest must never come out.
    EXPECT_TRUE(!applied || applied->sha256 != base::sha256Hex(updated));
  }
}

// Our patches and those of the zstd tool are the same thing: each applies the other's.
TEST(StorePatchTest, PatchesOfTheZstdCommandLineApplyBothWays) {
  // The test skips rather than fails when the tool is absent.
  if (!fs::exists("/usr/bin/zstd")) GTEST_SKIP() << "no /usr/bin/zstd (scripts/setup installs it)";
  TempDir dir;
  const std::string old = randomBytes(400000, 8);
  const std::string updated = changedAt(old, 30, 9);
  writeFile(dir / "old", old);
  writeFile(dir / "new", updated);

  // The tool compresses at level 19, quietly, with the old file as the reference, and its patch is
  // applied by our code.
  auto made = testing::runChild({"/usr/bin/zstd", "-q", "-19", "--patch-from=" + (dir / "old").string(),
                               (dir / "new").string(), "-o", (dir / "tool.patch").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto applied = applyPatch(readFile(dir / "tool.patch"), old, static_cast<int64_t>(updated.size()));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->sha256, base::sha256Hex(updated));

  writeFile(dir / "our.patch", *makePatch(old, updated, updated.size()));
  // The tool's -d decodes our patch against the same old file, so each side reads the other's
  // output.
  auto decoded = testing::runChild({"/usr/bin/zstd", "-q", "-d", "--patch-from=" + (dir / "old").string(),
                                  (dir / "our.patch").string(), "-o", (dir / "decoded").string()});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(readFile(dir / "decoded"), updated);
}

// Both sides of the threshold, each a few bytes changed since the earlier release, so that a patch
// would pay for either: only the file a client would ask a patch for gets one.
TEST(StorePatchTest, FilesBelowTheSizeClientsPatchAreLeftWhole) {
  TempDir dir;
  const fs::path store = dir / "files";
  UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
  UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
  std::vector<std::string> expected;
  // Sizes one below and exactly at patchMinimumSize; only the second is expected to get a patch.
  for (int64_t size : {patchMinimumSize - 1, patchMinimumSize}) {
    const std::string path = "Contents/Resources/" + std::to_string(size);
    const std::string old = randomBytes(static_cast<size_t>(size), 11);
    const std::string updated = changedAt(old, 4, 12);
    // Both versions go into the store under their digests, as writeStorePatches reads them from
    // there.
    for (const std::string* bytes : {&old, &updated}) writeFile(store / base::sha256Hex(*bytes), *bytes);
    earlier.files.push_back(UpdateFile{path, size, base::sha256Hex(old), false});
    release.files.push_back(UpdateFile{path, size, base::sha256Hex(updated), false});
    // A patch name puts the new content's digest first and the old one's second.
    if (size >= patchMinimumSize) expected.push_back(patchName(base::sha256Hex(updated), base::sha256Hex(old)));
  }
  // writeStorePatches returns the names of the patches it wrote.
  EXPECT_EQ(writeStorePatches(store, release, {earlier}, *UpdateSigner::generate()), expected);
}

// A patch that did not pay is recorded and never made again; a record counts only when the release
// key signed it for that pair and at least the allowance of now, and a new base still gets a patch.
TEST(StorePatchTest, APatchThatDidNotPayIsRecordedAndOnlyASignedRecordSkipsOne) {
  const auto signer = UpdateSigner::generate();
  const auto stranger = UpdateSigner::generate();
  const std::string old = randomBytes(200000, 21);
  const std::string updated = changedAt(old, 4, 22);
  const std::string unrelated = randomBytes(200000, 23);
  const std::string to = base::sha256Hex(updated);
  const std::string from = base::sha256Hex(old);
  const std::string path = "Contents/Resources/data";

  // Unrelated contents: no patch fits, and the record of it is what the next signing reads.
  {
    // Two 200000-byte random contents share nothing, so no patch fits the limit.
    TempDir dir;
    const fs::path store = dir / "files";
    writeFile(store / base::sha256Hex(unrelated), unrelated);
    writeFile(store / to, updated);
    UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
    UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
    earlier.files.push_back(UpdateFile{path, 200000, base::sha256Hex(unrelated), false});
    release.files.push_back(UpdateFile{path, 200000, to, false});
    EXPECT_TRUE(writeStorePatches(store, release, {earlier}, *signer).empty());
    // The record's name hashes the patch name, so it stays fixed-length and tied to exactly this
    // pair.
    const std::string record = unpaidRecordName(to, base::sha256Hex(unrelated));
    ASSERT_TRUE(fs::exists(store / record));
    EXPECT_EQ(record, base::sha256Hex(patchName(to, base::sha256Hex(unrelated))) + ".unpaid");
    // A record counts only under the signer's own keys and id; the stranger's keys refuse the same
    // file.
    EXPECT_TRUE(recordedUnpaid(store, to, base::sha256Hex(unrelated), 150000, *signer->asKeys(), signer->keyId()));
    EXPECT_FALSE(recordedUnpaid(store, to, base::sha256Hex(unrelated), 150000, *stranger->asKeys(), stranger->keyId()));
    // A second signing still writes nothing, this time because the record is read.
    EXPECT_TRUE(writeStorePatches(store, release, {earlier}, *signer).empty());

    // A record that cannot be written only costs the next signing the attempt.
    fs::remove(store / record);
    // A directory under the record's name makes writing the record fail; signing still returns
    // normally and leaves the directory.
    fs::create_directory(store / record);
    EXPECT_TRUE(writeStorePatches(store, release, {earlier}, *signer).empty());
    EXPECT_TRUE(fs::is_directory(store / record));
  }

  // A pair whose patch would pay, with each kind of record placed before signing.
  struct Case {
    const char* what;
    std::function<void(const fs::path& store)> place;
    bool patched;
  };
  // An allowance of 1 << 30 = 1073741824 bytes exceeds any limit used here, so only its signature
  // decides; an allowance of 10 is below the current one.
  const Case cases[] = {
      {"no record", [](const fs::path&) {}, true},
      {"signed by the release key", [&](const fs::path& store) { recordUnpaid(store, to, from, 1 << 30, *signer); }, false},
      {"signed by another key", [&](const fs::path& store) { recordUnpaid(store, to, from, 1 << 30, *stranger); }, true},
      {"for a smaller allowance than now", [&](const fs::path& store) { recordUnpaid(store, to, from, 10, *signer); }, true},
      {"another pair's record under this name",
       [&](const fs::path& store) {
         recordUnpaid(store, base::sha256Hex(unrelated), from, 1 << 30, *signer);
         // The renamed record is validly signed but names the unrelated pair, so it must not count
         // for this one.
         fs::rename(store / unpaidRecordName(base::sha256Hex(unrelated), from), store / unpaidRecordName(to, from));
       },
       true},
      {"a signed record with its allowance raised",
       [&](const fs::path& store) {
         recordUnpaid(store, to, from, 10, *signer);
         std::string text = readFile(store / unpaidRecordName(to, from));
         // Raising the allowance from 10 to 1073741824 without re-signing must invalidate the
         // record.
         text.replace(text.find(" 10\n"), 4, " 1073741824\n");
         writeFile(store / unpaidRecordName(to, from), text);
       },
       true},
      {"a record of the pair for a new base only",
       [&](const fs::path& store) { recordUnpaid(store, to, base::sha256Hex(unrelated), 1 << 30, *signer); }, true},
      // Links are never followed, and a pipe is never waited on.
      {"a link to a signed record",
       [&](const fs::path& store) {
         recordUnpaid(store, to, from, 1 << 30, *signer);
         fs::rename(store / unpaidRecordName(to, from), store / ".record");
         // A relative link pointing at a good record in the same directory.
         fs::create_symlink(".record", store / unpaidRecordName(to, from));
       },
       true},
      {"a pipe under the record's name",
       [&](const fs::path& store) { ASSERT_EQ(::mkfifo((store / unpaidRecordName(to, from)).c_str(), 0644), 0); }, true},
  };
  // Each case gets a fresh store, so records placed by one case never affect another.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path store = dir / "files";
    writeFile(store / from, old);
    writeFile(store / to, updated);
    UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
    UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
    earlier.files.push_back(UpdateFile{path, 200000, from, false});
    release.files.push_back(UpdateFile{path, 200000, to, false});
    // Each record is placed after the contents are stored and before signing reads the store.
    c.place(store);
    const std::vector<std::string> written = writeStorePatches(store, release, {earlier}, *signer);
    EXPECT_EQ(written.size(), c.patched ? 1u : 0u) << c.what;
  }
}

// The check of a new patch decodes it into a scratch file of the new content's size in the store:
// on a disk with room for the patch but not for that, sign fails and leaves no name behind.
TEST(StorePatchTest, AFullDiskWhileCheckingAPatchLeavesNothingInTheStore) {
  // An 8 MiB disk (8 << 20 = 8388608 bytes).
  QUORVELLE_ON_SMALL_DISK(disk, 8 << 20);
  const std::string old = randomBytes(1 << 20, 31);
  const std::string updated = changedAt(old, 4, 32);
  const std::string from = base::sha256Hex(old);
  const std::string to = base::sha256Hex(updated);
  const fs::path store = disk / "files";
  writeFile(store / from, old);
  writeFile(store / to, updated);
  // Room for the patch of a few changes, not for a scratch copy of the new megabyte.
  const uint64_t used = (8 << 20) - quorvelle::testing::freeBytes(disk);
  // Only 256 KiB stay free, room for a patch of four changed runs but not for a 1048576-byte
  // scratch copy.
  quorvelle::testing::resizeSmallDisk(disk, used + (256 << 10));
  UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
  UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
  earlier.files.push_back(UpdateFile{"Contents/Resources/data", 1 << 20, from, false});
  release.files.push_back(UpdateFile{"Contents/Resources/data", 1 << 20, to, false});
  // The full disk must surface as a filesystem_error carrying ENOSPC.
  try {
    writeStorePatches(store, release, {earlier}, *UpdateSigner::generate());
    ADD_FAILURE() << "no error on a full disk";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
  }
  // Afterwards the store must hold just the two contents: no patch, record or scratch file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> contents = {from, to};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(names, contents);
}

}  // namespace
}  // namespace quorvelle
