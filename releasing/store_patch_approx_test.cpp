#include "releasing/store_patch_approx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "releasing/store_patch.h"
#include "client/update_patch_approx.h"
#include "base/sha256.h"
#include "release/update_signer.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::randomBytes;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

// Machine code in miniature: 16-byte instructions, each an opcode, the absolute address of another
// instruction and operand bytes. Linked again after `inserted` instructions were added in the
// middle, every address past them moves by their size, so that most instructions differ from their
// old selves in one or two bytes: what exact matching cannot express and differences can.
std::string program(size_t count, size_t inserted, unsigned seed) {
  std::mt19937 random(seed);
  std::mt19937 fresh(seed + 1);
  std::string bytes;
  bytes.reserve((count + inserted) * 16);
  for (size_t i = 0; i < count; ++i) {
    if (i == count / 2) {
      for (size_t k = 0; k < inserted * 16; ++k) bytes += static_cast<char>(fresh());
    }
    const uint32_t opcode = 0x10u + random() % 8;
    uint32_t target = static_cast<uint32_t>(random() % count);
    if (target >= count / 2) target += static_cast<uint32_t>(inserted);
    const uint32_t address = 0x400000u + target * 16;
    const uint64_t operands = (uint64_t{random()} << 32) | random();
    char instruction[16];
    std::memcpy(instruction, &opcode, 4);
    std::memcpy(instruction + 4, &address, 4);
    std::memcpy(instruction + 8, &operands, 8);
    bytes.append(instruction, 16);
  }
  return bytes;
}

TEST(StorePatchApproxTest, ShiftedCodeIsRebuiltAndCostsFarLessThanExactMatching) {
  // Past one piece, so that pieces are cut and each starts afresh in the old content.
  const std::string old = program(270000, 0, 1);
  const std::string shifted = program(270000, 200, 1);
  std::string grown = shifted + randomBytes(70000, 3);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"addresses moved by an insertion", old, shifted},
      {"and new bytes at the end", old, grown},
      {"a shorter file", shifted, old.substr(100000, 2000000)},
      {"the same bytes", old, old},
      {"an old file of one byte", "x", shifted.substr(0, 100000)},
  };
  for (const Case& c : cases) {
    for (ApproximateForm form : {ApproximateForm::second, ApproximateForm::first}) {
      SCOPED_TRACE(std::string(c.name) + (form == ApproximateForm::first ? ", first form" : ""));
      std::optional<std::string> patch = makeApproximatePatch(c.from, c.to, c.to.size(), 0, form);
      ASSERT_TRUE(patch.has_value());
      EXPECT_TRUE(isApproximatePatch(*patch));
      auto applied = applyPatch(*patch, c.from, static_cast<int64_t>(c.to.size()));
      ASSERT_TRUE(applied.has_value());
      EXPECT_EQ(applied->sha256, base::sha256Hex(c.to));
    }
  }
  // Smaller, for zstd's sake: its slowest level on one core.
  const std::string code = program(60000, 0, 2);
  const std::string relinked = program(60000, 40, 2);
  const std::string approximate = *makeApproximatePatch(code, relinked, relinked.size());
  const std::string exact = *makePatch(code, relinked, relinked.size());
  EXPECT_LT(approximate.size() * 2, exact.size()) << approximate.size() << " against " << exact.size();
  // Each address moved by 640: its low byte by 0x80, the next by 2 or 3 as the low one carries.
  // Carried, the second byte always differs by the same amount, which packs far tighter.
  const std::string first = *makeApproximatePatch(code, relinked, relinked.size(), 0, ApproximateForm::first);
  EXPECT_LT(approximate.size() * 10, first.size() * 8) << approximate.size() << " against " << first.size();
}

TEST(StorePatchApproxTest, NoPatchIsMadeWhereItDoesNotFit) {
  const std::string old = randomBytes(300000, 4);
  EXPECT_FALSE(makeApproximatePatch(old, randomBytes(300000, 5), 225000)) << "rewritten entirely";
  EXPECT_FALSE(makeApproximatePatch(old, old, 10)) << "a limit below what the patch needs";
  EXPECT_FALSE(makeApproximatePatch("", old, old.size())) << "no old content";
  EXPECT_FALSE(makeApproximatePatch(old, "", old.size())) << "no new content";
}

TEST(StorePatchApproxTest, SignPublishesTheSmallerForm) {
  const std::string code = program(120000, 0, 6);
  const std::string block = randomBytes(1536 << 10, 7);
  const std::string old = randomBytes(2 << 20, 8);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool approximate;
  };
  const Case cases[] = {
      {"shifted code: differences", code, program(120000, 50, 6), true},
      // A block repeated a piece apart: zstd refers back to its first copy, the approximate form
      // carries it twice.
      {"new bytes repeated: zstd", old, old + block + block, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir / "files";
    const std::string from = base::sha256Hex(c.from);
    const std::string to = base::sha256Hex(c.to);
    writeFile(store / from, c.from);
    writeFile(store / to, c.to);
    UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
    UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
    earlier.files.push_back(UpdateFile{"Contents/Resources/data", static_cast<int64_t>(c.from.size()), from, false});
    release.files.push_back(UpdateFile{"Contents/Resources/data", static_cast<int64_t>(c.to.size()), to, false});
    ASSERT_EQ(writeStorePatches(store, release, {earlier}, *UpdateSigner::generate()),
              std::vector<std::string>{patchName(to, from)});
    const std::string published = readFile(store / patchName(to, from));
    EXPECT_EQ(isApproximatePatch(published), c.approximate);
    // The form left out, made once more: it was larger.
    const size_t limit = c.to.size();
    const std::optional<std::string> other =
        c.approximate ? makePatch(c.from, c.to, limit) : makeApproximatePatch(c.from, c.to, limit);
    EXPECT_LT(published.size(), other.value_or(std::string(limit, '\0')).size());
    EXPECT_EQ(checkStorePatches(store), 1u) << "verify reads either form";
  }
}

}  // namespace
}  // namespace quorvelle
