/*
 * Checks the rule for system version texts, their number-by-number order, and how a version is
 * read off the start of a longer text. It also checks that a manifest writes the minimum system
 * version only when one is set, and that it refuses a text that breaks the rule.
 */
#include "release/system_version.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {
namespace {

TEST(SystemVersion, TextRule) {
  // The longest good text here is one nine-digit number. "1234567890" below has ten digits, so it
  // fails. Spaces, a "v" prefix and empty parts all fail.
  for (const char* good : {"14", "14.5", "22.04", "10.15.7", "1.2.3.4", "123456789"}) EXPECT_TRUE(SystemVersion::isValid(good)) << good;
  for (const char* bad : {"", ".", "14.", ".14", "14..5", "1.2.3.4.5", "1234567890", "14.5-beta", "v14", " 14", "14 "}) {
    EXPECT_FALSE(SystemVersion::isValid(bad)) << bad;
  }
}

TEST(SystemVersion, OrderAndLeadingPart) {
  EXPECT_EQ(SystemVersion::compare("14", "14.0.0"), 0);
  // Numbers are compared as numbers, not as text, so 9 sorts before 10 here.
  EXPECT_LT(SystemVersion::compare("14.9", "14.10"), 0);
  EXPECT_GT(SystemVersion::compare("15", "14.99"), 0);
  EXPECT_EQ(SystemVersion::leading("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(SystemVersion::leading("22.04.3 LTS"), "22.04.3");
  // At most four numbers are taken. A fifth is cut off, not refused.
  EXPECT_EQ(SystemVersion::leading("1.2.3.4.5"), "1.2.3.4");
  // A trailing dot is dropped, not counted as an empty number.
  EXPECT_EQ(SystemVersion::leading("14."), "14");
  EXPECT_EQ(SystemVersion::leading("rolling"), "");
}

TEST(SystemVersion, TheManifestWritesItOnlyWhenSetAndChecksIt) {
  UpdateManifest manifest("kivran-mac", "2.0", "Contents/MacOS/Kivran");
  manifest.files.push_back({"Contents/MacOS/Kivran", 1, std::string(64, 'a'), true});
  // While minSystemVersion is unset, the member is left out of the bytes entirely.
  EXPECT_FALSE(base::parseJson(manifest.toBytes()).contains("minSystemVersion"));
  manifest.minSystemVersion = "14.5";
  EXPECT_EQ(base::parseJson(manifest.toBytes())["minSystemVersion"], "14.5");
  // Writing and parsing again gives back an equal manifest.
  EXPECT_EQ(UpdateManifest::parse(manifest.toBytes()), manifest);
  // The text is stored as given. check() refuses it and quotes the whole text as the detail.
  manifest.minSystemVersion = "14.5 or so";
  try {
    manifest.check();
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "manifest_version");
    EXPECT_EQ(e.detail(), "14.5 or so");
  }
}

}  // namespace
}  // namespace quorvelle
