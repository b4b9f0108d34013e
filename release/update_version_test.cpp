/*
 * Checks how UpdateVersion parses, prints, orders, compares and hashes, and how UpdateError turns
 * its codes into texts and descriptions. Most checks walk a table in a loop, so a failing row is
 * reported on its own. The parse table fixes the accepted grammar. It takes two to four
 * dot-separated runs of ASCII digits, with blanks trimmed at both ends. Anything from the first
 * '-' or '+' on is dropped. Each part may have at most ten digits and a value no greater than
 * 2147483647. A part given as -1 is absent: it prints as nothing at the end or as 0 in the middle,
 * and sorts below zero.
 */
#include "quorvelle/release/update_version.h"

#include <gtest/gtest.h>

#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorvelle/release/update_error.h"

namespace quorvelle {
namespace {

using Parsed = std::optional<UpdateVersion>;

TEST(UpdateVersion, ParsesTable) {
  struct Case {
    // An absent text (nullopt) is a row of its own: parse must answer it with nullopt, just as it
    // answers an unparsable text.
    std::optional<std::string> text;
    Parsed expected;
  };
  // A row parses when its cut and trimmed text fits the grammar. For example, "1.2 -beta" is cut
  // at '-' to "1.2 ", trimmed to "1.2", and parses. "1.2 beta" has no cut, so the inner blank
  // remains and parsing fails.
  const std::vector<Case> cases = {
      {"1.2", UpdateVersion(1, 2)},
      {" 1.2.3-rc1", UpdateVersion(1, 2, 3)},
      {"1.2.3.4+77", UpdateVersion(1, 2, 3, 4)},
      {"\t1.2.3 \xE3\x80\x80", UpdateVersion(1, 2, 3)},  // tab and U+3000 are blanks
      {"1.2 -beta", UpdateVersion(1, 2)},                 // trimmed again after the cut
      {"007.010", UpdateVersion(7, 10)},
      {"0.0", UpdateVersion(0, 0)},
      {"2147483647.0", UpdateVersion(2147483647, 0)},
      {"1.2-/../../x", UpdateVersion(1, 2)},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1", std::nullopt},
      {"1.", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"V1.2", std::nullopt},
      {"-1.2", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.2 beta", std::nullopt},
      {"1.2.3\n", std::nullopt},  // a line break is not trimmed
      {"\n1.2.3", std::nullopt},
      {"2147483648.0", std::nullopt},
      {"4294967296.1", std::nullopt},
      {"00000000001.1", std::nullopt},  // 11 digits, too long even with a small value
      {"0000000001.1", UpdateVersion(1, 1)},
      {"1.\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      {"1.2\xC2\xA0x", std::nullopt},
      {"1 .2", std::nullopt},
      {"1.+2", std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is quoted so that leading and trailing blanks show in a failure message.
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : std::string("absent"));
    EXPECT_EQ(UpdateVersion::parse(c.text), c.expected);
  }
}

TEST(UpdateVersion, ShownTable) {
  const std::vector<std::pair<UpdateVersion, std::string>> cases = {
      {UpdateVersion(1, 2), "1.2"},          {UpdateVersion(1, 2, 0), "1.2.0"},
      {UpdateVersion(1, 2, 3, 0), "1.2.3"},  {UpdateVersion(1, 2, 3, -1), "1.2.3"},
      {UpdateVersion(1, 2, -1, 7), "1.2.0.7"}, {UpdateVersion(1, 2, 3, 4), "1.2.3.4"},
      {UpdateVersion(0, 0), "0.0"},
  };
  for (const auto& [version, shown] : cases) {
    EXPECT_EQ(version.shown(), shown);
    // description() is expected to give the same text as shown() for every row.
    EXPECT_EQ(version.description(), shown);
  }
  // Leading zeros are dropped part by part. A third part that is present with the value zero still
  // prints, so "007.02.000" gives "7.2.0", not "7.2".
  EXPECT_EQ(UpdateVersion::parse("007.02.000")->shown(), "7.2.0");
}

TEST(UpdateVersion, OrdersPartByPartWithAbsentBelowZero) {
  // The comparison goes part by part, and an absent part counts below zero. For example, (1,2) <
  // (1,2,-1,5) because the third parts are both absent and then absent < 5. Next, (1,2,-1,5) <
  // (1,2,0) because absent < 0. Parts compare as numbers, so (1,10) comes after (1,2,3,0).
  const std::vector<UpdateVersion> ascending = {
      UpdateVersion(0, 0),       UpdateVersion(0, 9, 9, 9), UpdateVersion(1, 2),      UpdateVersion(1, 2, -1, 5),
      UpdateVersion(1, 2, 0),    UpdateVersion(1, 2, 0, 1), UpdateVersion(1, 2, 1),   UpdateVersion(1, 2, 3, -1),
      UpdateVersion(1, 2, 3, 0), UpdateVersion(1, 10),      UpdateVersion(2, 0),
  };
  // Each pair is checked, including a version against itself, with all five operators against the
  // index order. So the list must stay strictly ascending, with no two equal entries.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i].shown() + " vs " + ascending[j].shown());
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
      EXPECT_EQ(ascending[i] <= ascending[j], i <= j);
      EXPECT_EQ(ascending[i] > ascending[j], i > j);
      EXPECT_EQ(ascending[i] >= ascending[j], i >= j);
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

TEST(UpdateVersion, EqualityAndHashUseAllFourParts) {
  EXPECT_NE(UpdateVersion(1, 2), UpdateVersion(1, 2, 0));
  EXPECT_NE(UpdateVersion(1, 2, 3, 0), UpdateVersion(1, 2, 3));
  // (1,2,0) and (1,2,0,0) both print "1.2.0", yet they stay distinct set members, because the
  // absent fourth part counts.
  std::unordered_set<UpdateVersion> set = {UpdateVersion(1, 2), UpdateVersion(1, 2, 0), UpdateVersion(1, 2, 0, 0)};
  EXPECT_EQ(set.size(), 3u);
  // Parsing "1.2.0" gives three present parts, so the lookup finds the member that was built with
  // three parts.
  EXPECT_TRUE(set.contains(*UpdateVersion::parse("1.2.0")));
}

// Scripts read the texts: each constant has its own, in the written form, and none is the
// switch's fallback. The last constant closes the range; a new one goes before it or moves it.
TEST(UpdateError, EveryConstantHasItsOwnText) {
  std::unordered_set<std::string_view> seen;
  // The loop casts every integer from zero up to verifyUrl, so the constants must be numbered
  // without gaps from zero.
  for (int i = 0; i <= static_cast<int>(UpdateErrorCode::verifyUrl); ++i) {
    const std::string_view text = updateErrorText(static_cast<UpdateErrorCode>(i));
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_NE(text, "unknown");
    // Only lowercase ASCII letters, digits and underscores pass; uppercase letters, hyphens and
    // blanks fail.
    for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << text;
  }
  EXPECT_EQ(updateErrorText(UpdateErrorCode::manifestTooLarge), "manifest_too_large");
}

TEST(UpdateError, DescriptionIsCodeWithOptionalDetail) {
  UpdateError bare(UpdateErrorCode::otherCopies);
  EXPECT_EQ(bare.code(), "other_copies");
  // With no detail given, detail() tests false. Only the code then makes up the description.
  EXPECT_FALSE(bare.detail());
  EXPECT_EQ(bare.description(), "other_copies");
  EXPECT_STREQ(bare.what(), "other_copies");

  UpdateError withDetail(UpdateErrorCode::missingArgument, "--out");
  EXPECT_TRUE(withDetail.is(UpdateErrorCode::missingArgument));
  EXPECT_EQ(withDetail.kind(), UpdateErrorCode::missingArgument);
  EXPECT_EQ(withDetail.detail(), "--out");
  // The description joins the code and the detail with ": ".
  EXPECT_EQ(withDetail.description(), "missing_argument: --out");
  EXPECT_STREQ(withDetail.what(), "missing_argument: --out");

  // An empty detail is present, unlike an absent one.
  EXPECT_EQ(UpdateError(UpdateErrorCode::manifestProduct, "").description(), "manifest_product: ");
}

}  // namespace
}  // namespace quorvelle
