// Both tools' command lines with the real executables: help, refused flags and values, the
// channel's checks, verify's refusals and sign's release terms. Each line runs against a fresh
// folder holding an unsigned release of a small bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/platform/build_config.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_files.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::runChild;
using quorvelle::testing::readFile;
using quorvelle::testing::TempDir;
using quorvelle::testing::treeSnapshot;
using quorvelle::testing::writeFile;

const std::string testKey = quorvelle::testing::testSigningKeyFile.string();
const std::string testKeys = quorvelle::testing::testKeysFile.string();
const std::string testKeyId = "3da398e99c6cdf1b";
const std::string product = UpdateChannel::macProduct;

// The folder of one case: the bundle Q.app of version 1.2 with its channel, and the unsigned
// release of it in releases/.
struct Place {
  fs::path dir;
  fs::path app() const { return dir / "Q.app"; }
  fs::path root() const { return dir / "releases"; }
  fs::path productFolder() const { return root() / product; }
  fs::path latest() const { return productFolder() / "latest.json"; }

  // {dir}, {root}, {key}, {keys}, {product} and {id} (the test key's id) replaced.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {{"{dir}", dir.string()},  {"{root}", root().string()},
                                                         {"{key}", testKey},       {"{keys}", testKeys},
                                                         {"{product}", product},   {"{id}", testKeyId}};
    for (const auto& [name, value] : names) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  ChildResult run(const std::string& exe, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{exe};
    for (const std::string& arg : args) argv.push_back(expand(arg));
    return runChild(argv);
  }
  ChildResult sign(std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2"};
    args.insert(args.end(), more.begin(), more.end());
    return run(testing::releaseExe, args);
  }
  ChildResult verify() const { return run(testing::updaterExe, {"verify", "--root", "{root}", "--keys", "{keys}"}); }

  // Rewrites latest.json's envelope member `name` with `change`.
  void changeEnvelope(const std::string& name, const std::function<void(std::string&)>& change) const {
    auto envelope = nlohmann::json::parse(readFile(latest()));
    std::string value = envelope[name];
    change(value);
    envelope[name] = value;
    writeFile(latest(), envelope.dump(2));
  }
};

void makeRelease(const Place& place) {
  writeFile(place.app() / "Contents/MacOS" / build::executableName, "#!/bin/sh\necho quorvelle\n", fs::perms(0755));
  writeFile(place.app() / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleShortVersionString</key><string>1.2</string>\n</dict>\n</plist>\n");
  writeFile(place.app() / "Contents/Resources/en.lproj/Main.strings", "\"hello\" = \"Hello\";\n");
  auto stamped = place.run(testing::releaseExe, {"channel", "--app", "{dir}/Q.app", "--product", "{product}"});
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  auto made = place.run(testing::updaterExe, {"manifest", "--app", "{dir}/Q.app", "--version", "1.2", "--out", "{root}"});
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(place.dir / "en.txt", "Faster start.\n");
  writeFile(place.dir / "pt-BR.txt", "Início mais rápido.\n");
  writeFile(place.dir / "latin1.txt", "In\xed" "cio\n");
}

// The folder as treeSnapshot gives it, without sign's lock file: a sign that fails once it holds
// the release folder leaves the lock file, which is no part of a release.
std::string snapshotWithoutLock(const fs::path& dir) {
  std::string kept;
  std::string tree = treeSnapshot(dir);
  for (size_t begin = 0, end; begin < tree.size(); begin = end + 1) {
    end = tree.find('\n', begin);
    if (end == std::string::npos) end = tree.size();
    std::string_view line(tree.data() + begin, end - begin);
    if (line.find("/.sign.lock ") == std::string_view::npos) kept.append(line).append("\n");
  }
  return kept;
}

void signIt(const Place& place) {
  auto signedRelease = place.sign();
  ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
}

// latest.json holding the release of Q.app as if it were of the product `name`, signed with the
// test key.
void signAs(const Place& place, const std::string& name) {
  UpdateManifest release = UpdateManifest::parse(readFile(place.productFolder() / "manifest-1.2.json"));
  release.product = name;
  writeFile(place.latest(), UpdateEnvelope::create(release, *quorvelle::testing::testSigner()));
}

// A second signing key, other.pem, that this build does not trust, and other-keys.json, the keys
// file of apps that trust it alone.
void makeOtherKey(const Place& place) {
  auto made = place.run(testing::releaseExe, {"keygen", "--out", "{dir}/other.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(place.dir / "other-keys.json", "{\"keys\":[" + made.out.substr(0, made.out.size() - 1) + "]}");
}

enum class Exe { updater, release };

struct Case {
  const char* name;
  Exe exe;
  std::vector<std::string> args;
  int status;
  std::string outStart;  // stdout starts with it; "" means stdout stays empty
  std::string errStart;  // stderr starts with it; "" means stderr stays empty
  std::string errHas = {};
  // Runs before the line; the folder is snapshotted after it.
  std::function<void(const Place&)> prepare = nullptr;
  // Present for the lines that may write; every other line must leave the folder as it was.
  std::function<void(const Place&, const ChildResult&)> check = nullptr;
};

const std::string updaterHelp = "usage: QuorvelleUpdater <command> [flags]";
const std::string releaseHelp = "usage: QuorvelleRelease <command> [flags]";
const std::string signUsage = "usage: QuorvelleRelease sign --key KEY.pem... --root ROOT --version V [--allow-older]";
const std::string keygenUsage = "usage: QuorvelleRelease keygen --out KEY.pem\n";

const std::string productRule = " is not a product name (1 to 40 of a-z, 0-9 and -, not starting or ending with -)\n";
const std::string sourceRule =
    " is not an https URL (or http to a loopback host) without user, password or query\n";

// The signed release and manifest-1.2.json carry the terms sign was given; verify agrees.
void expectSignedTerms(const Place& place, const ChildResult& result, bool mandatory, const std::string& minVersion,
                       const std::map<std::string, std::string>& notes) {
  ASSERT_EQ(result.status, 0) << result.err;
  UpdateManifest published = UpdateEnvelope::open(readFile(place.latest()), *UpdateKeys::parse(readFile(testKeys)));
  EXPECT_EQ(published.mandatory, mandatory);
  EXPECT_EQ(published.minVersion, minVersion);
  EXPECT_EQ(published.notes, notes);
  UpdateManifest kept = UpdateManifest::parse(readFile(place.productFolder() / "manifest-1.2.json"));
  EXPECT_EQ(kept.issued, 0) << "only what is signed is dated";
  kept.issued = published.issued;
  EXPECT_EQ(kept, published) << "manifest-1.2.json says what latest.json says";
  auto verified = place.verify();
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, result.out);
}

TEST(CommandLineTest, EachLineGivesItsStatusAndMessages) {
  const Case cases[] = {
      // Help for each tool, on standard output.
      {"updater --help", Exe::updater, {"--help"}, 0, updaterHelp, ""},
      {"updater help", Exe::updater, {"help"}, 0, updaterHelp, ""},
      {"updater -h", Exe::updater, {"-h"}, 0, updaterHelp, ""},
      {"release --help", Exe::release, {"--help"}, 0, releaseHelp, ""},
      {"release help", Exe::release, {"help"}, 0, releaseHelp, ""},
      {"release -h", Exe::release, {"-h"}, 0, releaseHelp, ""},
      {"help for an unknown command", Exe::release, {"help", "deploy"}, 2, "", "unknown command deploy\n"},
      // Help for each command, wherever the help flag stands.
      {"apply --help", Exe::updater, {"apply", "--help"}, 0, "usage: QuorvelleUpdater apply --live APP --pid PID --version V", ""},
      {"apply help before running", Exe::updater, {"apply", "--live", "{dir}/Q.app", "--pid", "none", "--version", "1.3", "-h"}, 0,
       "usage: QuorvelleUpdater apply ", ""},
      {"manifest -h", Exe::updater, {"manifest", "-h"}, 0, "usage: QuorvelleUpdater manifest --app APP --version V --out ROOT [--channel NAME]\n", ""},
      {"verify --help", Exe::updater, {"verify", "--root", "{root}", "--help"}, 0, "usage: QuorvelleUpdater verify --root ROOT [--keys KEYS.json] [--channel NAME]\n", ""},
      {"help verify", Exe::updater, {"help", "verify"}, 0, "usage: QuorvelleUpdater verify ", ""},
      {"keygen --help", Exe::release, {"keygen", "--help"}, 0, keygenUsage, ""},
      {"sign -h", Exe::release, {"sign", "-h"}, 0, signUsage + " [--notes LANG=FILE]... [--mandatory] [--min-version V] [--patches-back N] [--rollout-days N] [--channel NAME] [--min-system-version V] [--keys KEYS.json] [--allow-untrusted-key]\n", ""},
      {"sign help after an unknown flag", Exe::release, {"sign", "--key", "{key}", "--bogus", "--help"}, 0, signUsage, ""},
      {"channel --help", Exe::release, {"channel", "--help"}, 0, "usage: QuorvelleRelease channel --app APP --product P [--source URL]...\n", ""},
      // A flag in the place of a value is refused, never taken as the value.
      {"keygen --out --help", Exe::release, {"keygen", "--out", "--help"}, 2, "",
       "error: missing_value: --out is followed by the flag --help, not by KEY.pem\n" + keygenUsage, "",
       nullptr, [](const Place&, const ChildResult&) { EXPECT_FALSE(fs::exists("--help")) << "no key named --help"; }},
      {"keygen --out -h", Exe::release, {"keygen", "--out", "-h"}, 2, "", "error: missing_value: --out is followed by the flag -h", "",
       nullptr, [](const Place&, const ChildResult&) { EXPECT_FALSE(fs::exists("-h")); }},
      {"keygen --out last", Exe::release, {"keygen", "--out"}, 2, "", "error: missing_value: --out\n" + keygenUsage},
      {"sign --key --root", Exe::release, {"sign", "--key", "--root", "{root}", "--version", "1.2"}, 2, "",
       "error: missing_value: --key is followed by the flag --root, not by KEY.pem\n" + signUsage},
      // The helper tool takes the word after a flag as its value, whatever it is.
      {"verify --root --help", Exe::updater, {"verify", "--root", "--help"}, 1, "", "error: ", "--help/{product}/latest.json"},
      // Flags a table does not hold, repeated flags and stray words.
      {"sign unknown flag", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes-en", "x"}, 2,
       "", "error: unknown_flag: --notes-en\n" + signUsage},
      {"keygen stray word", Exe::release, {"keygen", "{dir}/k.pem"}, 2, "", "error: unexpected_argument: {dir}/k.pem\n" + keygenUsage},
      {"channel repeated flag", Exe::release, {"channel", "--app", "{dir}/Q.app", "--product", "{product}", "--product", "{product}"}, 2,
       "", "error: repeated_flag: --product\nusage: QuorvelleRelease channel"},
      // The helper tool ignores flags it does not know.
      {"manifest unknown flag", Exe::updater, {"manifest", "--app", "{dir}/Q.app", "--version", "1.2", "--out", "{root}", "--force"}, 0,
       "{product} 1.2: 4 files (0 KB), 0 new; not signed yet\n", "", "", nullptr, [](const Place&, const ChildResult&) {}},
      // apply reads its own flags: one it does not know is ignored, the test waits are accepted.
      {"apply ignores unknown flags", Exe::updater,
       {"apply", "--from-app", "9", "--ready-timeout", "5", "--move-timeout", "5", "--live", ""}, 1, "",
       "error: missing_argument: --live\n"},
      // The channel refuses what the app would read as no channel, and another build's product.
      {"channel product not a name", Exe::release, {"channel", "--app", "{dir}/Q.app", "--product", "Kivran-Mac"}, 1, "",
       "error: channel_product: Kivran-Mac" + productRule},
      {"channel product empty", Exe::release, {"channel", "--app", "{dir}/Q.app", "--product", ""}, 1, "",
       "error: channel_product: " + productRule},
      {"channel another product", Exe::release, {"channel", "--app", "{dir}/Q.app", "--product", "{product}-win"}, 1, "",
       "error: channel_product: {product}-win is not this build's product {product}, so the manifest command of this build would "
       "refuse the bundle\n"},
      {"channel plain http", Exe::release,
       {"channel", "--app", "{dir}/Q.app", "--product", "{product}", "--source", "http://downloads.example.com/updates/"}, 1, "",
       "error: channel_source: http://downloads.example.com/updates/" + sourceRule},
      {"channel source with a user", Exe::release,
       {"channel", "--app", "{dir}/Q.app", "--product", "{product}", "--source", "https://me@downloads.example.com/updates/"}, 1, "",
       "error: channel_source: https://downloads.example.com/updates/" + sourceRule},
      // A refused address is named without its user-info and query, which may hold secrets.
      {"channel source with a password and a query", Exe::release,
       {"channel", "--app", "{dir}/Q.app", "--product", "{product}", "--source",
        "https://me:pw-secret@downloads.example.com/updates/?X-Amz-Signature=sig-secret"},
       1, "", "error: channel_source: https://downloads.example.com/updates/" + sourceRule},
      {"verify --url with a password and a query", Exe::release,
       {"verify", "--url", "https://me:pw-secret@downloads.example.com/updates/?X-Amz-Signature=sig-secret"}, 1, "",
       "error: verify_url: https://downloads.example.com/updates/" + sourceRule},
      {"channel loopback http", Exe::release,
       {"channel", "--app", "{dir}/New.app", "--product", "{product}", "--source", "http://127.0.0.1:8080/updates/"}, 0,
       "{dir}/New.app/Contents/Resources/update-channel.json\n", "", "", nullptr,
       [](const Place& place, const ChildResult&) {
         auto channel = UpdateChannel::read(place.dir / "New.app", Environment{});
         ASSERT_TRUE(channel.has_value());
         EXPECT_EQ(channel->source, "http://127.0.0.1:8080/updates/");
       }},
      // The manifest command names the step that writes a missing channel.
      {"manifest without channel", Exe::updater, {"manifest", "--app", "{dir}/Q.app", "--version", "1.2", "--out", "{dir}/other"}, 1,
       "",
       "{dir}/Q.app has no update-channel.json for {product} (write it with QuorvelleRelease channel --app <bundle> --product "
       "{product} --source <url>)\n",
       "", [](const Place& place) { fs::remove(UpdateChannel::channelFile(place.app())); }},
      // A store entry that cannot be read as a file is the platform's error, not a wrong file.
      {"verify a folder in place of a store file", Exe::updater, {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "",
       "error: ", "Is a directory",
       [](const Place& place) {
         signIt(place);
         fs::path file = place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Info.plist");
         fs::remove(file);
         fs::create_directory(file);
       }},
      // The release tool's verify says which keys file and why, and whether it holds the signing key at all.
      {"release verify passes", Exe::release, {"verify", "--root", "{root}", "--keys", "{keys}"}, 0,
       "keys: the keys file {keys} ({id})\nsignature: {root}/{product}/latest.json is signed by key {id}, which the keys file "
       "{keys} holds\nproduct: {product}, this build's product; version 1.2\nstore: 4 files in 4 store files, each with its "
       "size and SHA-256\ncopies: ",
       "", "", signIt,
       [](const Place& place, const ChildResult& result) {
         EXPECT_NE(result.out.find("\npatches: 0 patches,"), std::string::npos) << result.out;
         auto helper = place.verify();
         ASSERT_EQ(helper.status, 0) << helper.err;
         EXPECT_TRUE(result.out.ends_with("\n" + helper.out)) << "the summary comes last:\n" << result.out;
       }},
      {"release verify keys file not JSON", Exe::release, {"verify", "--root", "{root}", "--keys", "{dir}/en.txt"}, 1, "",
       "error: keys_unreadable: {dir}/en.txt: [json.exception.parse_error", "", signIt},
      {"release verify keys file a list", Exe::release, {"verify", "--root", "{root}", "--keys", "{dir}/k.json"}, 1, "",
       "error: keys_unreadable: {dir}/k.json: the top level is not a JSON object\n", "",
       [](const Place& place) { signIt(place); writeFile(place.dir / "k.json", "[]"); }},
      {"release verify keys file with a bad key", Exe::release, {"verify", "--root", "{root}", "--keys", "{dir}/k.json"}, 1, "",
       "error: keys_unreadable: {dir}/k.json: key {id} is not base64\n", "",
       [](const Place& place) { signIt(place); writeFile(place.dir / "k.json", "{\"keys\":[{\"id\":\"3da398e99c6cdf1b\",\"spki\":\"*\"}]}"); }},
      {"release verify keys file without keys", Exe::release, {"verify", "--root", "{root}", "--keys", "{dir}/k.json"}, 1,
       "keys: the keys file {dir}/k.json (no keys: a keys file is {\"keys\":[{\"id\":...,\"spki\":...}]})\n",
       "error: signature_invalid: {id}: the keys file {dir}/k.json has no key {id} (no keys: a keys file is "
       "{\"keys\":[{\"id\":...,\"spki\":...}]}); apps that trust them refuse this release\n", "",
       [](const Place& place) { signIt(place); writeFile(place.dir / "k.json", "{\"key\":[]}"); }},
      {"release verify keys file without the key", Exe::release, {"verify", "--root", "{root}", "--keys", "{keys}"}, 1,
       "keys: the keys file {keys} ({id})\n",
       "error: signature_invalid: 0123456789abcdef: the keys file {keys} has no key 0123456789abcdef ({id}); apps that trust "
       "them refuse this release\n", "",
       [](const Place& place) {
         signIt(place);
         place.changeEnvelope("keyId", [](std::string& id) { id = "0123456789abcdef"; });
       }},
      {"release verify built-in keys without the key", Exe::release, {"verify", "--root", "{root}"}, 1,
       "keys: this build's trusted keys ({id})\n",
       "error: signature_invalid: 0123456789abcdef: this build's trusted keys have no key 0123456789abcdef ({id}); apps that "
       "trust them refuse this release\n", "",
       [](const Place& place) {
         signIt(place);
         place.changeEnvelope("keyId", [](std::string& id) { id = "0123456789abcdef"; });
       }},
      {"release verify signature that does not verify", Exe::release, {"verify", "--root", "{root}", "--keys", "{keys}"}, 1,
       "keys: ",
       "error: signature_invalid: {id}: the keys file {keys} has key {id}, but the signature does not verify: latest.json was "
       "changed after it was signed; sign the release again\n", "",
       [](const Place& place) {
         signIt(place);
         place.changeEnvelope("signature", [](std::string& signature) { signature[5] = signature[5] == 'A' ? 'B' : 'A'; });
       }},
      {"release verify another product", Exe::release, {"verify", "--root", "{root}"}, 1, "keys: ",
       "error: manifest_product: {product}-win is not this build's product {product}, so its apps refuse the release\n", "",
       [](const Place& place) { signAs(place, product + "-win"); }},
      {"release verify store file missing", Exe::release, {"verify", "--root", "{root}"}, 1, "keys: ",
       "error: store_file_missing: files/", " (Contents/Info.plist) is not in the store; upload it from the bundle\n",
       [](const Place& place) {
         signIt(place);
         fs::remove(place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Info.plist"));
       }},
      {"release verify store file cut short", Exe::release, {"verify", "--root", "{root}"}, 1, "keys: ",
       "error: store_file_wrong: files/", " (Contents/Resources/en.lproj/Main.strings) has 3 bytes, not 19; replace it with "
       "the bundle's file\n",
       [](const Place& place) {
         signIt(place);
         writeFile(place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Resources/en.lproj/Main.strings"),
                   "abc");
       }},
      {"release verify unknown flag", Exe::release, {"verify", "--root", "{root}", "-k", "{keys}"}, 2, "",
       "error: unknown_flag: -k\nusage: QuorvelleRelease verify [--root ROOT] [--keys KEYS.json] [--channel NAME] [--url URL] [--ca-file PEM]\n"},
      // sign refuses a key the apps do not trust, before it writes anything.
      {"sign with an untrusted key", Exe::release, {"sign", "--key", "{dir}/other.pem", "--root", "{root}", "--version", "1.2"}, 1,
       "", "error: key_untrusted: key ",
       " is not among this build's trusted keys ({id}), so every app that trusts them would refuse the release; sign with a "
       "key they hold, name the apps' keys file with --keys, or pass --allow-untrusted-key\n",
       makeOtherKey},
      {"sign with a key the keys file lacks", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--keys", "{dir}/other-keys.json"}, 1, "",
       "error: key_untrusted: key {id} is not among the keys file {dir}/other-keys.json (", "", makeOtherKey},
      {"sign with an unreadable keys file", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--keys", "{dir}/en.txt"}, 1, "",
       "error: keys_unreadable: {dir}/en.txt: [json.exception.parse_error"},
      {"sign with an untrusted key allowed", Exe::release,
       {"sign", "--key", "{dir}/other.pem", "--root", "{root}", "--version", "1.2", "--allow-untrusted-key"}, 0,
       "{\"product\":\"{product}\",\"version\":\"1.2\",", "warning: key ",
       " is not among this build's trusted keys ({id}); published anyway (--allow-untrusted-key)\n", makeOtherKey,
       [](const Place& place, const ChildResult&) {
         auto verified = place.run(testing::updaterExe, {"verify", "--root", "{root}", "--keys", "{dir}/other-keys.json"});
         EXPECT_EQ(verified.status, 0) << verified.err;
         auto builtIn = place.run(testing::updaterExe, {"verify", "--root", "{root}"});
         EXPECT_EQ(builtIn.status, 1);
         EXPECT_EQ(builtIn.err.rfind("error: signature_invalid: ", 0), 0u) << builtIn.err;
       }},
      {"sign with the apps' keys file", Exe::release,
       {"sign", "--key", "{dir}/other.pem", "--root", "{root}", "--version", "1.2", "--keys", "{dir}/other-keys.json"}, 0,
       "{\"product\":\"{product}\",\"version\":\"1.2\",", "", "", makeOtherKey, [](const Place&, const ChildResult&) {}},
      // sign names the store file it lacks and the bundle path that file serves.
      {"sign store file missing", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2"}, 1, "",
       "error: store_file_missing: files/", " (Contents/Info.plist) is not in the store; upload it from the bundle\n",
       [](const Place& place) { fs::remove(place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Info.plist")); }},
      // sign sets the release's terms before signing, in latest.json and manifest-1.2.json alike.
      {"sign with notes and terms", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes", "en={dir}/en.txt", "--mandatory",
        "--notes", "pt-BR={dir}/pt-BR.txt", "--min-version", "1.0"},
       0, "{\"product\":\"{product}\",\"version\":\"1.2\",\"mandatory\":true,\"minVersion\":\"1.0\",\"files\":4}\n", "", "",
       nullptr,
       [](const Place& place, const ChildResult& result) {
         expectSignedTerms(place, result, true, "1.0", {{"en", "Faster start.\n"}, {"pt-BR", "Início mais rápido.\n"}});
       }},
      {"sign keeps terms for a later signing", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2"}, 0,
       "{\"product\":\"{product}\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"1.1\",\"files\":4}\n", "", "",
       [](const Place& place) {
         auto first = place.sign({"--notes", "en={dir}/en.txt", "--min-version", "1.1"});
         ASSERT_EQ(first.status, 0) << first.err;
       },
       [](const Place& place, const ChildResult& result) {
         expectSignedTerms(place, result, false, "1.1", {{"en", "Faster start.\n"}});
       }},
      {"sign bad language", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes", "EN={dir}/en.txt"},
       1, "", "error: notes_language: EN is not a language code (en, pt-BR)\n"},
      {"sign notes without file", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes", "en"}, 1,
       "", "error: notes_language: en is not LANG=FILE\n"},
      {"sign notes twice", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes", "en={dir}/en.txt", "--notes", "en={dir}/en.txt"},
       1, "", "error: notes_language: en is given twice\n"},
      {"sign unreadable notes", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--notes", "en={dir}/missing.txt"}, 1, "", "error: ",
       "{dir}/missing.txt"},
      {"sign notes not UTF-8", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--mandatory", "--notes", "pt={dir}/latin1.txt"}, 1, "",
       "error: notes_unreadable: {dir}/latin1.txt is not UTF-8 text\n"},
      {"sign bad min-version", Exe::release, {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--min-version", "7"},
       1, "", "error: min_version: 7 is not a version\n"},
      {"sign patches-back not a number", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--patches-back", "two"}, 1, "",
       "error: patches_back: two is not a number of releases (0 to 9999)\n"},
      {"sign patches-back negative", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--patches-back", "-1"}, 1, "",
       "error: patches_back: -1 is not a number of releases (0 to 9999)\n"},
      {"sign patches-back with a blank", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--patches-back", " 2"}, 1, "",
       "error: patches_back:  2 is not a number of releases (0 to 9999)\n"},
      {"sign patches-back twice", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--patches-back", "1", "--patches-back", "2"}, 2, "",
       "error: repeated_flag: --patches-back\n" + signUsage},
      {"sign bad min-version over a release", Exe::release,
       {"sign", "--key", "{key}", "--root", "{root}", "--version", "1.2", "--mandatory", "--min-version", "one"}, 1, "",
       "error: min_version: one is not a version\n", "", signIt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Place place{dir.path()};
    makeRelease(place);
    if (c.prepare) c.prepare(place);
    const std::string before = snapshotWithoutLock(place.dir);

    auto result = place.run(c.exe == Exe::updater ? testing::updaterExe : testing::releaseExe, c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.outStart.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.out.rfind(place.expand(c.outStart), 0), 0u) << result.out;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err.rfind(place.expand(c.errStart), 0), 0u) << result.err;
    }
    if (!c.errHas.empty()) {
      EXPECT_NE(result.err.find(place.expand(c.errHas)), std::string::npos) << result.err;
    }
    if (c.check) c.check(place, result);
    if (!c.check || c.status != 0) {
      EXPECT_EQ(snapshotWithoutLock(place.dir), before) << "nothing is written";
    }
  }
}

// The helper tool's command lines and lines that release scripts rely on, byte for byte: how a
// flag's value is read, and what verify prints for each fault of the keys, the envelope and the
// store, with its status.
TEST(CommandLineTest, HelperKeepsItsFlagRulesAndVerifyLines) {
  struct ContractCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::function<void(const Place&)> prepare = signIt;
  };
  auto keysFile = [](std::string text) {
    return [text](const Place& place) {
      signIt(place);
      writeFile(place.dir / "k.json", place.expand(text));
    };
  };
  auto envelope = [](std::function<void(nlohmann::json&)> change) {
    return [change](const Place& place) {
      signIt(place);
      auto json = nlohmann::json::parse(readFile(place.latest()));
      change(json);
      writeFile(place.latest(), json.dump(2));
    };
  };
  const std::string verifyKeys = "--keys";
  const std::string summary = "{\"product\":\"{product}\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"\",\"files\":4}\n";
  const std::string validEntry = "{\"id\":\"{id}\",\"spki\":\"" + nlohmann::json::parse(readFile(testKeys))["keys"][0]["spki"].get<std::string>() + "\"}";
  const ContractCase cases[] = {
      // Dispatch.
      {"no command word", {}, 2, "", "usage: apply | manifest | verify (see main)\n"},
      {"a word differing in case", {"Verify", "--root", "{root}"}, 2, "", "unknown command Verify\n"},
      // A flag's value is the word after it, whatever it is; the first occurrence wins; flags a
      // command does not know are ignored; a flag that is last has no value.
      {"flag last", {"manifest", "--app"}, 1, "", "error: missing_argument: --app\n"},
      {"value that looks like a flag", {"manifest", "--app", "{dir}/Q.app", "--version", "--out", "--out", "{root}"}, 1, "",
       "the bundle says version 1.2, not --out\n"},
      {"empty value", {"manifest", "--app", "{dir}/Q.app", "--version", "", "--out", "{root}"}, 1, "",
       "the bundle says version 1.2, not \n"},
      {"first occurrence wins", {"manifest", "--version", "1.3", "--app", "{dir}/Q.app", "--version", "1.2", "--out", "{root}"}, 1,
       "", "the bundle says version 1.2, not 1.3\n"},
      {"repeated and unknown flags", {"verify", "--fast", "--root", "{root}", "--root", "{dir}/nowhere", "--keys", "{keys}", "-k", "x"},
       0, summary, ""},
      {"flag missing among others", {"verify", "--keys", "{keys}", "--channel", "stable"}, 1, "", "error: missing_argument: --root\n"},
      // verify: the summary, and the product is not compared.
      {"summary", {"verify", "--root", "{root}", "--keys", "{keys}"}, 0, summary, ""},
      {"summary with the built-in keys", {"verify", "--root", "{root}"}, 0, summary, ""},
      {"another product is not compared", {"verify", "--root", "{root}"}, 0,
       "{\"product\":\"{product}-win\",\"version\":\"1.2\",\"mandatory\":false,\"minVersion\":\"\",\"files\":4}\n", "",
       [](const Place& place) { signAs(place, product + "-win"); }},
      // The keys file: unreadable without detail, or an empty set and then the envelope's key id.
      {"keys not JSON", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "", "error: keys_unreadable\n",
       keysFile("{\"keys\": [")},
      {"keys a top-level list", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "", "error: keys_unreadable\n",
       keysFile("[]")},
      {"keys member missing", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "", "error: signature_invalid: {id}\n",
       keysFile("{}")},
      {"keys member a string", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "", "error: signature_invalid: {id}\n",
       keysFile("{\"keys\": \"x\"}")},
      {"keys member a number", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "", "error: signature_invalid: {id}\n",
       keysFile("{\"keys\": 5}")},
      {"keys holding a non-object", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "",
       "error: signature_invalid: {id}\n", keysFile("{\"keys\": [1, " + validEntry + "]}")},
      {"keys entry not base64", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "",
       "error: keys_unreadable: key {id} is not base64\n", keysFile("{\"keys\":[{\"id\":\"3da398e99c6cdf1b\",\"spki\":\"*\"}]}")},
      {"keys entry with an upper-case id", {"verify", "--root", "{root}", verifyKeys, "{dir}/k.json"}, 1, "",
       "error: keys_unreadable: key id 3DA398E99C6CDF1B is not the id of its key ({id})\n",
       [validEntry](const Place& place) {
         signIt(place);
         std::string entry = validEntry;
         entry.replace(entry.find("{id}"), 4, "3DA398E99C6CDF1B");
         writeFile(place.dir / "k.json", place.expand("{\"keys\":[" + entry + "]}"));
       }},
      // The envelope.
      {"key id not held", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "", "error: signature_invalid: 0123456789abcdef\n",
       envelope([](nlohmann::json& e) { e["keyId"] = "0123456789abcdef"; })},
      {"key id not held by the built-in keys", {"verify", "--root", "{root}"}, 1, "", "error: signature_invalid: 0123456789abcdef\n",
       envelope([](nlohmann::json& e) { e["keyId"] = "0123456789abcdef"; })},
      {"signature that does not verify", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "", "error: signature_invalid: {id}\n",
       envelope([](nlohmann::json& e) {
         std::string signature = e["signature"];
         signature[5] = signature[5] == 'A' ? 'B' : 'A';
         e["signature"] = signature;
       })},
      {"empty envelope", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "", "error: signature_invalid: \n",
       envelope([](nlohmann::json& e) { e = nlohmann::json::object(); })},
      {"format 2", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "", "error: envelope_unreadable\n",
       envelope([](nlohmann::json& e) { e["format"] = 2; })},
      {"manifest not base64", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "",
       "error: envelope_unreadable: manifest is not base64\n",
       envelope([](nlohmann::json& e) { e["manifest"] = std::string(e["manifest"]) + "\n"; })},
      // The store: the first manifest path whose store file is missing or wrong.
      {"store file missing", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "",
       "missing or wrong: Contents/Resources/en.lproj/Main.strings\n",
       [](const Place& place) {
         signIt(place);
         fs::remove(place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Resources/en.lproj/Main.strings"));
       }},
      {"store file with other bytes", {"verify", "--root", "{root}", "--keys", "{keys}"}, 1, "", "missing or wrong: Contents/Info.plist\n",
       [](const Place& place) {
         signIt(place);
         fs::path file = place.productFolder() / "files" / UpdateFiles::hash(place.app() / "Contents/Info.plist");
         std::string bytes = readFile(file);
         bytes[0] ^= 1;
         fs::remove(file);
         writeFile(file, bytes);
       }},
  };
  for (const ContractCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Place place{dir.path()};
    makeRelease(place);
    if (c.prepare) c.prepare(place);
    auto result = place.run(testing::updaterExe, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, place.expand(c.err));
    EXPECT_EQ(result.out, place.expand(c.out));
  }
}

// Every command and every flag of its table is in the tool's help, each flag with its meaning.
TEST(CommandLineTest, ToolHelpListsEveryCommandAndFlag) {
  struct Listed {
    std::string exe;
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  };
  const Listed tools[] = {
      {testing::updaterExe,
       {{"apply", {"--live APP", "--pid PID", "--version V", "--args ARGS", "--ready-timeout SECONDS", "--move-timeout SECONDS",
                   "--quiet"}},
        {"manifest", {"--app APP", "--version V", "--out ROOT", "--channel NAME"}},
        {"verify", {"--root ROOT", "--keys KEYS.json", "--channel NAME"}}}},
      {testing::releaseExe,
       {{"keygen", {"--out KEY.pem"}},
        {"sign", {"--key KEY.pem", "--root ROOT", "--version V", "--allow-older", "--notes LANG=FILE", "--mandatory", "--min-version V",
                  "--patches-back N", "--rollout-days N", "--channel NAME", "--keys KEYS.json", "--allow-untrusted-key"}},
        {"verify", {"--root ROOT", "--keys KEYS.json", "--channel NAME"}},
        {"channel", {"--app APP", "--product P", "--source URL"}}}},
  };
  for (const Listed& tool : tools) {
    auto all = runChild({tool.exe, "--help"});
    ASSERT_EQ(all.status, 0);
    for (const auto& [word, flags] : tool.commands) {
      SCOPED_TRACE(word);
      auto one = runChild({tool.exe, word, "--help"});
      ASSERT_EQ(one.status, 0);
      for (const std::string& flag : flags) {
        // A row: the flag, two or more blanks, then its meaning.
        for (const std::string* text : {&all.out, &one.out}) {
          size_t at = text->find("  " + flag + "  ");
          ASSERT_NE(at, std::string::npos) << flag << " in\n" << *text;
          size_t meaning = text->find_first_not_of(' ', at + 2 + flag.size());
          EXPECT_NE((*text)[meaning], '\n') << flag << " has a meaning";
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvelle::cli
