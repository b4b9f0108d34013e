// The release road end to end with the real executables: channel, manifest, sign, verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "releasing/store_patch.h"
#include "base/base64.h"
#include "platform/clock.h"
#include "base/sha256.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/location/update_state.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_files.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/time_scale.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::releaseExe;
using testing::runChild;
using testing::updaterExe;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::treeSnapshot;
using quorvelle::testing::writeFile;

// Path of the test signing key, passed to sign as --key; the test build trusts this key without a
// keys file, as sign with no --keys shows.
const std::string testKey = quorvelle::testing::testSigningKeyFile.string();
// Path of the test keys file, given to every verify as --keys and parsed by published() to open
// latest.json.
const std::string testKeys = quorvelle::testing::testKeysFile.string();

// Escapes the three characters that would break the <string> element of Info.plist, so any version
// text can be written there; '>' and apostrophes are legal in element text and pass unchanged.
// Example: 1.2-a"b becomes 1.2-a&quot;b.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// Info.plist stating `version`.
void writeInfo(const fs::path& app, const std::string& version) {
  // Replaces the whole Info.plist each time, so a remade bundle never keeps an earlier version
  // string.
  writeFile(app / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>\n"
            "  <key>CFBundleShortVersionString</key><string>" + xmlEscaped(version) + "</string>\n"
            "</dict>\n</plist>\n");
}

// Each test gets its own temporary folder holding the bundle and the release root. The helpers run
// the built executables as child processes, so every check goes through the real command lines and
// their exit status, stdout and stderr.
class ReleaseRoadTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir_ / "Quorvelle.app"; }
  fs::path root() const { return dir_ / "releases"; }
  // The stable channel's product folder under the root; a beta release goes to kivran-mac-beta
  // beside it instead.
  fs::path product() const { return root() / "kivran-mac"; }

  // Contents/MacOS/Quorvelle, Info.plist, a few resources and two files of equal content.
  void makeBundle(const std::string& version, bool withChannel = true) {
    // Mode 0755 keeps the executable runnable; manifest refuses a bundle without
    // Contents/MacOS/Quorvelle (the "no executable" case).
    writeFile(app() / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho quorvelle\n", fs::perms(0755));
    writeInfo(app(), version);
    writeFile(app() / "Contents/Resources/en.lproj/Main.strings", "\"hello\" = \"Hello\";\n");
    // 3000 equal bytes compress well, so the store keeps .br and .gz copies of this content; its
    // size of 3000 also appears in sign's size errors.
    writeFile(app() / "Contents/Resources/icon.icns", std::string(3000, '\x7f'));
    // copy-a and copy-b share one content, so the store holds it once: 7 files but 6 new contents.
    writeFile(app() / "Contents/Resources/copy-a.txt", "same content\n");
    writeFile(app() / "Contents/Resources/copy-b.txt", "same content\n");
    // The channel command stamps Contents/Resources/update-channel.json, without which manifest
    // refuses the bundle.
    if (withChannel) {
      auto stamped = release({"channel", "--app", app().string(), "--product", "kivran-mac"});
      // ASSERT in a void helper only returns from the helper; the test goes on, but gtest still
      // records the fatal failure.
      ASSERT_EQ(stamped.status, 0) << stamped.err;
    }
  }

  ChildResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), updaterExe);
    // argv[0] is the executable path; runChild gets no timeout here, so it uses its own default.
    return runChild(args);
  }
  ChildResult release(std::vector<std::string> args) {
    args.insert(args.begin(), releaseExe);
    return runChild(args);
  }
  ChildResult manifest(const std::string& version) {
    // Builds the unsigned release in the stable folder: manifest-<version>.json plus the contents
    // under files; nothing is signed here.
    return updater({"manifest", "--app", app().string(), "--version", version, "--out", root().string()});
  }
  // Extra flags go after the standard ones; the key defaults to the trusted test key.
  ChildResult sign(const std::string& version, const std::string& key = testKey, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"sign", "--key", key, "--root", root().string(), "--version", version};
    args.insert(args.end(), more.begin(), more.end());
    return release(args);
  }
  // std::nullopt leaves out --keys, so the helper checks the signature against its built-in keys
  // instead of a file.
  ChildResult verify(std::optional<std::string> keys = testKeys) {
    std::vector<std::string> args{"verify", "--root", root().string()};
    if (keys) args.insert(args.end(), {"--keys", *keys});
    // This is the helper's verify (updaterExe), whose output is the one-line summary; the release
    // tool's verify explains each step instead.
    return updater(args);
  }

  // The release latest.json offers, opened with the test keys.
  UpdateManifest published() const {
    // Opens the stable latest.json with the test keys; any change to the release since signing
    // shows up in what this returns.
    return UpdateEnvelope::open(readFile(product() / "latest.json"), *UpdateKeys::parse(readFile(testKeys)));
  }

  // The bundle of `version` with `resources` (paths below Contents/Resources) added, and its
  // unsigned release in the folder.
  void makeRelease(const std::string& version, const std::map<std::string, std::string>& resources) {
    // Removing the old bundle first keeps files of an earlier release out of this one.
    fs::remove_all(app());
    makeBundle(version);
    // Written after makeBundle, so these resources join the bundle after the channel stamp and are
    // still listed by manifest.
    for (const auto& [path, bytes] : resources) writeFile(app() / "Contents/Resources" / path, bytes);
    // Only manifest runs here; patches are made by sign alone, as the patch test checks before
    // signing anything.
    auto made = manifest(version);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The store's patch names, sorted.
  std::set<std::string> patches() const {
    // Plain store files are named by their 64 hex digits; patch names contain ".from-", which
    // alone sorts them out here.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(product() / "files")) {
      std::string name = entry.path().filename().string();
      if (name.find(".from-") != std::string::npos) names.insert(name);
    }
    return names;
  }

  // The release folders as treeSnapshot gives them, without sign's lock file, which stays once made
  // and is no part of a release.
  std::string snapshot() const {
    // The lock file is made by sign and stays afterwards, so leaving its line in would make every
    // before/after comparison fail after the first sign.
    std::string tree = treeSnapshot(root());
    // The search starts again from the start each time because erase shifts the text after it.
    for (size_t at = tree.find("/.sign.lock "); at != std::string::npos; at = tree.find("/.sign.lock ")) {
      size_t begin = tree.rfind('\n', at);
      // The line begins just after the previous newline, or at 0 when the lock line is the first.
      begin = begin == std::string::npos ? 0 : begin + 1;
      // Erases through the line's newline; on a last line with no newline, npos + 1 wraps to 0,
      // the count becomes huge and erase stops at the end of the text.
      tree.erase(begin, tree.find('\n', at) + 1 - begin);
    }
    return tree;
  }

  // All paths of the fixture live under this folder.
  TempDir dir_;
};

using quorvelle::testing::randomBytes;

// Runs of 32 bytes overwritten, as a rebuilt binary differs from the one before.
std::string changedAt(const std::string& bytes, int count, unsigned seed) {
  // Fixes the run length at 32 bytes; count is how many runs change and seed chooses where and
  // how.
  return quorvelle::testing::changedAt(bytes, count, seed, 32);
}

// What sign and the helper's verify print for the 1.2 bundle of makeBundle: seven files, counting
// update-channel.json.
const char* const summary12 = "{\"product\":\"kivran-mac\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"\",\"files\":7}\n";

TEST_F(ReleaseRoadTest, FromBundleToVerifiedRelease) {
  makeBundle("1.2");
  // The byte total of the bundle's seven files; Info.plist and update-channel.json are read back
  // because the helpers write them.
  size_t total = 26 + readFile(app() / "Contents/Info.plist").size() + 20 + 3000 + 13 + 13 +
                 readFile(app() / "Contents/Resources/update-channel.json").size();
  // Kilobytes are the total divided by 1024 and rounded down.
  std::string counts = "kivran-mac 1.2: 7 files (" + std::to_string(total / 1024) + " KB), ";
  std::string manifestPath = (product() / "manifest-1.2.json").string();

  // Output is the counts line, then the manifest's path on a line of its own.
  auto first = manifest("1.2");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, counts + "6 new; not signed yet\n" + manifestPath + "\n");  // equal copies stored once
  EXPECT_EQ(first.err, "");
  std::string manifestBytes = readFile(manifestPath);

  // A second run stores nothing new and writes the same manifest bytes: an unsigned manifest
  // carries no date (issued stays 0), so nothing in it depends on when it was made.
  auto again = manifest("1.2");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, counts + "0 new; not signed yet\n" + manifestPath + "\n");
  EXPECT_EQ(readFile(manifestPath), manifestBytes);
  size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(product() / "files")) {
    // No temporaries left: plain store files and their precompressed copies only.
    std::string name = entry.path().filename().string();
    // A plain store file: its name is the 64-hex SHA-256 of its bytes.
    if (name.size() == 64) {
      ++stored;
      continue;
    }
    // 67 characters is 64 hex digits plus ".br" or ".gz"; any other name would be a leftover
    // temporary.
    EXPECT_TRUE(name.size() == 67 && (name.ends_with(".br") || name.ends_with(".gz"))) << name;
    // Each compressed copy must sit beside the plain file it was made from.
    EXPECT_TRUE(fs::exists(product() / "files" / name.substr(0, 64))) << name;
  }
  EXPECT_EQ(stored, 7u);  // the six contents, and one pack of the small files

  auto signedRelease = sign("1.2");
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  // The same line is expected from sign here and from verify below.
  const char* summary = summary12;
  EXPECT_EQ(signedRelease.out, summary);

  // Taken before verify so the comparison after it proves verify writes nothing into the release
  // folders.
  std::string before = snapshot();
  auto verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, summary);
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(snapshot(), before);  // verify only reads

  // The test build trusts the test key, so the built-in keys accept it too.
  auto ids = UpdateKeys::builtIn()->ids();
  // Runs only when the built-in keys hold this id; with other built-in keys, a verify without
  // --keys would refuse the test signature.
  if (std::find(ids.begin(), ids.end(), "3da398e99c6cdf1b") != ids.end()) {
    // No --keys: the helper uses its built-in keys.
    auto builtIn = verify(std::nullopt);
    EXPECT_EQ(builtIn.status, 0) << builtIn.err;
    EXPECT_EQ(builtIn.out, summary);
  }
}

// A pack bundles small files in one store file; this test checks that the signed manifest names it
// by size and hash and that both verifies read it.
TEST_F(ReleaseRoadTest, PacksAreSignedAndCheckedByBothVerifies) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  ASSERT_EQ(sign("1.2").status, 0);
  const UpdateManifest offered = published();
  // The signed manifest lists exactly one pack for this bundle.
  ASSERT_EQ(offered.packs.size(), 1u);
  const UpdatePack pack = offered.packs[0];
  // Every file of this bundle is small enough to be in the pack.
  EXPECT_EQ(pack.files.size(), offered.files.size());
  // The pack, like any store file, is named by the SHA-256 of its bytes, which the next check
  // confirms.
  const fs::path packFile = product() / "files" / pack.sha256;
  const std::string bytes = readFile(packFile);
  EXPECT_EQ(base::sha256Hex(bytes), pack.sha256);

  // The release tool's verify writes its checks to stdout; the packs line is looked for inside
  // them.
  auto explained = release({"verify", "--root", root().string(), "--keys", testKeys});
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.out.find("\npacks: 1 packs of 7 small files, each with its size and SHA-256 and its files' bytes, and "),
            std::string::npos)
      << explained.out;

  // The name both tools print for the pack: its store path and its place among the packs.
  const std::string name = "files/" + pack.sha256 + " (pack 1 of 1)";
  // Same length, other bytes, so a size check alone would pass and only the hash finds it.
  writeFile(packFile, std::string(bytes.size(), 'x'));
  auto helper = verify();
  EXPECT_EQ(helper.status, 1);
  // The helper prints its own message with no "error:" code, unlike the release tool below.
  EXPECT_EQ(helper.err, "pack missing or wrong: " + name + " has other bytes than its name says; upload it again\n");
  EXPECT_EQ(helper.out, "");
  auto tool = release({"verify", "--root", root().string(), "--keys", testKeys});
  EXPECT_EQ(tool.status, 1);
  EXPECT_NE(tool.err.find("error: store_file_wrong: " + name + " has other bytes"), std::string::npos) << tool.err;
  // With the pack gone, each tool says to upload it instead of naming other bytes.
  fs::remove(packFile);
  EXPECT_EQ(verify().err, "pack missing or wrong: " + name + " is not in the store; upload it from the release folder\n");
  // sign refuses a release whose store lacks the pack, so a broken store is never published.
  auto resigned = sign("1.2");
  EXPECT_EQ(resigned.status, 1);
  EXPECT_EQ(resigned.err, "error: store_file_missing: " + name + " is not in the store; upload it from the release folder\n");
  // manifest puts it back, as it puts back any content.
  ASSERT_EQ(manifest("1.2").status, 0);
  // Once manifest has rewritten the pack, verify passes again.
  EXPECT_EQ(verify().status, 0);
}

TEST_F(ReleaseRoadTest, TamperingIsFound) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  ASSERT_EQ(sign("1.2").status, 0);
  fs::path store = product() / "files";
  // UpdateFiles::hash gives the store name of a content; copy-a and copy-b share this one file.
  std::string equalCopies = UpdateFiles::hash(app() / "Contents/Resources/copy-a.txt");
  std::string latest = readFile(product() / "latest.json");

  // Other bytes of the same length, then no file at all: the first manifest path using it is named.
  writeFile(store / equalCopies, "SAME CONTENT\n");
  auto changed = verify();
  EXPECT_EQ(changed.status, 1);
  // The helper names the manifest path, not the store file.
  EXPECT_EQ(changed.err, "missing or wrong: Contents/Resources/copy-a.txt\n");
  EXPECT_EQ(changed.out, "");
  fs::remove(store / equalCopies);
  EXPECT_EQ(verify().err, "missing or wrong: Contents/Resources/copy-a.txt\n");
  // manifest writes any missing content back from the bundle, so verify passes again.
  ASSERT_EQ(manifest("1.2").status, 0);  // puts the content back
  ASSERT_EQ(verify().status, 0);

  // A changed envelope: one byte of the signed manifest, or not an envelope at all.
  auto envelope = nlohmann::json::parse(latest);
  // The manifest is stored inside the envelope as text; one character at index 10 is changed.
  std::string encoded = envelope["manifest"];
  // Always a real change: an 'A' becomes 'B', anything else becomes 'A'.
  encoded[10] = encoded[10] == 'A' ? 'B' : 'A';
  envelope["manifest"] = encoded;
  writeFile(product() / "latest.json", envelope.dump(2));
  auto forged = verify();
  EXPECT_EQ(forged.status, 1);
  // The changed text may no longer decode, so either a refused signature or an unreadable envelope
  // counts; the status is 1 either way.
  EXPECT_EQ(forged.err.rfind("error: signature_invalid: 3da398e99c6cdf1b", 0) == 0 ||
                forged.err.rfind("error: envelope_unreadable", 0) == 0,
            true)
      << forged.err;
  // "[]" is valid JSON but no envelope, so only envelope_unreadable fits.
  writeFile(product() / "latest.json", "[]");
  auto unreadable = verify();
  EXPECT_EQ(unreadable.status, 1);
  // rfind with position 0 equal to 0 means the text starts with the code.
  EXPECT_EQ(unreadable.err.rfind("error: envelope_unreadable", 0), 0u) << unreadable.err;
}

TEST_F(ReleaseRoadTest, NewKeyIsTrustedOnlyThroughItsKeysFile) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  fs::path key = dir_ / "release.pem";
  // keygen writes the private key as PEM and prints the public key's keys-file entry as JSON,
  // whose id is read below.
  auto made = release({"keygen", "--out", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Only the owner may read or write the new key file.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms(0600));
  auto entry = nlohmann::json::parse(made.out);
  std::string keyId = entry["id"];

  // A second keygen to the same path fails with an error instead of replacing the key.
  auto refused = release({"keygen", "--out", key.string()});  // never overwrites a key
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u);

  // sign refuses a key this build's apps would refuse, and takes it for apps that trust it.
  auto untrusted = sign("1.2", key.string());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err.rfind("error: key_untrusted: key " + keyId + " is not among this build's trusted keys", 0), 0u)
      << untrusted.err;
  EXPECT_FALSE(fs::exists(product() / "latest.json"));
  // A keys file made from keygen's printed entry; with it, sign accepts the new key.
  writeFile(dir_ / "keys.json", "{\"keys\":[" + made.out + "]}");
  auto signedRelease = sign("1.2", key.string(), {"--keys", (dir_ / "keys.json").string()});
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  EXPECT_EQ(signedRelease.err, "");

  // The built-in keys do not hold the new key, so the helper refuses the signature and names the
  // key's id.
  auto builtIn = verify(std::nullopt);
  EXPECT_EQ(builtIn.status, 1);
  EXPECT_EQ(builtIn.err, "error: signature_invalid: " + keyId + "\n");
  // Trust comes only from a keys file that holds the key.
  auto withKeys = verify((dir_ / "keys.json").string());
  EXPECT_EQ(withKeys.status, 0) << withKeys.err;
  EXPECT_EQ(withKeys.out, summary12);
}

TEST_F(ReleaseRoadTest, ManifestRefusalsWriteNothing) {
  struct Case {
    const char* name;
    // The version written into Info.plist; asked is the one given to manifest.
    std::string stated;
    std::string asked;
    // Applied to the bundle after makeBundle; nullptr leaves it unchanged.
    std::function<void(const fs::path&)> change;
    // Exact stderr; a leading "APP" stands for the bundle's path.
    std::string err;
  };
  // Shared by three cases: no stamp file, updates switched off beside the bundle, and a stamp for
  // another product all get the same message.
  const std::string noChannel = " has no update-channel.json for kivran-mac (write it with QuorvelleRelease channel --app <bundle> --product kivran-mac "
      "--source <url>)\n";
  const Case cases[] = {
      {"no channel", "1.2", "1.2", [](const fs::path& a) { fs::remove(a / "Contents/Resources/update-channel.json"); }, "APP" + noChannel},
      {"switched off", "1.2", "1.2", [](const fs::path& a) { writeFile(a.parent_path() / ".quorvelle-update/Quorvelle/no_updates", ""); }, "APP" + noChannel},
      {"other product", "1.2", "1.2", [](const fs::path& a) { writeFile(a / "Contents/Resources/update-channel.json", "{\"product\":\"kivran-win\"}"); }, "APP" + noChannel},
      {"trailing blank", "1.2 ", "1.2", nullptr, "the bundle says version 1.2 , not 1.2\n"},
      {"no version", "", "1.2", [](const fs::path& a) { writeFile(a / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>"); }, "the bundle says version none, not 1.2\n"},
      {"link", "1.2", "1.2", [](const fs::path& a) { fs::create_symlink("icon.icns", a / "Contents/Resources/link.icns"); }, "error: manifest_link: Contents/Resources/link.icns\n"},
      {"hidden file", "1.2", "1.2", [](const fs::path& a) { writeFile(a / "Contents/Resources/.DS_Store", "x"); }, "error: manifest_path: Contents/Resources/.DS_Store\n"},
      {"unparsable version", "7", "7", nullptr, "error: manifest_version: 7\n"},
      {"path in version", "1.2-/../x", "1.2-/../x", nullptr, "error: manifest_version: 1.2-/../x\n"},
      {"no executable", "1.2", "1.2", [](const fs::path& a) { fs::remove(a / "Contents/MacOS/Quorvelle"); }, "error: manifest_exe: Contents/MacOS/Quorvelle is not in the files\n"},
  };
  // Each case starts from a fresh bundle, so a change of one case never reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "switched off" marker lies beside the bundle, outside app(), so it is removed
    // separately.
    fs::remove_all(dir_.path() / ".quorvelle-update");
    fs::remove_all(app());
    makeBundle(c.stated);
    if (c.change) c.change(app());
    auto result = manifest(c.asked);
    EXPECT_EQ(result.status, 1);
    std::string expected = c.err;
    // Puts the bundle's path in place of the "APP" prefix.
    if (expected.rfind("APP", 0) == 0) expected.replace(0, 3, app().string());
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
    // Not even the release root is made: a refused manifest writes nothing at all.
    EXPECT_FALSE(fs::exists(root()));
  }
}

TEST_F(ReleaseRoadTest, SummaryStaysJsonForAnyVersionText) {
  // A quote in the version has to be escaped in Info.plist and in the JSON summary.
  const std::string version = "1.2-a\"b";
  makeBundle(version);
  auto made = manifest(version);
  ASSERT_EQ(made.status, 0) << made.err;
  auto signedRelease = sign(version);
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  auto verified = verify();
  ASSERT_EQ(verified.status, 0) << verified.err;
  // The summary escapes the quote as \", so the line stays valid JSON.
  EXPECT_EQ(verified.out, "{\"product\":\"kivran-mac\",\"version\":\"1.2-a\\\"b\",\"mandatory\":false,\"minVersion\":\"\",\"files\":7}\n");
  auto parsed = nlohmann::json::parse(verified.out);
  // Parsed back, the version is the text that was written.
  EXPECT_EQ(parsed["version"], version);
}

TEST_F(ReleaseRoadTest, SignRefusesAVersionItWasNotAskedFor) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  // A file named for 1.3 whose content still says 1.2: sign goes by the version inside the file,
  // not its name.
  fs::copy_file(product() / "manifest-1.2.json", product() / "manifest-1.3.json");
  auto mismatch = sign("1.3");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "error: manifest_version: 1.3\n");
  EXPECT_FALSE(fs::exists(product() / "latest.json"));
  // A version holding a path is refused with an error, and no latest.json is written.
  auto escaping = sign("../../x");
  EXPECT_EQ(escaping.status, 1);
  EXPECT_EQ(escaping.err.rfind("error: ", 0), 0u);
  EXPECT_FALSE(fs::exists(product() / "latest.json"));
}

TEST_F(ReleaseRoadTest, AReleaseTooLargeToListInlineListsItsFilesInTheStore) {
  // 30,000 files would make an envelope of about 7 MB; clients stop reading at 4 MiB.
  const std::string exe = "#!/bin/sh\n", resource = "r\n";
  // The manifest is built in memory and written straight to the folder, without the manifest
  // command, so the test needs no 30,000 files on disk.
  UpdateManifest large("kivran-mac", "3.0", "Contents/MacOS/Quorvelle");
  // The executable's entry: "#!/bin/sh\n" is 10 bytes.
  large.files.push_back(UpdateFile{"Contents/MacOS/Quorvelle", 10, base::sha256Hex(exe), true});
  // Names 100000 to 129999 all have six digits, so the list is 30,000 resources plus the
  // executable, 30001 files.
  for (int i = 0; i < 30000; ++i) {
    large.files.push_back(
        UpdateFile{"Contents/Resources/many/" + std::to_string(100000 + i), 2, base::sha256Hex(resource), false});
  }
  writeFile(product() / "manifest-3.0.json", large.toBytes());
  // The store gets both contents by hand, as sign checks that each listed content is there.
  writeFile(product() / "files" / base::sha256Hex(exe), exe);
  writeFile(product() / "files" / base::sha256Hex(resource), resource);

  // --patches-back 0: sign makes no patches from earlier releases.
  auto signedRelease = sign("3.0", testKey, {"--patches-back", "0"});
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  EXPECT_EQ(signedRelease.out,
            "{\"product\":\"kivran-mac\",\"version\":\"3.0\",\"mandatory\":false,\"minVersion\":\"\",\"files\":30001}\n");
  // Well under the 4 MiB clients read: the envelope only points to a list kept in the store.
  EXPECT_LT(fs::file_size(product() / "latest.json"), 4096u);
  UpdateManifest offered = published();
  // The signed manifest points to a file list in the store in place of listing the files itself.
  ASSERT_TRUE(offered.awaitsFileList());
  const fs::path list = product() / "files" / offered.fileList->sha256;
  // The list's store name is the SHA-256 of its bytes, which the signature covers.
  EXPECT_EQ(base::sha256Hex(readFile(list)), offered.fileList->sha256);

  auto verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, signedRelease.out);
  auto explained = release({"verify", "--root", root().string(), "--keys", testKeys});
  EXPECT_EQ(explained.status, 0) << explained.err;
  // The release tool's verify reads the list and counts its files.
  EXPECT_NE(explained.out.find("file list: files/" + offered.fileList->sha256 + " lists 30001 files"), std::string::npos)
      << explained.out;

  // A list swapped on the server is not the one signed.
  std::string swapped = readFile(list);
  // The first '1' of "100000" becomes '2': same length, other bytes, so only the hash shows the
  // change.
  swapped[swapped.find("100000")] = '2';
  writeFile(list, swapped);
  verified = verify();
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err, "error: hash_mismatch: file list\n");
  // Removed, the list counts as a store file that is missing.
  fs::remove(list);
  verified = verify();
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("error: store_file_missing: files/" + offered.fileList->sha256), std::string::npos)
      << verified.err;

  // Published inline by other means, verify refuses it as a client would.
  auto signer = UpdateSigner::fromPEM(readFile(testKey));
  writeFile(product() / "latest.json", UpdateEnvelope::create(large, *signer));
  verified = verify();
  EXPECT_EQ(verified.status, 1);
  // verify applies the clients' size limit to latest.json and refuses the inline envelope.
  EXPECT_NE(verified.err.find("error: manifest_too_large: "), std::string::npos) << verified.err;
}

// A sanitizer reserves terabytes of address space, so a limit on it cannot be set there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSpaceLimitable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSpaceLimitable = false;
#else
// When true, the huge latest.json test runs its children under prlimit with a 1 GiB address space.
constexpr bool addressSpaceLimitable = true;
#endif
#else
constexpr bool addressSpaceLimitable = true;
#endif

TEST_F(ReleaseRoadTest, EachSigningIsDatedSoReSigningRefreshesTheRelease) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  // The stamp must fall between these two readings of the clock, taken around the sign call.
  int64_t before = platform::nowMillis();
  auto signedRelease = sign("1.2");
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  int64_t after = platform::nowMillis();
  UpdateManifest first = published();
  EXPECT_GE(first.issued, before);
  EXPECT_LE(first.issued, after);
  // Only the envelope's manifest gets a date; the unsigned manifest keeps issued at 0.
  EXPECT_EQ(UpdateManifest::parse(readFile(product() / "manifest-1.2.json")).issued, 0) << "only what is signed is dated";

  auto again = sign("1.2");
  ASSERT_EQ(again.status, 0) << again.err;
  UpdateManifest second = published();
  // A second sign always stamps later, even within the same millisecond: sign goes past the
  // published stamp, as the clock test shows with fast + 1.
  EXPECT_GT(second.issued, first.issued);
  // With the dates made equal, the comparison shows that nothing else in the manifest changed.
  second.issued = first.issued;
  EXPECT_EQ(second, first);  // the date is all that changes
  // A stable release names no channel: its bytes are what they were before channels were signed.
  auto envelope = nlohmann::json::parse(readFile(product() / "latest.json"));
  // The stable manifest's decoded bytes hold no "channel" key at all.
  EXPECT_EQ(base::base64Decode(envelope["manifest"].get<std::string>())->find("\"channel\""), std::string::npos);
}

TEST_F(ReleaseRoadTest, ABrokenStoreIsNeitherSignedNorVerified) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  ASSERT_EQ(sign("1.2").status, 0);
  const fs::path store = product() / "files";
  // Store names of the icon and of the equal copies.
  const std::string icon = UpdateFiles::hash(app() / "Contents/Resources/icon.icns");
  const std::string copy = UpdateFiles::hash(app() / "Contents/Resources/copy-a.txt");
  // The icon compresses well, so both compressed copies exist.
  ASSERT_TRUE(fs::exists(store / (icon + ".br")) && fs::exists(store / (icon + ".gz")));
  // copy-a's content has no .gz copy, so the last case can add one.
  ASSERT_FALSE(fs::exists(store / (copy + ".gz")));
  // A copy of the good store, put back before every case.
  fs::copy(store, dir_ / "good-store");

  // Flips the low bit of the middle byte: same length, other bytes.
  auto flipped = [&](const std::string& name) {
    std::string bytes = readFile(store / name);
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(store / name, bytes);
  };
  // The helper's verify names only the bundle path.
  const std::string plainBad = "missing or wrong: Contents/Resources/icon.icns\n";
  // sign and the release tool's verify name the store file and the bundle path it serves.
  const std::string iconFile = "files/" + icon + " (Contents/Resources/icon.icns)";
  const std::string plainMissing = "error: store_file_missing: " + iconFile + " is not in the store; upload it from the bundle\n";
  // Example: 2999 bytes give "has 2999 bytes, not 3000".
  auto plainSize = [&](int size) {
    return "error: store_file_wrong: " + iconFile + " has " + std::to_string(size) +
           " bytes, not 3000; replace it with the bundle's file\n";
  };
  const std::string plainBytes =
      "error: store_file_wrong: " + iconFile + " has other bytes than its name says; replace it with the bundle's file\n";
  // The release tool's verify names a bad compressed copy with the bundle path its plain file
  // serves.
  auto badCopy = [&](const std::string& name, const std::string& path) {
    return "error: hash_mismatch: files/" + name + " (" + path +
           ") is a compressed copy that does not decode to its file; remove it (clients then get the plain file)\n";
  };
  const std::string iconPath = "Contents/Resources/icon.icns";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string err;
    // Empty means sign prints the same as the helper's verify.
    std::string signErr = {};    // the same as err when empty
    // Empty means the release tool's verify prints what sign does.
    std::string explained = {};  // QuorvelleRelease verify's; signErr when empty
  };
  const Case cases[] = {
      {"plain missing", [&] { fs::remove(store / icon); }, plainBad, plainMissing},
      {"plain shorter", [&] { writeFile(store / icon, std::string(2999, '\x7f')); }, plainBad, plainSize(2999)},
      {"plain longer", [&] { writeFile(store / icon, std::string(3001, '\x7f')); }, plainBad, plainSize(3001)},
      {"plain other bytes", [&] { writeFile(store / icon, std::string(3000, '\x7e')); }, plainBad, plainBytes},
      // The store takes regular files only: a link, even to the right bytes, is no store file.
      {"plain a link to its file", [&] {
         // The good file is moved out and a link to it put in its place: verify then reads the
         // icon as missing.
         fs::rename(store / icon, dir_ / "icon");
         fs::create_symlink(dir_ / "icon", store / icon);
       }, plainBad, plainMissing},
      {"brotli copy changed", [&] { flipped(icon + ".br"); }, "error: hash_mismatch: " + icon + ".br\n", "",
       badCopy(icon + ".br", iconPath)},
      {"gzip copy changed", [&] { flipped(icon + ".gz"); }, "error: hash_mismatch: " + icon + ".gz\n", "",
       badCopy(icon + ".gz", iconPath)},
      {"gzip copy cut short", [&] { fs::resize_file(store / (icon + ".gz"), fs::file_size(store / (icon + ".gz")) - 4); },
       "error: hash_mismatch: " + icon + ".gz\n", "", badCopy(icon + ".gz", iconPath)},
      {"gzip as brotli", [&] { fs::copy_file(store / (icon + ".gz"), store / (icon + ".br"), fs::copy_options::overwrite_existing); },
       "error: hash_mismatch: " + icon + ".br\n", "", badCopy(icon + ".br", iconPath)},
      {"a valid copy of other content", [&] { fs::copy_file(store / (icon + ".gz"), store / (copy + ".gz")); },
       "error: hash_mismatch: " + copy + ".gz\n", "", badCopy(copy + ".gz", "Contents/Resources/copy-a.txt")},
  };
  // The compressed cases leave signErr empty, so sign prints the helper's short hash_mismatch line
  // while the release tool's verify prints badCopy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole store is replaced by the good copy, so only this case's change is in it.
    fs::remove_all(store);
    fs::copy(dir_ / "good-store", store);
    c.change();
    // Taken after the change and before the tools, so the comparison below shows that neither
    // verify nor sign wrote anything.
    const std::string before = snapshot();

    auto verified = verify();
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, c.err);
    EXPECT_EQ(verified.out, "");
    auto signedRelease = sign("1.2");
    // sign refuses every broken store, so the published latest.json stays as it was.
    EXPECT_EQ(signedRelease.status, 1);
    const std::string signErr = c.signErr.empty() ? c.err : c.signErr;
    EXPECT_EQ(signedRelease.err, signErr);
    EXPECT_EQ(signedRelease.out, "");
    auto explained = release({"verify", "--root", root().string(), "--keys", testKeys});
    EXPECT_EQ(explained.status, 1);
    EXPECT_EQ(explained.err, c.explained.empty() ? signErr : c.explained);
    EXPECT_EQ(snapshot(), before) << "latest.json stays as it was";
  }
  // With the good store back, sign and verify pass again, so each failure above came from the
  // case's change.
  fs::remove_all(store);
  fs::copy(dir_ / "good-store", store);
  EXPECT_EQ(sign("1.2").status, 0);
  EXPECT_EQ(verify().status, 0);
}

TEST_F(ReleaseRoadTest, AnOlderReleaseIsSignedOnlyWhenAllowed) {
  makeBundle("1.3");
  ASSERT_EQ(manifest("1.3").status, 0);
  ASSERT_EQ(sign("1.3").status, 0);
  fs::remove_all(app());
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  const fs::path latest = product() / "latest.json";
  const std::string offered = readFile(latest);

  // A version older than the published one is refused and latest.json keeps its bytes.
  auto older = sign("1.2");
  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.err, "error: version_older: 1.2 is older than the published 1.3\n");
  EXPECT_EQ(readFile(latest), offered);

  // Signing the same version again is allowed.
  auto same = sign("1.3");
  ASSERT_EQ(same.status, 0) << same.err;
  int64_t resigned = published().issued;

  // Pulling 1.3 back: 1.2 is published again, dated after the 1.3 clients may have accepted.
  auto pulled = release({"sign", "--key", testKey, "--root", root().string(), "--version", "1.2", "--allow-older"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, summary12);
  EXPECT_EQ(published().version, "1.2");
  EXPECT_GT(published().issued, resigned);
  EXPECT_EQ(verify().out, summary12);
  // From the pulled-back 1.2, 1.3 is newer again and signs without a flag.
  EXPECT_EQ(sign("1.3").status, 0);

  // Nothing readable is published: there is nothing to be older than.
  writeFile(latest, "[]");
  EXPECT_EQ(sign("1.2").status, 0);
}

TEST_F(ReleaseRoadTest, AHugeLatestJsonIsRefusedBeforeItIsRead) {
  makeBundle("1.2");
  ASSERT_EQ(manifest("1.2").status, 0);
  const fs::path latest = product() / "latest.json";
  // 2 << 30 is 2147483648 bytes, the size the error below names.
  writeFile(latest, "");
  fs::resize_file(latest, int64_t{2} << 30);  // sparse: takes no room on disk

  // Reading it whole under an address space of 1 GiB would end in an allocation failure instead.
  std::vector<std::string> limited;
  // 1073741824 is 1 GiB; without the limit the check would still pass, only without proving that
  // latest.json is never read whole.
  if (addressSpaceLimitable) limited = {"/usr/bin/prlimit", "--as=1073741824"};
  auto run = [&](const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    // Inserted in front of the executable, argv becomes prlimit --as=... exe args; with no limit
    // it starts with the executable.
    args.insert(args.begin(), limited.begin(), limited.end());
    return runChild(args);
  };
  auto verified = run(updaterExe, {"verify", "--root", root().string(), "--keys", testKeys});
  EXPECT_EQ(verified.status, 1);
  // 4194304 is 4 MiB, the most clients read.
  EXPECT_EQ(verified.err, "error: manifest_too_large: latest.json of 2147483648 bytes; clients read at most 4194304\n");

  // sign takes it for no published release, which it then replaces.
  auto signedRelease = run(releaseExe, {"sign", "--key", testKey, "--root", root().string(), "--version", "1.2"});
  EXPECT_EQ(signedRelease.status, 0) << signedRelease.err;
  EXPECT_EQ(signedRelease.out, summary12);
}

// Releases 0.8 to 1.1 and an unpublished 1.3 in the folder; 1.2 is signed with each flag. data.bin
// changes a little in every release, so 1.2's gets a patch from each earlier content sign reaches;
// keep.bin never changes, rewritten.bin is new random bytes each time (no patch pays), added.bin
// is new in 1.2, and icon.icns compresses so well that its .br beats any patch.
TEST_F(ReleaseRoadTest, SignPatchesWhatChangedSinceTheEarlierReleasesItReaches) {
  // 1.3 is made but never signed; the patches of 1.2 come only from the earlier releases.
  const std::vector<std::string> versions = {"0.8", "0.9", "1.0", "1.1", "1.2", "1.3"};
  std::map<std::string, std::string> data;
  // Each release's data.bin is the previous one with 20 more runs changed, so later releases
  // differ less from 1.2.
  std::string bytes = randomBytes(256 * 1024, 1);
  const std::string keep = randomBytes(100 * 1024, 2);
  for (size_t i = 0; i < versions.size(); ++i) {
    bytes = changedAt(bytes, 20, 10 + static_cast<unsigned>(i));
    data[versions[i]] = bytes;
    std::map<std::string, std::string> resources = {
        {"data.bin", bytes},
        {"keep.bin", keep},
        {"rewritten.bin", randomBytes(100 * 1024, 20 + static_cast<unsigned>(i))},
        {"icon.icns", std::string(3000, static_cast<char>('a' + i))}};
    if (versions[i] == "1.2") resources["added.bin"] = randomBytes(100 * 1024, 3);
    makeRelease(versions[i], resources);
  }
  ASSERT_TRUE(patches().empty()) << "manifest makes no patches";
  // The unsigned folder is kept so each case signs from the same start.
  fs::copy(root(), dir_ / "unsigned", fs::copy_options::recursive);

  // Maps each path of 1.2 to its content's SHA-256, to tell which file a patch serves.
  const UpdateManifest signing = UpdateManifest::parse(readFile(product() / "manifest-1.2.json"));
  std::map<std::string, std::string> newContent;  // path, SHA-256 in 1.2
  for (const UpdateFile& file : signing.files) newContent[file.path] = file.sha256;
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> from;  // the releases whose data.bin 1.2's is patched from
  };
  const Case cases[] = {
      {{}, {"1.1", "1.0", "0.9"}},
      {{"--patches-back", "1"}, {"1.1"}},
      {{"--patches-back", "0"}, {}},
      {{"--patches-back", "9"}, {"1.1", "1.0", "0.9", "0.8"}},
  };
  for (const Case& c : cases) {
    // The trace is "default" or the number given to --patches-back.
    SCOPED_TRACE(c.flags.empty() ? "default" : c.flags[1]);
    fs::remove_all(root());
    fs::copy(dir_ / "unsigned", root(), fs::copy_options::recursive);
    auto signedRelease = sign("1.2", testKey, c.flags);
    ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
    // 11 files: the 7 of makeBundle, the four new resources and the icon's new bytes in place of
    // the old.
    EXPECT_EQ(signedRelease.out, "{\"product\":\"kivran-mac\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"\",\"files\":11}\n");

    std::set<std::string> expected;
    for (const std::string& version : c.from) {
      // patchName takes the new content first, then the old one.
      expected.insert(patchName(base::sha256Hex(data["1.2"]), base::sha256Hex(data[version])));
    }
    std::set<std::string> resources;  // the patches to files below Contents/Resources
    for (const std::string& name : patches()) {
      // Each patch name parses into its new content (first) and old content (second).
      auto parsed = parsePatchName(name);
      ASSERT_TRUE(parsed.has_value()) << name;
      // No patch turns a content into itself.
      EXPECT_NE(parsed->first, parsed->second) << name;
      for (const char* path : {"data.bin", "keep.bin", "rewritten.bin", "added.bin", "icon.icns"}) {
        // Only patches to the five resources are collected; patches to other files, such as
        // Info.plist, are left out.
        if (parsed->first == newContent[std::string("Contents/Resources/") + path]) resources.insert(name);
      }
    }
    // Only data.bin is patched: keep.bin never changes, rewritten.bin gains nothing, added.bin has
    // no old content and the icon's .br is smaller.
    EXPECT_EQ(resources, expected);
    for (const std::string& name : expected) {
      // Far below the whole file: 20 changed runs of 32 bytes in 256 KiB.
      EXPECT_LT(fs::file_size(product() / "files" / name), 256u * 1024 / 20) << name;
    }
    auto verified = verify();
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

TEST_F(ReleaseRoadTest, APatchOfTheZstdToolPassesVerifyAndIsNeverRewritten) {
  // Skipped where the zstd tool is not installed.
  if (!fs::exists("/usr/bin/zstd")) GTEST_SKIP() << "no /usr/bin/zstd (scripts/setup installs it)";
  const std::string old = randomBytes(200 * 1024, 4);
  const std::string updated = changedAt(old, 10, 5);
  makeRelease("1.0", {{"data.bin", old}});
  makeRelease("1.1", {{"data.bin", updated}});
  const fs::path store = product() / "files";
  // The store name sign would give the patch from 1.0's data.bin to 1.1's.
  const fs::path patch = store / patchName(base::sha256Hex(updated), base::sha256Hex(old));
  // Level 3, not sign's 19: other bytes than sign would write.
  auto made = testing::runChild({"/usr/bin/zstd", "-q", "-3", "--patch-from=" + (store / base::sha256Hex(old)).string(),
                               (store / base::sha256Hex(updated)).string(), "-o", patch.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The tool's bytes, compared after sign to show the patch was kept.
  const std::string tools = readFile(patch);

  auto signedRelease = sign("1.1");
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  // sign keeps a patch that is already in the store, though its own would have other bytes.
  EXPECT_EQ(readFile(patch), tools);
  auto verified = verify();
  // verify accepts a patch whose bytes differ from what sign would have written.
  EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(ReleaseRoadTest, ABadPatchFailsVerifyButSignReportsAndSkipsIt) {
  const std::string old = randomBytes(200 * 1024, 6);
  const std::string updated = changedAt(old, 10, 7);
  makeRelease("1.0", {{"data.bin", old}});
  makeRelease("1.1", {{"data.bin", updated}});
  // sign makes the patch from 1.0's data.bin to 1.1's.
  ASSERT_EQ(sign("1.1").status, 0);
  const fs::path store = product() / "files";
  const std::string from = base::sha256Hex(old);
  const std::string name = patchName(base::sha256Hex(updated), from);
  ASSERT_TRUE(fs::exists(store / name));
  fs::copy(store, dir_ / "good-store");

  const std::string other = changedAt(old, 10, 8);  // a content the store does not hold
  // A patch name for a content the store lacks, taken from the same old content.
  const std::string elsewhere = patchName(base::sha256Hex(other), from);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string fault;  // as verify's error and sign's warning name it
  };
  // Every case makes verify fail with code 1, while sign only warns, skips the patch and still
  // publishes.
  const Case cases[] = {
      {"a byte changed", [&] {
         std::string bytes = readFile(store / name);
         bytes[bytes.size() / 2] ^= 0x01;
         writeFile(store / name, bytes);
       }, "hash_mismatch: " + name},
      {"cut short", [&] { fs::resize_file(store / name, fs::file_size(store / name) - 3); }, "hash_mismatch: " + name},
      {"a patch to other content", [&] { writeFile(store / name, *makePatch(old, other, other.size())); },
       "hash_mismatch: " + name},
      {"its old content missing", [&] { fs::remove(store / from); },
       "patch_orphaned: " + name + ": files/" + from + " is missing or wrong"},
      {"its old content changed", [&] { writeFile(store / from, other); },
       "patch_orphaned: " + name + ": files/" + from + " is missing or wrong"},
      {"its new content missing", [&] { writeFile(store / elsewhere, *makePatch(old, other, other.size())); },
       "patch_orphaned: " + elsewhere + ": files/" + base::sha256Hex(other) + " is not in the store"},
      {"not a patch's name", [&] { writeFile(store / "abc.from-def", readFile(store / name)); },
       "hash_mismatch: abc.from-def"},
      // Read through, the link never ends: sign and verify would run for ever.
      {"a link to an endless device", [&] {
         fs::remove(store / name);
         fs::create_symlink("/dev/zero", store / name);
       }, "hash_mismatch: " + name},
      {"a link to the good patch", [&] {
         fs::rename(store / name, dir_ / "patch");
         fs::create_symlink(dir_ / "patch", store / name);
       }, "hash_mismatch: " + name},
      {"its old content a link to it", [&] {
         fs::rename(store / from, dir_ / "old");
         fs::create_symlink(dir_ / "old", store / from);
       }, "patch_orphaned: " + name + ": files/" + from + " is missing or wrong"},
  };
  const std::string warning = "warning: skipped a bad patch, which clients replace by the whole file (remove it): ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    // copy_symlinks copies any link as a link instead of the file it points to.
    fs::copy(dir_ / "good-store", store, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Files moved out by an earlier case are removed so the next case starts clean.
    fs::remove(dir_ / "patch");
    fs::remove(dir_ / "old");
    c.change();

    auto verified = updater({"verify", "--root", root().string(), "--keys", testKeys});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, "error: " + c.fault + "\n");
    EXPECT_EQ(verified.out, "");
    // Given a time limit, so a read that never ends, as with the /dev/zero link, fails the case
    // instead of hanging the run.
    auto explained = runChild({releaseExe, "verify", "--root", root().string(), "--keys", testKeys}, std::chrono::seconds(60));
    EXPECT_EQ(explained.status, 1);
    // The same code; a bad patch of a listed content is named with the path it serves.
    EXPECT_EQ(explained.err.substr(0, explained.err.find(':', 7)), "error: " + c.fault.substr(0, c.fault.find(':')))
        << explained.err;
    // Taken after the change so the comparison below shows sign leaves the bad patch untouched.
    const std::string storeBefore = treeSnapshot(store);
    auto signedRelease = runChild({releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.1"},
                                  std::chrono::seconds(60));
    EXPECT_EQ(signedRelease.status, 0) << signedRelease.err;
    EXPECT_EQ(signedRelease.err, warning + c.fault + "\n");
    EXPECT_EQ(treeSnapshot(store), storeBefore) << "a bad patch is left for the maker to remove";
    // The bad patch does not stop sign from publishing 1.1.
    EXPECT_EQ(published().version, "1.1");
  }

  // Pulling 1.1 back to 1.0 is not blocked by the bad patch either.
  fs::remove_all(store);
  fs::copy(dir_ / "good-store", store, fs::copy_options::recursive);
  fs::remove(store / name);
  fs::create_symlink("/dev/zero", store / name);
  // --allow-older goes through the same patch checks and warns the same way.
  auto pulled = runChild({releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.0", "--allow-older"},
                         std::chrono::seconds(60));
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.err, warning + "hash_mismatch: " + name + "\n");
  EXPECT_EQ(published().version, "1.0");
}

TEST_F(ReleaseRoadTest, SignKilledWhileMakingPatchesLeavesTheReleaseFolderAsItWas) {
#if !QUORVELLE_CRASH_POINTS
  // Skipped where the build has no crash points.
  GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  const std::string old = randomBytes(200 * 1024, 9);
  const std::string updated = changedAt(old, 10, 10);
  makeRelease("1.0", {{"data.bin", old}});
  ASSERT_EQ(sign("1.0").status, 0);
  makeRelease("1.1", {{"data.bin", updated}});
  // Release notes for sign to write into the manifest.
  writeFile(dir_ / "en.txt", "Smaller updates.\n");
  // Taken with 1.1 unsigned, to show the killed sign left nothing behind.
  const std::string before = snapshot();

  std::vector<std::string> args{releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.1",
                                "--notes", "en=" + (dir_ / "en.txt").string()};
  // The variable makes sign die at the point right after a patch is made.
  auto killed = runChild(args, std::chrono::seconds(120), {"QUORVELLE_CRASH_AT=sign_patch_made"});
  // 128 + 9 is the status expected for a child ended by signal 9.
  EXPECT_EQ(killed.status, 128 + 9) << killed.err;
  EXPECT_EQ(snapshot(), before) << "latest.json still offers 1.0, manifest-1.1.json has no notes";
  EXPECT_EQ(published().version, "1.0");

  // Run again, sign completes: 1.1 is published with its patch and passes verify.
  auto again = runChild(args);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(published().version, "1.1");
  EXPECT_TRUE(patches().contains(patchName(base::sha256Hex(updated), base::sha256Hex(old))));
  EXPECT_EQ(verify().status, 0);
}

TEST_F(ReleaseRoadTest, AReleaseIsPublishedIntoAChannelAndRolledOutOverDays) {
  makeBundle("1.2");
  // --channel beta makes manifest write to kivran-mac-beta.
  ASSERT_EQ(updater({"manifest", "--app", app().string(), "--version", "1.2", "--out", root().string(), "--channel", "beta"}).status, 0);
  // Signed for beta, released over 4 days.
  ChildResult signed12 = release({"sign", "--key", testKey, "--root", root().string(), "--version", "1.2", "--channel", "beta",
                                  "--rollout-days", "4"});
  ASSERT_EQ(signed12.status, 0) << signed12.err;
  // The stable folder gets no latest.json.
  EXPECT_FALSE(fs::exists(product() / "latest.json")) << "stable is untouched";
  const fs::path beta = root() / "kivran-mac-beta";
  UpdateManifest published = UpdateEnvelope::open(readFile(beta / "latest.json"), *UpdateKeys::parse(readFile(testKeys)));
  EXPECT_EQ(published.version, "1.2");
  EXPECT_EQ(published.rolloutDays, 4);
  EXPECT_EQ(published.channel, "beta") << "signed for its channel, so no stable install takes it";
  // Kept in the unsigned manifest so a later sign keeps the rollout.
  EXPECT_EQ(UpdateManifest::parse(readFile(beta / "manifest-1.2.json")).rolloutDays, 4) << "kept for re-signing";
  // The helper checks the beta folder only when given --channel beta.
  ChildResult verified = updater({"verify", "--root", root().string(), "--keys", testKeys, "--channel", "beta"});
  EXPECT_EQ(verified.status, 0) << verified.err;

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"sign", "--key", testKey, "--root", root().string(), "--version", "1.2", "--channel", "beta", "--rollout-days", "400"},
       "error: manifest_rollout: 400 is not a number of days (0 to 366)\n"},
      {{"sign", "--key", testKey, "--root", root().string(), "--version", "1.2", "--channel", "Beta"},
       "error: channel_name: Beta is not a release channel of kivran-mac"},
  };
  const std::string before = snapshot();
  for (const Refusal& refusal : refusals) {
    ChildResult refused = release(refusal.args);
    EXPECT_EQ(refused.status, 1);
    // Matched as a start, so the channel error may go on after the text.
    EXPECT_EQ(refused.err.rfind(refusal.err, 0), 0u) << refused.err;
  }
  // Both refusals leave the release folders as they were.
  EXPECT_EQ(snapshot(), before);
}

// The signing tool's clock, moved through the fault-test build's variable.
std::string signingClock(int64_t millis) { return std::string("QUORVELLE_FAULT_SIGNING_CLOCK=") + std::to_string(millis); }

TEST_F(ReleaseRoadTest, AStampNeverGoesBackAndAFastClockIsReportedWithItsWayOut) {
#if !QUORVELLE_CRASH_POINTS
  // Skipped where the signing clock cannot be moved.
  GTEST_SKIP() << "this build cannot move the signing clock; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  // One hour in milliseconds.
  constexpr int64_t hour = 3600000;
  makeRelease("1.2", {});
  makeRelease("1.3", {});
  const int64_t now = platform::nowMillis();
  // Runs sign with its clock set through the environment, in milliseconds.
  auto signAt = [&](const std::string& version, int64_t clock, std::vector<std::string> more = {}) {
    std::vector<std::string> args{releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", version};
    args.insert(args.end(), more.begin(), more.end());
    return runChild(args, std::chrono::seconds(120), {signingClock(clock)});
  };

  // A clock ten years fast signs 1.2; clients of this build refuse it, older ones keep its stamp.
  const int64_t fast = now + 3650 * 24 * hour;
  ASSERT_EQ(signAt("1.2", fast).status, 0);
  // The first stamp is the fast clock's reading itself.
  EXPECT_EQ(published().issued, fast);

  // Put right, the clock is behind the published stamp: 1.3 goes out just after it, said so.
  auto next = signAt("1.3", now);
  ASSERT_EQ(next.status, 0) << next.err;
  // The clock is behind the published stamp, so sign stamps one millisecond after it.
  EXPECT_EQ(published().issued, fast + 1);
  // The warning gives the published stamp, this clock's time, the stamp used and the way out.
  EXPECT_EQ(next.err, "warning: latest.json is stamped " + platform::formatUtcMillis(fast) +
                          ", ahead of this computer's clock (" + platform::formatUtcMillis(now) + "); signed as " +
                          platform::formatUtcMillis(fast + 1) +
                          " so that clients that took it take this one; clients refuse a stamp more than 24 hours ahead "
                          "of their clock (release_from_future): if this clock is right, move latest.json aside and sign "
                          "again (docs/integrating.md, \"A wrong clock at signing\")\n");
  // The pull-back is dated after it too.
  ASSERT_EQ(signAt("1.2", now + 1, {"--allow-older"}).status, 0);
  // The pull-back goes one more millisecond past.
  EXPECT_EQ(published().issued, fast + 2);

  // The way out: with latest.json moved aside, sign dates by its own clock again.
  fs::rename(product() / "latest.json", dir_ / "bad-latest.json");
  auto repaired = signAt("1.3", now + 2);
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.err, "");
  // With no published stamp left to pass, sign takes its own clock and warns of nothing.
  EXPECT_EQ(published().issued, now + 2);
  EXPECT_EQ(published().version, "1.3");

  // A clock an hour slow: still after the last signing, with a warning but no way out to take.
  auto slow = signAt("1.3", now + 2 - hour);
  ASSERT_EQ(slow.status, 0) << slow.err;
  // Slow by an hour, the clock is behind the last stamp (now + 2), so sign takes that plus one.
  EXPECT_EQ(published().issued, now + 3);
  EXPECT_EQ(slow.err.rfind("warning: latest.json is stamped ", 0), 0u) << slow.err;
  // The clients' 24-hour limit is left out of this warning.
  EXPECT_EQ(slow.err.find("release_from_future"), std::string::npos) << slow.err;
}

TEST_F(ReleaseRoadTest, ReSigningKeepsTheRolloutsStart) {
#if !QUORVELLE_CRASH_POINTS
  GTEST_SKIP() << "this build cannot move the signing clock; configure with -DQUORVELLE_CRASH_POINTS=ON";
#endif
  // One day in milliseconds.
  constexpr int64_t day = 24 * 3600000LL;
  makeRelease("1.2", {});
  // Three days before now, so a timed check at 2.5 days lies in the past.
  const int64_t start = platform::nowMillis() - 3 * day;
  // A sign that fails is recorded in the test but not stopped at.
  auto signAt = [&](int64_t clock, std::vector<std::string> more = {}) {
    std::vector<std::string> args{releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.2"};
    args.insert(args.end(), more.begin(), more.end());
    auto result = runChild(args, std::chrono::seconds(120), {signingClock(clock)});
    EXPECT_EQ(result.status, 0) << result.err;
  };
  signAt(start, {"--rollout-days", "4"});
  // The rollout starts at the signing that set it.
  EXPECT_EQ(published().rolloutStart, start);
  EXPECT_EQ(UpdateManifest::parse(readFile(product() / "manifest-1.2.json")).rolloutStart, start) << "kept for re-signing";

  // Re-signed daily, as a maximum age asks for: the stamp moves on, the start does not.
  signAt(start + day);
  // The clock moves on a day with each re-signing, while the rollout days stay as set.
  signAt(start + 2 * day);
  const UpdateManifest resigned = published();
  // The stamp follows the latest signing.
  EXPECT_EQ(resigned.issued, start + 2 * day);
  EXPECT_EQ(resigned.rolloutStart, start);
  EXPECT_EQ(resigned.rolloutDays, 4);

  // An install whose turn is two and a half days in is offered it by a timed check on day 2.5,
  // not on day 4.5 as it would be counting from the latest signing.
  UpdateState state;
  // 0.625 of 4 days is 2.5 days: this install's turn.
  state.rolloutFraction = 0.625;
  // A timed check at start + 5 * day / 2, that is 2.5 days after the start.
  const UpdateCheckTiming timed{false, start + 5 * day / 2};
  // Offered at 2.5 days, because the turn counts from rolloutStart and not from the latest stamp.
  EXPECT_TRUE(UpdateClient::offer(resigned, "", UpdateVersion(1, 0), state, timed));

  // A rollout taken off drops its start; put on again later, it starts at that signing.
  signAt(start + 3 * day, {"--rollout-days", "0"});
  // 0 rollout days drops the start, in the envelope and in the kept manifest.
  EXPECT_EQ(published().rolloutStart, 0);
  EXPECT_EQ(UpdateManifest::parse(readFile(product() / "manifest-1.2.json")).rolloutStart, 0);
  signAt(start + 3 * day + 1000, {"--rollout-days", "2"});
  // The new rollout starts at its own signing.
  EXPECT_EQ(published().rolloutStart, start + 3 * day + 1000);
}

TEST_F(ReleaseRoadTest, TwoSignsAtOnceNeverPublishTheOlderVersion) {
  // The sign of 1.1 is held after making its patch, as a large file would keep it, until the sign
  // of 1.2 (without patches, done long before otherwise) has come to the folder and waits.
  const std::string old = randomBytes(256 << 10, 11);
  // 1.1 and 1.2 differ from 1.0 in 50 runs each, at other places.
  makeRelease("1.0", {{"data.bin", old}});
  ASSERT_EQ(sign("1.0").status, 0);
  makeRelease("1.1", {{"data.bin", changedAt(old, 50, 12)}});
  makeRelease("1.2", {{"data.bin", changedAt(old, 50, 13)}});

  // The slow sign pauses until this file exists; it writes a file with ".reached" added when it
  // comes to the pause.
  const fs::path held = dir_ / "slow-sign";
  const fs::path waiting = dir_ / "fast-sign";
  // Made beforehand, so the fast sign reports its pause and goes on waiting for the lock.
  writeFile(waiting, "");  // the fast sign says it waits and goes on waiting for the lock
  auto startedFor = [](const fs::path& pause) { return fs::exists(pause.string() + ".reached"); };
  // Polls every 10 ms for up to 60 scaled seconds; on timeout it just returns and the checks below
  // report what happened.
  auto settle = [](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + quorvelle::testing::scaled(std::chrono::seconds(60));
    while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Held at sign_patches_made, after its patch is made and while it holds the lock.
  std::vector<std::string> slowArgs{releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.1"};
  auto slow = std::async(std::launch::async, [&] {
    return runChild(slowArgs, std::chrono::seconds(120), {"QUORVELLE_FAULT_PAUSE_AT=sign_patches_made=" + held.string()});
  });
  // Waits until the slow sign is held, or has ended without ever being held.
  settle([&] { return startedFor(held) || slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Recorded now and checked after both have ended.
  const bool slowHeld = startedFor(held);
  // Without patches the fast sign would end long before the slow one.
  std::vector<std::string> fastArgs{releaseExe, "sign", "--key", testKey, "--root", root().string(), "--version", "1.2",
                                    "--patches-back", "0"};
  auto fastRun = std::async(std::launch::async, [&] {
    return runChild(fastArgs, std::chrono::seconds(120), {"QUORVELLE_FAULT_PAUSE_AT=sign_lock_busy=" + waiting.string()});
  });
  // Without the lock the fast sign never waits: it ends, and the slow one then goes on.
  settle([&] { return startedFor(waiting) || fastRun.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Lets the slow sign go on.
  writeFile(held, "");
  const ChildResult slowResult = slow.get();
  const ChildResult fast = fastRun.get();
  EXPECT_TRUE(slowHeld) << slowResult.err;
  EXPECT_EQ(slowResult.status, 0) << slowResult.err;
  EXPECT_EQ(fast.status, 0) << fast.err;
  // The fast sign reports the wait on stderr and still succeeds.
  EXPECT_EQ(fast.err, "waiting for another sign to finish in " + product().string() + "\n");
  // The later, newer 1.2 is what stays published after both signs have ended.
  EXPECT_EQ(published().version, "1.2") << "the later, newer release stays published";
  // What is published after both signs passes verify.
  EXPECT_EQ(verify().status, 0);
}

}  // namespace
}  // namespace quorvelle::cli
