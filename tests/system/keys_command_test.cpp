// The release tool's key procedures as a release engineer runs them: the trusted-keys file an app
// is built with (keys), signing with more than one key, and naming the oldest system a release
// runs on (sign).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::readFile;
using testing::runChild;
using testing::TempDir;
using testing::writeFile;

const fs::path fixtures = fs::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures";
const std::string oldKey = (fixtures / "test-signing-key.pem").string();
const std::string newKey = (fixtures / "test-signing-key-new.pem").string();
// The ids the tool prints for the two fixture keys: the first add below must print oldId for
// oldKey, and the signing test expects them in the envelope's keyId fields.
const std::string oldId = "3da398e99c6cdf1b";
const std::string newId = "55317cd80187f654";

// Takes args by value so it can put the release tool in front as argv[0] without touching the
// caller's list; the child's status, out and err come back for checking.
ChildResult release(std::vector<std::string> args) {
  args.insert(args.begin(), testing::releaseExe);
  return runChild(args);
}

TEST(KeysCommandTest, AddsPrintsAndRetiresKeysAsABuildWillReadThem) {
  TempDir dir;
  const std::string file = (dir / "trusted-keys.json").string();
  ChildResult added = release({"keys", "--file", file, "--add", oldKey});
  ASSERT_EQ(added.status, 0) << added.err;
  // The first add creates the file and prints every id it then holds, one per line.
  EXPECT_EQ(added.out, oldId + "\n");

  // The backup key as keygen printed it, without its private half on this machine.
  const std::string backupEntry = UpdateSigner::generate()->publicEntryJSON();
  const std::string backupId = base::parseJson(backupEntry)["id"];
  // One run mixes two private keys, a public-only entry and oldKey again, so the file can trust a
  // key whose private half is not on this machine.
  added = release({"keys", "--file", file, "--add", newKey, "--add-public", backupEntry, "--add", oldKey});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, oldId + "\n" + newId + "\n" + backupId + "\n") << "a key already there is not added twice";
  // Read back by the library's own parser, the file holds three ids, so the repeated oldKey made
  // no fourth entry.
  EXPECT_EQ(UpdateKeys::parse(readFile(file))->ids().size(), 3u);

  ChildResult listed = release({"keys", "--file", file});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // With neither --add nor --retire the command only lists, and its lines equal the add's output,
  // so an add prints the whole file and not just what it added.
  EXPECT_EQ(listed.out, added.out);

  ChildResult retired = release({"keys", "--file", file, "--retire", oldId});
  ASSERT_EQ(retired.status, 0) << retired.err;
  EXPECT_EQ(retired.out, newId + "\n" + backupId + "\n");
  // The parsed ids are compared with a sorted copy because the parser returns them in id order,
  // while the printed list above is only checked as newId then backupId.
  std::vector<std::string> left = {newId, backupId};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(UpdateKeys::parse(readFile(file))->ids(), left);
}

TEST(KeysCommandTest, RefusalsWriteNothing) {
  TempDir dir;
  const fs::path file = dir / "trusted-keys.json";
  ASSERT_EQ(release({"keys", "--file", file.string(), "--add", oldKey}).status, 0);
  const std::string before = readFile(file);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In order: an unknown id, retiring the only key, a public entry whose id does not match its
  // key, text that is not JSON, and a keys file passed as a private key.
  const std::vector<Case> cases = {
      {{"--retire", "0123456789abcdef"}, "error: key_unknown: 0123456789abcdef is not in " + file.string() + "\n"},
      {{"--retire", oldId},
       "error: keys_empty: " + file.string() + " would trust no key, and an app built with it could never update\n"},
      {{"--add-public", R"({"id":"0123456789abcdef","spki":"AAAA"})"}, "error: keys_unreadable: key id 0123456789abcdef is not the id of its key ("},
      {{"--add-public", "not json"}, "error: keys_unreadable: not json is not an entry {\"id\":…,\"spki\":…}\n"},
      {{"--add", (fixtures / "test-keys.json").string()}, "error: key_unreadable: not a P-256 private key\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"keys", "--file", file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult refused = release(args);
    EXPECT_EQ(refused.status, 1) << c.args[0];
    // rfind at position 0 can only match at the start, so this is a prefix test and the third case
    // may leave the tail of its message out.
    EXPECT_EQ(refused.err.rfind(c.err, 0), 0u) << refused.err;
    EXPECT_EQ(readFile(file), before) << c.args[0];
  }
  // A lone entry whose spki the tool cannot read as a key: adding to such a file fails as
  // keys_unreadable instead of rewriting it.
  writeFile(file, "{\"keys\": [{\"id\": \"" + oldId + "\", \"spki\": \"AA==\"}]}");
  ChildResult unreadable = release({"keys", "--file", file.string(), "--add", newKey});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err.rfind("error: keys_unreadable: ", 0), 0u) << unreadable.err;
  // A missing --file is refused with status 1 even for a plain listing, and is not created.
  ChildResult missing = release({"keys", "--file", (dir / "none.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(dir / "none.json"));
}

// keys prints what a build reading the file trusts, never an entry its reader leaves out: one
// entry that is not an object makes it trust no key at all.
TEST(KeysCommandTest, ListsOnlyTheIdsABuildReadingTheFileTrusts) {
  // The fixture's two entries as JSON text, so each case can splice them into a "keys" array in
  // any mix.
  const base::Json pair = base::parseJson(readFile(fixtures / "test-keys-old-new.json"));
  const std::string oldEntry = pair["keys"][0].dump();
  const std::string newEntry = pair["keys"][1].dump();
  struct Case {
    const char* what;
    std::string keys;  // the "keys" member's elements
    std::vector<std::string> add;
    std::string out;   // empty: the file trusts no key
  };
  // A number or list anywhere among the keys makes the whole file trust nothing; a duplicate is
  // listed once, and an object without its spki is dropped alone.
  const std::vector<Case> cases = {
      {"both keys", oldEntry + "," + newEntry, {}, oldId + "\n" + newId + "\n"},
      {"a number among the keys", oldEntry + ",5," + newEntry, {}, ""},
      {"a list among the keys", "[]," + oldEntry, {}, ""},
      {"a key twice", oldEntry + "," + oldEntry + "," + newEntry, {}, oldId + "\n" + newId + "\n"},
      {"an entry without its key", oldEntry + ",{\"id\":\"" + newId + "\"}", {}, oldId + "\n"},
      // Written again from the entries that are objects, which a build then trusts.
      {"a number among the keys, a key added", oldEntry + ",5", {"--add", newKey}, oldId + "\n" + newId + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir / "trusted-keys.json";
    writeFile(file, "{\"keys\": [" + c.keys + "]}\n");
    std::vector<std::string> args = {"keys", "--file", file.string()};
    args.insert(args.end(), c.add.begin(), c.add.end());
    ChildResult listed = release(args);
    // Parsed after the run, so in the add case this reads the file the tool rewrote; the printout
    // must match it.
    std::vector<std::string> trusted = UpdateKeys::parse(readFile(file))->ids();
    // An empty c.out marks the cases that trust nothing: the tool refuses with keys_empty, prints
    // nothing on stdout, and the parser also finds no key.
    if (c.out.empty()) {
      EXPECT_EQ(listed.status, 1);
      EXPECT_EQ(listed.out, "");
      EXPECT_EQ(listed.err, "error: keys_empty: " + file.string() + " would trust no key, and an app built with it could never update\n");
      EXPECT_TRUE(trusted.empty());
      continue;
    }
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, c.out);
    std::string build;
    // Joins the parsed ids the way the tool prints them, so both lists compare as one string.
    for (const std::string& id : trusted) build += id + "\n";
    EXPECT_EQ(build, c.out) << "what a build trusts (both lists are in id order here)";
  }
}

// A release folder holding the unsigned manifest of 2.0 and its one file.
struct Folder {
  TempDir dir;
  // Declared after dir because it is built from it; members initialise in declaration order.
  fs::path root = dir / "releases";

  // Writes a minimal bundle, an executable and an Info.plist naming 2.0, runs channel on it, then
  // has the updater write the unsigned 2.0 manifest under root.
  Folder() {
    writeFile(dir / "App.app/Contents/MacOS/Quorvelle", "#!/bin/sh\n", fs::perms(0755));
    writeFile(dir / "App.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
              "<string>2.0</string></dict></plist>\n");
    release({"channel", "--app", (dir / "App.app").string(), "--product", "kivran-mac"});
    ChildResult made = runChild({testing::updaterExe, "manifest", "--app", (dir / "App.app").string(), "--version",
                                 "2.0", "--out", root.string()});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  // Every call signs 2.0 under root; more adds the keys and options.
  ChildResult sign(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"sign", "--root", root.string(), "--version", "2.0"};
    args.insert(args.end(), more.begin(), more.end());
    return release(args);
  }
  // Tests compare this file before and after a run to see whether a refused sign wrote anything.
  std::string latest() const { return readFile(root / "kivran-mac/latest.json"); }
};

// The first --key signs the envelope itself and each further key adds an entry to signatures;
// opening with a file that trusts only the new key shows a build holding just the second key still
// accepts the release.
TEST(SignKeysTest, EveryKeySignsTheFirstInThePairTheOthersInSignatures) {
  Folder folder;
  // The keys file of the builds that trust both, which sign checks each key against.
  ChildResult signed_ = folder.sign({"--key", oldKey, "--key", newKey, "--keys", (fixtures / "test-keys-old-new.json").string()});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  base::Json envelope = base::parseJson(folder.latest());
  EXPECT_EQ(envelope["keyId"], oldId);
  ASSERT_EQ(envelope["signatures"].size(), 1u);
  EXPECT_EQ(envelope["signatures"][0]["keyId"], newId);
  EXPECT_EQ(UpdateEnvelope::open(folder.latest(), *UpdateKeys::parse(readFile(fixtures / "test-keys-new.json"))).version, "2.0");

  // The same key twice is refused by its id.
  ChildResult twice = folder.sign({"--key", oldKey, "--key", oldKey});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "error: key_unreadable: key " + oldId + " is given twice\n");
  // A JSON keys file given as --key is refused with its path in the message.
  ChildResult bad = folder.sign({"--key", oldKey, "--key", (fixtures / "test-keys.json").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: key_unreadable: " + (fixtures / "test-keys.json").string() + ": not a P-256 private key\n");
}

TEST(SignKeysTest, MinSystemVersionIsWrittenOnlyWhenGivenAndCheckedFirst) {
  Folder folder;
  ASSERT_EQ(folder.sign({"--key", oldKey}).status, 0);
  auto keys = UpdateKeys::parse(readFile(fixtures / "test-keys.json"));
  EXPECT_EQ(UpdateEnvelope::open(folder.latest(), *keys).minSystemVersion, "");
  const std::string before = folder.latest();
  // A value with a suffix is refused before anything is written, so latest.json stays byte for
  // byte as the earlier sign left it; the message names 14 and 14.5 as the accepted forms.
  ChildResult bad = folder.sign({"--key", oldKey, "--min-system-version", "14.5-beta"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: min_system_version: 14.5-beta is not a system version (14, 14.5)\n");
  EXPECT_EQ(folder.latest(), before);
  // Only an explicit, well-formed value lands in the envelope; without the option it opens as "".
  ASSERT_EQ(folder.sign({"--key", oldKey, "--min-system-version", "14.5"}).status, 0);
  EXPECT_EQ(UpdateEnvelope::open(folder.latest(), *keys).minSystemVersion, "14.5");
}

}  // namespace
}  // namespace quorvelle
