/*
 * Exercises writeCompressedCopies and decodeCopy on files in a fresh temporary folder. Each case
 * writes "plain", asks for plain.br and plain.gz beside it, then checks which copies exist, that
 * nothing else is left in the folder, and that each copy is smaller than the plain file and
 * decodes back to its size and hash. Further tests compare brotli with gzip on text, feed damaged
 * copies to decodeCopy, and make one copy's creation fail.
 */
#include "releasing/store_compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "release/update_files.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/random_bytes.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::randomBytes;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::writeFile;

// Lines of a resource file: compressible, but not one byte repeated.
std::string text(size_t size) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) {
    // The key number and a value drawn from i * 7919 % 1000 change on every line, so the lines
    // share their shape but not their bytes; for example, i = 1 gives "Value number 919".
    bytes += "\"key." + std::to_string(i) + "\" = \"Value number " + std::to_string(i * 7919 % 1000) + "\";\n";
  }
  // The last line is cut mid-way so the result has exactly `size` bytes.
  bytes.resize(size);
  return bytes;
}

// Sorted, so comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path copyPath(const fs::path& folder, StoreEncoding encoding) { return folder / (std::string("plain") + suffixOf(encoding)); }

TEST(StoreCompressTest, CopiesAreWrittenOnlyWhereSmallerAndDecodeToThePlainBytes) {
  using enum StoreEncoding;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<StoreEncoding> copies;
  };
  // These 600000 bytes yield no copies even though the second half repeats the first.
  std::string halfRandom = randomBytes(300000, 7);  // random bytes twice: deflate's sample sees no gain
  halfRandom += halfRandom;
  // "one byte" passes the entropy check (one distinct byte gives 0 bits), but no copy can be under
  // 1 byte, so both copies are dropped; "empty" returns before any copy is made because the first
  // read gives 0 bytes.
  const Case cases[] = {
      {"text", text(200000), {brotli, gzip}},
      {"text over two chunks", text(UpdateFiles::chunkSize + 12345), {brotli, gzip}},
      {"one byte repeated", std::string(3000, '\x7f'), {brotli, gzip}},
      // Compresses, but not by the 18 bytes of gzip's wrapper.
      {"short text", "\"hello\" = \"Hello\";\n\"bye\" = \"Goodbye, see you later\";\n\"title\" = \"Quorvelle\";\n", {brotli}},
      {"random", randomBytes(300000, 1), {}},
      {"random over several chunks", randomBytes(2 * UpdateFiles::chunkSize + 1, 2), {}},
      {"random repeated", halfRandom, {}},
      {"empty", "", {}},
      {"one byte", "x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "plain", c.bytes);
    // The size passed is the plain length, the bound every copy must stay under.
    auto written = writeCompressedCopies(dir / "plain", static_cast<int64_t>(c.bytes.size()),
                                         [&](StoreEncoding e) { return copyPath(dir.path(), e); });
    EXPECT_EQ(written, c.copies);
    // The expected listing is "plain" plus one name per expected copy, sorted the same way as
    // entries().
    std::vector<std::string> files{"plain"};
    for (StoreEncoding e : c.copies) files.push_back(copyPath(dir.path(), e).filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(entries(dir.path()), files);  // nothing else left behind
    for (StoreEncoding e : written) {
      EXPECT_LT(fs::file_size(copyPath(dir.path(), e)), c.bytes.size()) << suffixOf(e);
      // A limit equal to the true size must pass, since decodeCopy rejects only output above the
      // limit.
      auto decoded = decodeCopy(copyPath(dir.path(), e), e, static_cast<int64_t>(c.bytes.size()));
      ASSERT_TRUE(decoded) << suffixOf(e);
      EXPECT_EQ(decoded->size, static_cast<int64_t>(c.bytes.size()));
      EXPECT_EQ(decoded->sha256, UpdateFiles::hash(dir / "plain"));
    }
  }
}

// 500000 bytes is under the 1 MiB bound, so brotli runs at its best quality here.
TEST(StoreCompressTest, BrotliBeatsGzipOnText) {
  TempDir dir;
  writeFile(dir / "plain", text(500000));
  writeCompressedCopies(dir / "plain", 500000, [&](StoreEncoding e) { return copyPath(dir.path(), e); });
  EXPECT_LT(fs::file_size(copyPath(dir.path(), StoreEncoding::brotli)), fs::file_size(copyPath(dir.path(), StoreEncoding::gzip)));
}

// The good copies are written once; each case rewrites "bad" from an intact copy.
TEST(StoreCompressTest, ABadCopyDoesNotDecode) {
  TempDir dir;
  const std::string plain = text(100000);
  writeFile(dir / "plain", plain);
  writeCompressedCopies(dir / "plain", 100000, [&](StoreEncoding e) { return copyPath(dir.path(), e); });
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
    int64_t limit;
  };
  // "stream twice" gets a 200000 limit so only the end-of-stream rule can reject it, and "decodes
  // past the limit" uses 99999, one byte under the true size.
  const Case cases[] = {
      {"truncated", [](const std::string& b) { return b.substr(0, b.size() - 5); }, 100000},
      {"a byte changed", [](std::string b) { b[b.size() / 2] ^= 0x20; return b; }, 100000},
      {"trailing bytes", [](const std::string& b) { return b + "more"; }, 100000},
      {"stream twice", [](const std::string& b) { return b + b; }, 200000},
      {"empty", [](const std::string&) { return std::string(); }, 100000},
      {"decodes past the limit", [](const std::string& b) { return b; }, 99999},
  };
  for (StoreEncoding e : storeEncodings) {
    const std::string good = readFile(copyPath(dir.path(), e));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(suffixOf(e)) + " " + c.name);
      writeFile(dir / "bad", c.change(good));
      EXPECT_FALSE(decodeCopy(dir / "bad", e, c.limit));
    }
    // The other encoding's copy is no stream of this one.
    StoreEncoding other = e == StoreEncoding::brotli ? StoreEncoding::gzip : StoreEncoding::brotli;
    // The next check shows the copy itself is good, so the failures above come from the changes.
    EXPECT_FALSE(decodeCopy(copyPath(dir.path(), other), e, 100000)) << suffixOf(e);
    EXPECT_TRUE(decodeCopy(copyPath(dir.path(), e), e, 100000)) << suffixOf(e);
  }
}

// createNewFile for the gzip name throws before that copy joins the list, so the cleanup removes
// only the brotli copy and leaves the existing plain.gz as it was.
TEST(StoreCompressTest, AFailedCopyLeavesNoFileBehind) {
  TempDir dir;
  writeFile(dir / "plain", text(100000));
  // The gzip copy's name is taken, so the brotli copy made before it must go again.
  writeFile(copyPath(dir.path(), StoreEncoding::gzip), "someone else's");
  EXPECT_THROW(writeCompressedCopies(dir / "plain", 100000, [&](StoreEncoding e) { return copyPath(dir.path(), e); }),
               fs::filesystem_error);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain", "plain.gz"}));
  EXPECT_EQ(readFile(copyPath(dir.path(), StoreEncoding::gzip)), "someone else's");
  // A missing source fails when it is opened, before any copy file exists.
  EXPECT_THROW(writeCompressedCopies(dir / "missing", 100000, [&](StoreEncoding e) { return copyPath(dir.path(), e); }),
               fs::filesystem_error);
}

}  // namespace
}  // namespace quorvelle
