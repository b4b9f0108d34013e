/*
 * Checks partSizeFor against a table of file sizes and preferred part sizes, expecting each given
 * result, and then checks that every part size returned keeps the file within S3's bounds: no more
 * than maxParts parts, each between minPartSize and maxPartSize.
 */
#include "releasing/object_store.h"

#include <gtest/gtest.h>

namespace quorvelle {
namespace {

constexpr int64_t mib = int64_t{1} << 20;
constexpr int64_t gib = int64_t{1} << 30;

TEST(ObjectStoreTest, PartSizesStayWithinWhatS3Takes) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t preferred;
    std::optional<int64_t> part;
  };
  const Case cases[] = {
      {"preferred size", 12 * mib, 8 * mib, 8 * mib},
      {"below S3's least", 12 * mib, 1 * mib, 5 * mib},
      {"above S3's most", 6 * gib, 6 * gib, 5 * gib},
      {"exactly the most parts", 10000 * 8 * mib, 8 * mib, 8 * mib},
      {"one byte more takes a MiB more", 10000 * 8 * mib + 1, 8 * mib, 9 * mib},
      {"a file too large for the preferred size", 10000 * 64 * mib * 3, 64 * mib, 192 * mib},
      {"the largest file S3 takes", 10000 * 5 * gib, 8 * mib, 5 * gib},
      {"beyond it", 10000 * 5 * gib + 1, 8 * mib, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int64_t> part = partSizeFor(c.size, c.preferred);
    EXPECT_EQ(part, c.part);
    if (part) {
      // Ceiling division gives the part count: 10000 * 8 MiB + 1 bytes in 9 MiB parts makes 8889
      // parts.
      EXPECT_LE((c.size + *part - 1) / *part, maxParts);
      EXPECT_GE(*part, minPartSize);
      EXPECT_LE(*part, maxPartSize);
    }
  }
}

}  // namespace
}  // namespace quorvelle
