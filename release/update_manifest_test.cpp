/*
 * Tests UpdateManifest: the order and text of check's refusals, isSafePath and isSha256, strict
 * JSON decoding and the canonical bytes of toBytes, fromFolder on real temporary folders, the
 * listed form with its hash-checked file list, and packs. Helpers build a manifest that passes
 * every rule (valid) and render a refusal as "code|detail" (outcome, attachOutcome). Another
 * helper removes the fileList member to imitate a reader that does not know it. Each table case
 * starts from a fresh valid() and applies one change, so its expected text names the first rule
 * that change breaks.
 */
#include "quorvelle/release/update_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "base/json.h"
#include "base/sha256.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Two well-formed lowercase hashes. valid() gives one to each file, so comparisons can tell the
// two files apart.
const std::string kHashA(64, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Passes every rule of check: a lowercase product with a hyphen, a parsable version, and an exe
// under Contents/MacOS that is also listed. The sizes 10 and 20 make a total of 30.
UpdateManifest valid() {
  UpdateManifest manifest("kivran-mac", "1.2.3", "Contents/MacOS/App");
  manifest.files = {{"Contents/Info.plist", 10, kHashA, false}, {"Contents/MacOS/App", 20, kHashB, true}};
  return manifest;
}

// The refusal `check` throws, as "code|detail", or "ok".
std::string outcome(const UpdateManifest& manifest) {
  try {
    manifest.check();
    return "ok";
  } catch (const UpdateError& error) {
    // A missing detail prints as "(none)", so an empty detail, such as an empty product's, stays
    // distinct from no detail.
    return error.code() + "|" + error.detail().value_or("(none)");
  }
}

TEST(UpdateManifestCheck, RulesTable) {
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> change;
    std::string expected;
  };
  // Cases that change two fields fix which rule runs first: format before product, version before
  // minVersion, path before hash, and an earlier file before a later one.
  const std::vector<Case> cases = {
      {"valid", [](UpdateManifest&) {}, "ok"},
      {"format 2 before all else", [](UpdateManifest& m) { m.format = 2; m.product = "BAD"; m.files.clear(); },
       "manifest_format|format 2"},
      {"format 0", [](UpdateManifest& m) { m.format = 0; }, "manifest_format|format 0"},
      {"empty product", [](UpdateManifest& m) { m.product = ""; }, "manifest_product|"},
      {"upper-case product", [](UpdateManifest& m) { m.product = "Kivran"; }, "manifest_product|Kivran"},
      {"leading hyphen", [](UpdateManifest& m) { m.product = "-kivran"; }, "manifest_product|-kivran"},
      {"trailing hyphen", [](UpdateManifest& m) { m.product = "kivran-"; }, "manifest_product|kivran-"},
      {"41 bytes", [](UpdateManifest& m) { m.product = std::string(41, 'a'); },
       "manifest_product|" + std::string(41, 'a')},
      {"40 bytes", [](UpdateManifest& m) { m.product = std::string(40, '7'); }, "ok"},
      {"single character", [](UpdateManifest& m) { m.product = "k"; }, "ok"},
      {"underscore", [](UpdateManifest& m) { m.product = "a_b"; }, "manifest_product|a_b"},
      {"version suffix", [](UpdateManifest& m) { m.version = "1.2.3-beta"; }, "ok"},
      {"version empty", [](UpdateManifest& m) { m.version = ""; }, "manifest_version|"},
      {"version one part", [](UpdateManifest& m) { m.version = "1"; }, "manifest_version|1"},
      {"version escaping a folder", [](UpdateManifest& m) { m.version = "1.2-/../../x"; },
       "manifest_version|1.2-/../../x"},
      {"version with backslash", [](UpdateManifest& m) { m.version = "1.2+a\\b"; }, "manifest_version|1.2+a\\b"},
      {"version with NUL", [](UpdateManifest& m) { m.version = std::string("1.2-\0x", 6); },
       "manifest_version|" + std::string("1.2-\0x", 6)},
      {"version with line feed", [](UpdateManifest& m) { m.version = "1.2-a\nb"; }, "manifest_version|1.2-a\nb"},
      {"version with DEL", [](UpdateManifest& m) { m.version = "1.2+\x7F"; }, "manifest_version|1.2+\x7F"},
      {"version with trailing tab", [](UpdateManifest& m) { m.version = "1.2\t"; }, "manifest_version|1.2\t"},
      {"version with dots in suffix", [](UpdateManifest& m) { m.version = "1.2-rc.1"; }, "ok"},
      {"minVersion one part", [](UpdateManifest& m) { m.minVersion = "1"; }, "manifest_version|1"},
      {"minVersion valid", [](UpdateManifest& m) { m.minVersion = "1.0"; }, "ok"},
      {"version before minVersion", [](UpdateManifest& m) { m.version = "x"; m.minVersion = "y"; },
       "manifest_version|x"},
      {"exe too deep", [](UpdateManifest& m) { m.exe = "Contents/MacOS/Sub/App"; },
       "manifest_exe|Contents/MacOS/Sub/App"},
      {"exe wrong case folder", [](UpdateManifest& m) { m.exe = "contents/MacOS/App"; },
       "manifest_exe|contents/MacOS/App"},
      {"exe not MacOS", [](UpdateManifest& m) { m.exe = "Contents/Resources/App"; },
       "manifest_exe|Contents/Resources/App"},
      {"exe unsafe", [](UpdateManifest& m) { m.exe = "Contents/MacOS/.App"; }, "manifest_exe|Contents/MacOS/.App"},
      {"exe empty", [](UpdateManifest& m) { m.exe = ""; }, "manifest_exe|"},
      {"exe differs in case only", [](UpdateManifest& m) { m.exe = "Contents/MacOS/app"; }, "ok"},
      {"exe not listed", [](UpdateManifest& m) { m.exe = "Contents/MacOS/Other"; },
       "manifest_exe|Contents/MacOS/Other is not in the files"},
      {"no files", [](UpdateManifest& m) { m.files.clear(); },
       "manifest_exe|Contents/MacOS/App is not in the files"},
      {"same path ignoring case", [](UpdateManifest& m) { m.files.push_back({"contents/info.PLIST", 1, kHashA, false}); },
       "manifest_path|contents/info.PLIST"},
      {"full lower-casing folds Σ and σ",
       [](UpdateManifest& m) {
         // The case name says these two names fold to one lower-case form, so the second one added
         // is reported as a duplicate.
         m.files.push_back({"Contents/\xCE\xA3", 1, kHashA, false});
         m.files.push_back({"Contents/\xCF\x83", 1, kHashA, false});
       },
       "manifest_path|Contents/\xCF\x83"},
      {"a file where another file needs a folder",
       [](UpdateManifest& m) {
         // The file "a" rules out "a/b", which would need "a" to be a folder.
         m.files.push_back({"a", 1, kHashA, false});
         m.files.push_back({"a/b", 1, kHashA, false});
       },
       "manifest_path|a/b"},
      {"a folder listed first, then a file of its name in other case",
       [](UpdateManifest& m) {
         // Here the folder comes first: "A/B" folds to "a/b", which is already recorded as a
         // folder of "a/b/c".
         m.files.push_back({"a/b/c", 1, kHashA, false});
         m.files.push_back({"A/B", 1, kHashA, false});
       },
       "manifest_path|A/B"},
      {"names that only share a beginning", [](UpdateManifest& m) {
         // Prefixes are cut only at slashes, so neither "ab" nor "a.b/c" makes "a" a folder.
         m.files.push_back({"ab", 1, kHashA, false});
         m.files.push_back({"a/b", 1, kHashA, false});
         m.files.push_back({"a.b/c", 1, kHashA, false});
       },
       "ok"},
      {"unsafe path", [](UpdateManifest& m) { m.files[0].path = "Contents//Info.plist"; },
       "manifest_path|Contents//Info.plist"},
      {"path before hash", [](UpdateManifest& m) { m.files[0].path = "/x"; m.files[0].sha256 = "X"; },
       "manifest_path|/x"},
      {"upper-case sha256", [](UpdateManifest& m) { m.files[1].sha256 = std::string(64, 'A'); },
       "manifest_hash|Contents/MacOS/App"},
      {"63-character sha256", [](UpdateManifest& m) { m.files[0].sha256 = std::string(63, 'a'); },
       "manifest_hash|Contents/Info.plist"},
      {"negative size", [](UpdateManifest& m) { m.files[0].size = -1; }, "manifest_hash|Contents/Info.plist"},
      {"zero size", [](UpdateManifest& m) { m.files[0].size = 0; }, "ok"},
      {"files in list order", [](UpdateManifest& m) { m.files[0].size = -1; m.files[1].path = "a//b"; },
       "manifest_hash|Contents/Info.plist"},
  };
  // Each case gets its own fresh manifest, so no change leaks into the next case.
  for (const Case& c : cases) {
    UpdateManifest manifest = valid();
    c.change(manifest);
    EXPECT_EQ(outcome(manifest), c.expected) << c.name;
  }
}

// 30,000 files plus the two from valid(). With set lookups, check stays linear; comparing every
// pair would mean about 450 million comparisons.
TEST(UpdateManifestCheck, ThirtyThousandFilesCheckFast) {
  UpdateManifest manifest = valid();
  for (int i = 0; i < 30000; ++i)
    manifest.files.push_back({"Contents/Resources/r" + std::to_string(i) + ".dat", i, kHashA, false});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(manifest), "ok");
  // Differs from the last added path only in case, so it must be found among 30,000 folded paths
  // and reported.
  manifest.files.push_back({"Contents/Resources/R29999.DAT", 1, kHashA, false});
  EXPECT_EQ(outcome(manifest), "manifest_path|Contents/Resources/R29999.DAT");
  // About a tenth of a second here; the bound only catches a check gone far off, which a loaded
  // machine cannot be mistaken for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Each entry pairs a path with whether isSafePath accepts it. Together the entries step through
// the UTF-8, length, separator and component rules one at a time.
TEST(UpdateManifest, SafePathTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Contents/Info.plist", true},
      {"Contents/Resources/a b.txt", true},
      {"Contents/Resources/name. ", true},  // dots and blanks at the end are fine
      {"Contents/Resources/x..y", true},
      {"Contents/Resources/\xC3\xA9t\xC3\xA9", true},
      {"Contents/Resources/\xF0\x9F\x98\x80", true},
      {"", false},
      {"/Contents", false},
      {"Contents/", false},
      {"Contents//Info.plist", false},
      {"Contents/./x", false},
      {"Contents/../x", false},
      {"..", false},
      {"Contents/Resources/.hidden", false},
      {"Contents/ lead", false},
      {"Contents/\xE3\x80\x80lead", false},  // U+3000 is a blank too
      {"Contents/\tx", false},
      {"Contents/a\\b", false},
      {"Contents/a:b", false},
      {"Contents/a\x1F", false},
      {std::string("Contents/a\0b", 12), false},
      {"Contents/a\"b", false},
      {"Contents/a<b", false},
      {"Contents/a>b", false},
      {"Contents/a|b", false},
      {"Contents/a*b", false},
      {"Contents/a?b", false},
      {"Contents/\xFF", false},  // not UTF-8
      {std::string(260, 'a'), true},
      {std::string(261, 'a'), false},
      {std::string(257, 'a') + "/\xF0\x9F\x98\x80", true},   // a pair counts as two units
      {std::string(258, 'a') + "/\xF0\x9F\x98\x80", false},
      {std::string(255, 'a') + "/\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", true},  // 268 bytes, 260 units
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(UpdateManifest::isSafePath(path), safe) << path;
}

// Length and alphabet are both strict: 63 or 65 characters, one upper-case digit, or one letter
// past 'f' each fail.
TEST(UpdateManifest, Sha256Text) {
  EXPECT_TRUE(UpdateManifest::isSha256(kHashB));
  EXPECT_FALSE(UpdateManifest::isSha256(std::string(63, 'a')));
  EXPECT_FALSE(UpdateManifest::isSha256(std::string(65, 'a')));
  EXPECT_FALSE(UpdateManifest::isSha256(std::string(63, 'a') + "A"));
  EXPECT_FALSE(UpdateManifest::isSha256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(UpdateManifest::isSha256(""));
}

// The empty object decodes to exactly the default manifest, and check refuses it only on its first
// rule, the empty product. Null members take their defaults, and unknown members such as "x" are
// ignored.
TEST(UpdateManifestJson, EmptyObjectTakesDefaults) {
  UpdateManifest manifest = UpdateManifest::decode("{}");
  EXPECT_EQ(manifest, UpdateManifest());
  EXPECT_EQ(manifest.format, 1);
  EXPECT_EQ(outcome(manifest), "manifest_product|");
  EXPECT_EQ(UpdateManifest::decode(R"({"format":null,"files":null,"notes":null,"mandatory":null,"x":[1]})"),
            UpdateManifest());
}

// The expected text fixes the canonical layout: keys in sorted order, including the languages in
// notes, two-space indentation, and every nested value expanded. parse must then give back an
// equal manifest.
TEST(UpdateManifestJson, CanonicalBytesRoundTrip) {
  UpdateManifest manifest = valid();
  manifest.commit = "abc/def";
  manifest.issued = 1700000000000;
  manifest.mandatory = true;
  manifest.minVersion = "1.0";
  manifest.notes = {{"en", "Fixes"}, {"de", "Behebt"}};
  std::string bytes = manifest.toBytes();
  EXPECT_EQ(UpdateManifest::parse(bytes), manifest);
  EXPECT_EQ(bytes, R"({
  "commit": "abc/def",
  "exe": "Contents/MacOS/App",
  "files": [
    {
      "executable": false,
      "path": "Contents/Info.plist",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 10
    },
    {
      "executable": true,
      "path": "Contents/MacOS/App",
      "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "size": 20
    }
  ],
  "format": 1,
  "issued": 1700000000000,
  "mandatory": true,
  "minVersion": "1.0",
  "notes": {
    "de": "Behebt",
    "en": "Fixes"
  },
  "product": "kivran-mac",
  "version": "1.2.3"
})");
  // Every member is written even at its default.
  std::string empty = UpdateManifest().toBytes();
  // Keys whose defaults are empty strings are matched by name alone.
  for (const char* key : {"\"commit\"", "\"exe\"", "\"files\": []", "\"format\": 1", "\"issued\": 0",
                          "\"mandatory\": false", "\"minVersion\"", "\"notes\": {}", "\"product\"", "\"version\""})
    EXPECT_NE(empty.find(key), std::string::npos) << key;
}

// Every text here must fail as manifest_unreadable with a non-empty detail. They cover input that
// is not an object, wrong member types, fractional integers, bad entries in files, and content
// after the object.
TEST(UpdateManifestJson, WrongTypesAreUnreadable) {
  const std::vector<std::string> texts = {
      "",
      "[]",
      "not json",
      R"({"format": "1"})",
      R"({"format": 1.5})",
      R"({"issued": true})",
      R"({"mandatory": 1})",
      R"({"product": 7})",
      R"({"notes": []})",
      R"({"notes": {"en": 1}})",
      R"({"files": {}})",
      R"({"files": [1]})",
      R"({"files": [null]})",
      R"({"files": [{"size": "1"}]})",
      R"({"files": [{"size": 1.25}]})",
      R"({"files": [{"executable": "yes"}]})",
      R"({"files": [{"path": ["a"]}]})",
      R"({} {})",
  };
  for (const std::string& text : texts) {
    try {
      UpdateManifest::parse(text);
      ADD_FAILURE() << text;
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "manifest_unreadable") << text;
      EXPECT_TRUE(error.detail() && !error.detail()->empty()) << text;
    }
  }
}

// 2.0 and 3.0 hold whole numbers and read as integers, while 1.5 and 1.25 above are refused.
// decode does not check, so format 2 survives here.
TEST(UpdateManifestJson, WholeNumberWithFractionIsAnInteger) {
  UpdateManifest manifest = UpdateManifest::decode(R"({"format": 2.0, "files": [{"size": 3.0}]})");
  EXPECT_EQ(manifest.format, 2);
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.files[0], (UpdateFile{"", 3, "", false}));
}

// The bad format must pass through toBytes and decode, and only check refuses it, described as
// "code: detail".
TEST(UpdateManifestJson, ParseChecksAfterDecoding) {
  UpdateManifest manifest = valid();
  manifest.format = 2;
  try {
    UpdateManifest::parse(manifest.toBytes());
    ADD_FAILURE();
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.description(), "manifest_format: format 2");
  }
}

TEST(UpdateManifestJson, RolloutStartAndChannelAreWrittenOnlyWhenSet) {
  const UpdateManifest plain = valid();
  EXPECT_EQ(plain.toBytes().find("rolloutStart"), std::string::npos);
  EXPECT_EQ(plain.toBytes().find("\"channel\""), std::string::npos);
  EXPECT_EQ(plain.channelName(), "stable");

  UpdateManifest phased = valid();
  phased.rolloutDays = 4;
  // issued is set three days after the start, so a turn counted from the wrong one of the two
  // would show in the comparisons below.
  phased.rolloutStart = 1'800'000'000'000;
  phased.issued = phased.rolloutStart + 3 * 86'400'000;
  phased.channel = "beta";
  const UpdateManifest read = UpdateManifest::parse(phased.toBytes());
  EXPECT_EQ(read, phased);
  EXPECT_EQ(read.channelName(), "beta");
  // The turn counts from the start, not from the latest signing; without a start, from `issued`.
  EXPECT_EQ(read.rolloutTime(0.5), phased.rolloutStart + 2 * 86'400'000);
  phased.rolloutStart = 0;
  // With rolloutStart at 0, the same half of four days, 172,800,000 ms, is added to issued
  // instead.
  EXPECT_EQ(phased.rolloutTime(0.5), phased.issued + 2 * 86'400'000);

  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> change;
    std::string outcome;
  };
  // "stable" is allowed as a channel even though channelName() also returns it for an unset
  // channel.
  const Case cases[] = {
      {"a negative start", [](UpdateManifest& m) { m.rolloutStart = -1; }, "manifest_rollout|start -1"},
      {"a channel with a capital", [](UpdateManifest& m) { m.channel = "Beta"; }, "manifest_channel|Beta"},
      {"a channel with a slash", [](UpdateManifest& m) { m.channel = "../beta"; }, "manifest_channel|../beta"},
      {"a channel named stable", [](UpdateManifest& m) { m.channel = "stable"; }, "ok"},
  };
  for (const Case& c : cases) {
    UpdateManifest manifest = valid();
    c.change(manifest);
    EXPECT_EQ(outcome(manifest), c.outcome) << c.name;
  }
}

// An empty note counts as missing for the language asked for, but English is returned even when
// empty, and no English note at all gives "".
TEST(UpdateManifest, NotesFallBackToEnglish) {
  UpdateManifest manifest;
  manifest.notes = {{"de", ""}, {"en", "English"}, {"fr", "Français"}};
  EXPECT_EQ(manifest.notesFor("fr"), "Français");
  EXPECT_EQ(manifest.notesFor("de"), "English");
  EXPECT_EQ(manifest.notesFor("FR"), "English");  // no case folding
  EXPECT_EQ(manifest.notesFor("fr-CH"), "English");
  manifest.notes = {{"de", ""}};
  EXPECT_EQ(manifest.notesFor("de"), "");
  manifest.notes = {{"de", ""}, {"en", ""}};
  EXPECT_EQ(manifest.notesFor("de"), "");
}

// Versions are compared as versions, not as text (a suffix from "-" on is ignored); one that does
// not read as a version is never newer, so it is neither offered nor kept for a later install.
TEST(UpdateManifest, NewerThanTheRunningVersion) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  };
  // Extra parts count: "2.0.0" is newer than "2.0", yet "2.0" is not newer than "2.0.0". "nope"
  // does not parse and is never newer.
  const Case cases[] = {
      {"2.0", "1.9", true},          {"2.0", "2.0", false},    {"2.0", "2.0.0", false},
      {"1.10", "1.9", true},         {"1.9", "1.10", false},   {"2.0.0", "2.0", true},
      {"2.0-beta.2", "2.0", false},  {"2.0.0.1", "2.0.0", true}, {"nope", "0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " over " + c.running);
    UpdateManifest manifest = valid();
    manifest.version = c.release;
    // Dereferenced without a check because every running text in the table parses.
    EXPECT_EQ(manifest.isNewerThan(*UpdateVersion::parse(c.running)), c.newer);
  }
}

// minVersion 1.1 forces an update on 1.0.9 and 1.0 but not on 1.1 itself. "junk" forces nothing
// until the flag is set, which then forces even 9.9. totalSize is 10 + 20 = 30.
TEST(UpdateManifest, MandatoryVersionAndTotalSize) {
  UpdateManifest manifest = valid();
  EXPECT_FALSE(manifest.isMandatory(UpdateVersion(0, 1)));
  manifest.minVersion = "1.1";
  EXPECT_TRUE(manifest.isMandatory(UpdateVersion(1, 0, 9)));
  EXPECT_FALSE(manifest.isMandatory(UpdateVersion(1, 1)));
  EXPECT_TRUE(manifest.isMandatory(*UpdateVersion::parse("1.0")));
  manifest.minVersion = "junk";
  EXPECT_FALSE(manifest.isMandatory(UpdateVersion(0, 0)));
  manifest.mandatory = true;
  EXPECT_TRUE(manifest.isMandatory(UpdateVersion(9, 9)));

  EXPECT_EQ(manifest.parsedVersion(), UpdateVersion(1, 2, 3));
  manifest.version = "nope";
  EXPECT_EQ(manifest.parsedVersion(), UpdateVersion(0, 0));
  EXPECT_EQ(manifest.parsedVersion().shown(), "0.0");

  EXPECT_EQ(manifest.totalSize(), 30);
  EXPECT_EQ(UpdateManifest().totalSize(), 0);
}

// Three regular files and an empty folder. The folder gives no entry, each size is the byte count
// of the text written, and the 0641 file shows that any execute bit marks a file executable.
TEST(UpdateManifestFromFolder, ListsRegularFilesWithHashesAndExecuteBits) {
  TempDir dir;
  fs::path app = dir / "App.app";
  writeFile(app / "Contents/MacOS/App", "binary", fs::perms(0755));
  writeFile(app / "Contents/Info.plist", "plist", fs::perms(0644));
  writeFile(app / "Contents/Resources/tool", "t", fs::perms(0641));  // others' execute bit only
  fs::create_directories(app / "Contents/Resources/Empty");

  UpdateManifest manifest = UpdateManifest::fromFolder(app, "kivran-mac", "2.0", "Contents/MacOS/App");
  EXPECT_EQ(manifest.product, "kivran-mac");
  EXPECT_EQ(manifest.version, "2.0");
  EXPECT_EQ(manifest.exe, "Contents/MacOS/App");
  EXPECT_EQ(manifest.files, (std::vector<UpdateFile>{
                                {"Contents/Info.plist", 5, UpdateFiles::hash(app / "Contents/Info.plist"), false},
                                {"Contents/MacOS/App", 6, UpdateFiles::hash(app / "Contents/MacOS/App"), true},
                                {"Contents/Resources/tool", 1, UpdateFiles::hash(app / "Contents/Resources/tool"), true},
                            }));
  EXPECT_EQ(outcome(manifest), "ok");
  EXPECT_TRUE(manifest.notes.empty());
  EXPECT_EQ(manifest.issued, 0);
}

// A directory symlink and then a FIFO are each refused as manifest_link with their relative path.
// The symlink is removed before the FIFO is made, so each run meets exactly one refused item.
TEST(UpdateManifestFromFolder, LinksAndOtherItemsAreRefused) {
  TempDir dir;
  fs::path app = dir / "App.app";
  writeFile(app / "Contents/MacOS/App", "binary", fs::perms(0755));
  writeFile(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit");
  fs::create_directory_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
  try {
    UpdateManifest::fromFolder(app, "kivran-mac", "2.0", "Contents/MacOS/App");
    ADD_FAILURE();
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.description(), "manifest_link: Contents/Frameworks/Kit.framework/Versions/Current");
  }

  fs::remove(app / "Contents/Frameworks/Kit.framework/Versions/Current");
  ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0644), 0);
  try {
    UpdateManifest::fromFolder(app, "kivran-mac", "2.0", "Contents/MacOS/App");
    ADD_FAILURE();
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.description(), "manifest_link: Contents/pipe");
  }
}

// An empty folder yields a manifest that check refuses for its missing exe. A missing folder
// throws staged_missing with the full path as detail.
TEST(UpdateManifestFromFolder, EmptyAndMissingFolders) {
  TempDir dir;
  UpdateManifest manifest = UpdateManifest::fromFolder(dir.path(), "kivran-mac", "2.0", "Contents/MacOS/App");
  EXPECT_TRUE(manifest.files.empty());
  EXPECT_EQ(outcome(manifest), "manifest_exe|Contents/MacOS/App is not in the files");
  try {
    UpdateManifest::fromFolder(dir / "missing", "kivran-mac", "2.0", "Contents/MacOS/App");
    ADD_FAILURE();
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "staged_missing");
    EXPECT_EQ(error.detail(), (dir / "missing").string());
  }
}

// --- the listed form: files in a store file the signed manifest names ---

// What `attach` throws, as "code|detail", or "ok".
std::string attachOutcome(UpdateManifest manifest, std::string_view list) {
  // The manifest arrives as a copy, so one listed manifest can serve every case in a table.
  try {
    manifest.attachFileList(list);
    return "ok";
  } catch (const UpdateError& error) {
    return error.code() + "|" + error.detail().value_or("(none)");
  }
}

// The canonical bytes as a reader that knows no "fileList" sees them.
std::string withoutFileListMember(const std::string& bytes) {
  // Parsing and rewriting gives canonical bytes, so equality with toBytes shows that no fileList
  // member was written.
  base::Json json = base::parseJsonObject(bytes);
  json.erase("fileList");
  return base::writeJson(json);
}

// The inline form has no fileList key. The listed form round-trips through parse with no files,
// attaching the list restores the inline files, and a second attach is refused.
TEST(UpdateManifestFileList, ListedFormRoundTripsAndInlineBytesStayAsTheyWere) {
  const UpdateManifest inline_ = valid();
  EXPECT_EQ(inline_.toBytes().find("fileList"), std::string::npos);
  EXPECT_EQ(inline_.toBytes(), withoutFileListMember(inline_.toBytes()));

  auto [listed, list] = inline_.withFileList();
  EXPECT_TRUE(listed.files.empty());
  ASSERT_TRUE(listed.fileList);
  EXPECT_EQ(listed.fileList->size, static_cast<int64_t>(list.size()));
  EXPECT_EQ(listed.fileList->sha256, base::sha256Hex(list));

  UpdateManifest read = UpdateManifest::parse(listed.toBytes());
  EXPECT_TRUE(read.awaitsFileList());
  EXPECT_EQ(read, listed);
  read.attachFileList(list);
  EXPECT_FALSE(read.awaitsFileList());
  EXPECT_EQ(read.files, inline_.files);
  EXPECT_EQ(attachOutcome(read, list), "manifest_hash|no file list to attach");
}

TEST(UpdateManifestFileList, AReaderWithoutTheMemberRefusesTheListedFormWithItsExeError) {
  // Such a reader takes the empty "files" as the whole release, and its last rule finds no exe.
  auto [listed, list] = valid().withFileList();
  try {
    // Without the member, check sees an inline manifest with an empty "files".
    UpdateManifest::parse(withoutFileListMember(listed.toBytes()));
    ADD_FAILURE() << "parsed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "manifest_exe");
    EXPECT_EQ(error.detail(), "Contents/MacOS/App is not in the files");
  }
}

// Bytes pass only if their size and hash match the manifest's fileList. signedAs builds a manifest
// whose fileList names the given bytes, so rule-breaking bytes get past the comparison and reach
// the parser and check.
TEST(UpdateManifestFileList, HostileListsAreRefusedBeforeOrWhileParsing) {
  auto [listed, list] = valid().withFileList();
  UpdateManifest duplicate = valid();
  duplicate.files.push_back({"contents/info.plist", 1, kHashA, false});
  const std::string duplicateList = UpdateManifest::fileListBytes(duplicate.files);
  std::string otherBytes = list;
  // Changes one byte but keeps the length, so only the hash comparison can catch it.
  otherBytes[otherBytes.find("Info")] = 'X';

  // A list the signature names but that breaks the rules: signed by a faulty release tool.
  auto signedAs = [](const std::string& bytes) {
    UpdateManifest manifest = valid();
    manifest.files.clear();
    manifest.fileList = UpdateFileList{base::sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
    return manifest;
  };
  struct Case {
    const char* name;
    UpdateManifest manifest;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the signed list", listed, list, "ok"},
      {"other bytes of the same size", listed, otherBytes, "hash_mismatch|file list"},
      {"one byte longer", listed, list + " ", "hash_mismatch|file list"},
      {"one byte shorter", listed, list.substr(0, list.size() - 1), "hash_mismatch|file list"},
      {"empty", listed, "", "hash_mismatch|file list"},
      {"signed but not JSON", signedAs("[1,"), "[1,", "manifest_unreadable|"},
      {"signed but an array", signedAs("[]"), "[]", "manifest_unreadable|"},
      {"signed with a duplicate path", signedAs(duplicateList), duplicateList, "manifest_path|contents/info.plist"},
      {"signed without the exe", signedAs("{}"), "{}", "manifest_exe|Contents/MacOS/App is not in the files"},
  };
  for (const Case& c : cases) {
    std::string got = attachOutcome(c.manifest, c.bytes);
    // The reader's own descriptions are not ours to pin down.
    if (c.expected.ends_with("|")) got = got.substr(0, got.find('|') + 1);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The cap is inclusive: maxFileListBytes passes and one byte more fails. A zero size, 63 hex
// digits, and upper-case hex all fail with manifest_hash.
TEST(UpdateManifestFileList, TheNamedListMustBeWellFormedAndUnderTheCap) {
  auto [listed, list] = valid().withFileList();
  EXPECT_EQ(outcome(listed), "ok");
  auto broken = [&](auto change) {
    UpdateManifest manifest = listed;
    change(*manifest.fileList);
    return outcome(manifest);
  };
  EXPECT_EQ(broken([](UpdateFileList& l) { l.size = UpdateManifest::maxFileListBytes; }), "ok");
  EXPECT_EQ(broken([](UpdateFileList& l) { l.size = UpdateManifest::maxFileListBytes + 1; }), "manifest_hash|file list");
  EXPECT_EQ(broken([](UpdateFileList& l) { l.size = 0; }), "manifest_hash|file list");
  EXPECT_EQ(broken([](UpdateFileList& l) { l.sha256 = kHashA.substr(1); }), "manifest_hash|file list");
  EXPECT_EQ(broken([](UpdateFileList& l) { l.sha256 = std::string(64, 'A'); }), "manifest_hash|file list");
  // The member is read strictly like every other.
  std::string bytes = listed.toBytes();
  base::Json json = base::parseJsonObject(bytes);
  json["fileList"] = "files/x";
  EXPECT_THROW(UpdateManifest::parse(base::writeJson(json)), UpdateError);
  // null reads as the inline form with no files, so check fails on the exe instead of on fileList.
  json["fileList"] = nullptr;
  EXPECT_EQ(outcome(UpdateManifest::decode(base::writeJson(json))), "manifest_exe|Contents/MacOS/App is not in the files");
}

// --- packs ---

UpdateManifest withPack() {
  // One pack naming both files of valid(), sized 10 + 20 = 30, which packIsSound accepts.
  UpdateManifest manifest = valid();
  manifest.packs = {UpdatePack{kHashB, 30, {0, 1}}};
  return manifest;
}

// Neither form writes packs when there are none. With packs, the inline form round-trips and the
// listed form carries them in the list bytes.
TEST(UpdateManifestPacks, WrittenOnlyWhenSetAndReadBackInBothForms) {
  EXPECT_EQ(valid().toBytes().find("packs"), std::string::npos);
  EXPECT_EQ(UpdateManifest::fileListBytes(valid().files).find("packs"), std::string::npos);

  const UpdateManifest packed = withPack();
  EXPECT_EQ(UpdateManifest::parse(packed.toBytes()), packed);
  // The listed form carries them in the list, beside the files they name.
  auto [listed, list] = packed.withFileList();
  EXPECT_TRUE(listed.packs.empty());
  EXPECT_EQ(listed.toBytes().find("packs"), std::string::npos);
  UpdateManifest read = UpdateManifest::parse(listed.toBytes());
  read.attachFileList(list);
  EXPECT_EQ(read.packs, packed.packs);
}

TEST(UpdateManifestPacks, AReaderThatKnowsNoPacksReadsTheSameRelease) {
  // Every reader ignores members it does not know: a manifest with packs, its member under a name
  // this reader does not know either, reads as the release without them.
  std::string bytes = withPack().toBytes();
  // Renaming the key, 7 characters with its quotes, to another unknown name imitates a reader that
  // does not know packs.
  bytes.replace(bytes.find("\"packs\""), 7, "\"zpack\"");
  EXPECT_EQ(UpdateManifest::parse(bytes), valid());
  // And a manifest with packs passes every rule a reader checks.
  EXPECT_EQ(outcome(withPack()), "ok");
}

// packIsSound judges each pack, but check passes the manifest whatever the pack holds.
TEST(UpdateManifestPacks, OnlySoundPacksAreUsedAndNoneRefusesTheRelease) {
  struct Case {
    const char* name;
    UpdatePack pack;
    bool sound;
  };
  const Case cases[] = {
      {"both files", {kHashB, 30, {0, 1}}, true},
      {"one file", {kHashB, 20, {1}}, true},
      {"a size that is not the sum", {kHashB, 31, {0, 1}}, false},
      {"a file twice", {kHashB, 20, {0, 0}}, false},
      {"an index past the files", {kHashB, 10, {2}}, false},
      {"a negative index", {kHashB, 10, {-1}}, false},
      {"no files", {kHashB, 0, {}}, false},
      {"an upper-case hash", {std::string(64, 'A'), 30, {0, 1}}, false},
  };
  for (const Case& c : cases) {
    UpdateManifest manifest = valid();
    manifest.packs = {c.pack};
    EXPECT_EQ(manifest.packIsSound(c.pack), c.sound) << c.name;
    EXPECT_EQ(outcome(manifest), "ok") << c.name;
  }
  // The member is read strictly like every other.
  base::Json json = base::parseJsonObject(withPack().toBytes());
  // A string index and an object in place of the array must each make parse throw.
  json["packs"][0]["files"] = base::Json::array({"0"});
  EXPECT_THROW(UpdateManifest::parse(base::writeJson(json)), UpdateError);
  json["packs"] = base::Json::object();
  EXPECT_THROW(UpdateManifest::parse(base::writeJson(json)), UpdateError);
}

}  // namespace
}  // namespace quorvelle
