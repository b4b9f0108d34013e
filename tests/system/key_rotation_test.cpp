// Key rotation, a lost key, a leaked key and a new version's self-check, over real builds of the
// sample app and the helper that trust different keys: each install runs the app's own update
// (check, download, hand-over to the helper) from a loopback release folder, and the helper swaps
// in the new version, which checks itself before it says it is up.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::readFile;
using testing::runChild;
using testing::TempDir;
using testing::writeFile;

const fs::path fixtures = fs::path(QUORVELLE_SOURCE_DIR) / "tests/fixtures";
const fs::path builds = QUORVELLE_KEY_BUILDS;

// One build of the app and its helper, and the keys built into it.
struct Build {
  std::string name;
  fs::path app;
  fs::path helper;
};

Build trusting(const std::string& variant) {
  if (variant == "old") return {"old", QUORVELLE_APP_EXE, testing::updaterExe};
  return {variant, builds / ("Quorvelle-" + variant), builds / ("QuorvelleUpdater-" + variant)};
}

// The signing keys: the one the test build trusts, its successor, and the offline backup.
const std::string oldKey = (fixtures / "test-signing-key.pem").string();
const std::string newKey = (fixtures / "test-signing-key-new.pem").string();
const std::string backupKey = (fixtures / "test-signing-key-backup.pem").string();
const std::string oldId = "3da398e99c6cdf1b";
const std::string newId = "55317cd80187f654";

// Every process whose program lies below `folder`: the apps and helpers of one test.
std::vector<pid_t> processesBelow(const fs::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = folder.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe.string().rfind(prefix, 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

class KeyRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUORVELLE_SANITIZED
    GTEST_SKIP() << "releases of sanitized builds take minutes to compress; the envelope, keys and self-check "
                    "units run sanitized in their own tests";
#endif
    server.serveFolder("/updates/", root);
  }
  void TearDown() override { stopAll(); }

  void stopAll() {
    for (pid_t pid : processesBelow(dir.path())) ::kill(pid, SIGKILL);
    for (int i = 0; i < testing::scaledTries(100) && !processesBelow(dir.path()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Without its debugging information: the release tool compresses every file of a release, and
  // a twentieth of the bytes keeps each release quick to make.
  static void copyProgram(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    ChildResult stripped = runChild({"/usr/bin/strip", "-o", to.string(), from.string()});
    ASSERT_EQ(stripped.status, 0) << stripped.err;
  }

  // A bundle of `build` stating `version`: the app, its helper (unless left out), a resource and
  // the channel to the loopback release folder.
  void makeBundle(const fs::path& app, const std::string& version, const Build& build, bool helper = true) {
    fs::remove_all(app);
    writeFile(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key><string>Quorvelle</string>\n"
              "  <key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>\n"
              "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
              "</dict>\n</plist>\n");
    copyProgram(build.app, app / "Contents/MacOS/Quorvelle");
    if (helper) copyProgram(build.helper, app / "Contents/Helpers/QuorvelleUpdater");
    writeFile(app / "Contents/Resources/about.txt", "Quorvelle " + version + " trusting " + build.name + "\n");
    UpdateChannel::write(app, "kivran-mac", server.url("/updates/"));
  }

  // Builds `version` of `build`, makes its release and publishes it signed by `keys` in order,
  // sign checking them against the trusted set `trusted` (test-keys-<trusted>.json; "" for the
  // release tool's own, which trusts the old key alone), as the procedures in the docs do.
  void publish(const std::string& version, const Build& build, const std::vector<std::string>& keys,
               const std::string& trusted, bool helper = true) {
    const fs::path app = dir / ("build-" + version) / "Quorvelle.app";
    makeBundle(app, version, build, helper);
    ChildResult made = runChild({testing::updaterExe, "manifest", "--app", app.string(), "--version", version,
                                 "--out", root.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // No patches: the programs differ whole between builds, and patching them only costs time here.
    std::vector<std::string> sign = {testing::releaseExe, "sign", "--root", root.string(), "--version", version,
                                     "--patches-back", "0"};
    for (const std::string& key : keys) sign.insert(sign.end(), {"--key", key});
    if (!trusted.empty()) sign.insert(sign.end(), {"--keys", keysFile(trusted)});
    ChildResult signed_ = runChild(sign);
    ASSERT_EQ(signed_.status, 0) << signed_.err;
  }

  static std::string keysFile(const std::string& set) { return (fixtures / ("test-keys-" + set + ".json")).string(); }

  // `version` of `build` installed at `app`.
  fs::path install(const std::string& where, const std::string& version, const Build& build) {
    const fs::path app = dir / where / "Quorvelle.app";
    makeBundle(app, version, build);
    return app;
  }

  // What the installed app at `app` says after one check.
  std::string check(const fs::path& app) {
    ChildResult checked = runChild({(app / "Contents/MacOS/Quorvelle").string(), "--check"}, std::chrono::seconds(60));
    return checked.out;
  }

  // Runs the installed app's update to its end: the app hands over and quits, the helper installs
  // and records the outcome. Returns the recorded state; the version left running is stopped.
  UpdateState update(const fs::path& app) {
    const UpdatePaths paths(app);
    const size_t before = resultLines(paths);
    ChildResult ran = runChild({(app / "Contents/MacOS/Quorvelle").string(), "--update", "--log",
                                (dir / "app.log").string()},
                               std::chrono::seconds(120));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    // The helper logs its result last; the app it started (or started again) then runs on.
    for (int i = 0; i < testing::scaledTries(1200) && resultLines(paths) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(resultLines(paths), before) << "the helper did not finish:\n" << log(paths);
    stopAll();
    return UpdateState::load(paths.stateFile());
  }

  static size_t resultLines(const UpdatePaths& paths) {
    std::istringstream in(log(paths));
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(" result: ") != std::string::npos;
    return count;
  }

  static std::string log(const UpdatePaths& paths) {
    return fs::exists(paths.logFile()) ? readFile(paths.logFile()) : "";
  }

  static std::string liveVersion(const fs::path& app) {
    std::smatch found;
    std::string plist = readFile(app / "Contents/Info.plist");
    std::regex_search(plist, found, std::regex("CFBundleShortVersionString</key><string>([^<]*)<"));
    return found.empty() ? "" : found[1].str();
  }

  // The keys the live bundle trusts, as its resource says.
  static std::string liveBuild(const fs::path& app) { return readFile(app / "Contents/Resources/about.txt"); }

  TempDir dir;
  fs::path root = dir / "releases";
  testing::LoopbackServer server;
};

// --- Two signatures ------------------------------------------------------------------------

TEST_F(KeyRoadTest, AnEnvelopeSignedByTwoKeysIsReadByBuildsTrustingEitherOrBoth) {
  publish("2.0", trusting("new"), {oldKey, newKey}, "old-new");
  struct Case {
    std::string build;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"old", "update 2.0\n"},
      {"new", "update 2.0\n"},
      {"old-new", "update 2.0\n"},
      {"backup", "update check: signature_invalid: " + oldId + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    const fs::path app = install("apps-" + c.build, "1.0", trusting(c.build));
    EXPECT_EQ(check(app), c.says);
  }

  // The release tool's verify says which of the keys verify with a given set, and why none does.
  const std::string latest = (root / "kivran-mac/latest.json").string();
  ChildResult verified = runChild({testing::releaseExe, "verify", "--root", root.string(), "--keys", keysFile("new")});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("\nsignature: " + latest + " is signed by keys " + oldId + ", " + newId + "; with the keys file " +
                              keysFile("new") + ", " + oldId + " is not held, " + newId + " verifies\n"),
            std::string::npos)
      << verified.out;
  ChildResult refused = runChild({testing::releaseExe, "verify", "--root", root.string(), "--keys", keysFile("backup")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("error: signature_invalid: " + oldId + ": none of the 2 signatures verifies with the keys file " +
                             keysFile("backup") + " ("),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(": " + oldId + " is not held, " + newId + " is not held; apps that trust them refuse"),
            std::string::npos)
      << refused.err;
}

// sign checks every key against the set it is given (or its own build's): a key the set lacks,
// first or not, is refused before anything is read or written.
TEST_F(KeyRoadTest, SignRefusesAnyKeyTheTrustedSetLacks) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string trusted;
    std::string lacking;
  };
  const std::vector<Case> cases = {
      {"the new key, with the tool's own set", {oldKey, newKey}, "", newId},
      {"the old key, with the new set", {oldKey, newKey}, "new", oldId},
      {"the new key second, with the backup set", {backupKey, newKey}, "old-backup", newId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sign = {testing::releaseExe, "sign", "--root", root.string(), "--version", "2.0"};
    for (const std::string& key : c.keys) sign.insert(sign.end(), {"--key", key});
    if (!c.trusted.empty()) sign.insert(sign.end(), {"--keys", keysFile(c.trusted)});
    ChildResult signed_ = runChild(sign);
    EXPECT_EQ(signed_.status, 1);
    EXPECT_EQ(signed_.err.rfind("error: key_untrusted: key " + c.lacking + " is not among ", 0), 0u) << signed_.err;
    EXPECT_FALSE(fs::exists(root)) << "nothing is written";
  }
}

// --- Rotation: old key, both, new key ------------------------------------------------------

TEST_F(KeyRoadTest, RotationFromTheOldKeyToTheNewLeavesNoInstallBehind) {
  const fs::path early = install("early", "1.0", trusting("old"));
  const fs::path late = install("late", "1.0", trusting("old"));
  // 2.0 adds the new key to the apps' trusted set; only the old key signs it.
  publish("2.0", trusting("old-new"), {oldKey}, "old-new");
  UpdateState state = update(early);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(early));
  EXPECT_EQ(liveVersion(early), "2.0");

  // 3.0 trusts the new key alone and is signed by both while installs of 1.0 remain.
  publish("3.0", trusting("new"), {oldKey, newKey}, "old-new");
  state = update(early);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(early));
  EXPECT_EQ(liveVersion(early), "3.0");
  // An install that skipped 2.0 arrives all the same.
  state = update(late);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(late));
  EXPECT_EQ(liveVersion(late), "3.0");
  EXPECT_EQ(liveBuild(late), "Quorvelle 3.0 trusting new\n");

  // The old key retired: 4.0 is signed by the new key alone, and both installs are offered it.
  publish("4.0", trusting("new"), {newKey}, "new");
  EXPECT_EQ(check(early), "update 4.0\n");
  EXPECT_EQ(check(late), "update 4.0\n");
  // Only an install that stayed on 1.0 through the whole overlap is left behind.
  const fs::path stayed = install("stayed", "1.0", trusting("old"));
  EXPECT_EQ(check(stayed), "update check: signature_invalid: " + newId + "\n");
}

// --- A lost key, and a leaked one ----------------------------------------------------------

TEST_F(KeyRoadTest, ALostKeyIsSurvivedWithTheOfflineBackupKey) {
  const fs::path app = install("apps", "1.0", trusting("old-backup"));
  // The old key is gone: the backup key signs a release that trusts the backup key alone.
  publish("2.0", trusting("backup"), {backupKey}, "backup");
  UpdateState state = update(app);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(app));
  EXPECT_EQ(liveVersion(app), "2.0");
  EXPECT_EQ(liveBuild(app), "Quorvelle 2.0 trusting backup\n");
}

TEST_F(KeyRoadTest, ALeakedKeyIsWithdrawnByABuildThatTrustsOnlyTheOtherKey) {
  const fs::path updated = install("updated", "1.0", trusting("old-backup"));
  const fs::path stayed = install("stayed", "1.0", trusting("old-backup"));
  publish("2.0", trusting("backup"), {backupKey}, "backup");
  UpdateState state = update(updated);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(updated));
  ASSERT_EQ(liveVersion(updated), "2.0");

  // Whoever holds the leaked key signs a release of their own.
  publish("6.6.6", trusting("old-backup"), {oldKey}, "old-backup");
  EXPECT_EQ(check(updated), "update check: signature_invalid: " + oldId + "\n");
  // An install that never updated past 1.0 still trusts the leaked key: the docs' warning.
  EXPECT_EQ(check(stayed), "update 6.6.6\n");
}

// --- The new version's self-check ----------------------------------------------------------

TEST_F(KeyRoadTest, ANewVersionWhoseKeysDoNotOpenItsReleaseIsRolledBack) {
  const fs::path app = install("apps", "1.0", trusting("old"));
  // Built with the new key alone but signed with the old one: it could never update again. sign
  // given the new build's set refuses this; with no set named, the mistake reaches the self-check.
  publish("2.0", trusting("new"), {oldKey}, "");
  UpdateState state = update(app);
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastDetail.rfind("the new version did not start: keys check: ", 0), 0u) << state.lastDetail;
  EXPECT_NE(state.lastDetail.find("signature_invalid: " + oldId), std::string::npos) << state.lastDetail;
  EXPECT_NE(log(UpdatePaths(app)).find("2.0 cannot take a later update: keys check: "), std::string::npos)
      << log(UpdatePaths(app));
  EXPECT_EQ(liveVersion(app), "1.0");
  EXPECT_EQ(liveBuild(app), "Quorvelle 1.0 trusting old\n");
}

TEST_F(KeyRoadTest, ANewVersionWithoutItsHelperIsRolledBack) {
  const fs::path app = install("apps", "1.0", trusting("old"));
  publish("2.0", trusting("old"), {oldKey}, "", /*helper=*/false);
  UpdateState state = update(app);
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastDetail,
            "the new version did not start: helper check: no helper program at " + (app / "Contents/Helpers/QuorvelleUpdater").string());
  EXPECT_EQ(liveVersion(app), "1.0");
}

TEST_F(KeyRoadTest, ANewVersionThatCanUpdateAgainIsKept) {
  const fs::path app = install("apps", "1.0", trusting("old"));
  publish("2.0", trusting("old"), {oldKey}, "");
  UpdateState state = update(app);
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok) << state.lastDetail << log(UpdatePaths(app));
  EXPECT_EQ(liveVersion(app), "2.0");
  EXPECT_FALSE(fs::exists(UpdatePaths(app).pendingFile()));
}

}  // namespace
}  // namespace quorvelle
