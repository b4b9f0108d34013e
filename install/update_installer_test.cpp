/*
 * Exercises UpdateInstaller end to end and step by step: a fixture that the installer names as a
 * friend reaches its private steps (move, prune, removeIfEmpty, bundleMoveProblem and the exchange
 * switch), while the sequence tests build a live 1.0 script bundle in a temporary folder, stage a
 * signed release in the work folder and call apply. Each test then checks the returned outcome,
 * the exact log lines, the Info.plist version at the live, prev- and failed- paths, the saved
 * state and the starts the script bundles record in a marker file. Failures are provoked by the
 * staged bundle's script mode, by an onLog hook that changes the file system the moment a given
 * line is logged, and by hand-written journals that stand for a helper killed mid-install.
 * TearDown calls killStarted on the marker after every test.
 */
#include "install/update_installer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "client/codesign_check.h"
#include "install/install_journal.h"
#include "install/interrupted_install.h"
#include "quorvelle/install/update_health_check.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_state.h"
#include "location/work_folder_lock.h"
#include "base/base64.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_envelope.h"
#include "release/staged_check.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ScriptMode;
using testing::TempDir;

namespace {

// Product name and program path written into every manifest built here; exe is also the path the
// launcher-error test deletes from the staged bundle.
const char* product = "kivran-mac";
const char* exe = "Contents/MacOS/Quorvelle";

// Measured on the steady clock, so a change of the wall clock during a run cannot make apply look
// faster or slower than it was.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using testing::testSigner;

// One log line per text line, passed as the failure message so that a failed expectation shows the
// whole log of the run.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The prev- folder a run made, read from its "moved <live> to …/prev-S/…" line.
std::string stampIn(const std::vector<std::string>& lines) {
  // A matching line starts with "moved ", and its last "/prev-" is followed by exactly a
  // 15-character stamp and "/Quorvelle.app"; for ".../prev-20250101-120000/Quorvelle.app" the
  // length check is at + 6 + 15 + 14 and the stamp returned is "20250101-120000". A stamp with a
  // "-2" count is two characters longer and is skipped.
  const std::string tail = "/Quorvelle.app";
  for (const std::string& line : lines) {
    size_t at = line.rfind("/prev-");
    if (line.rfind("moved ", 0) != 0 || at == std::string::npos || line.size() != at + 6 + 15 + tail.size()) continue;
    if (line.compare(at + 6 + 15, tail.size(), tail) == 0) return line.substr(at + 6, 15);
  }
  // Empty when no move into a prev- folder was logged, as when the first move failed; callers
  // either assert on that or build paths that must not exist.
  return "";
}

}  // namespace

// Reaches the installer's private steps, which are tested one by one.
class UpdateInstallerStepsTest : public ::testing::Test {
 protected:
  // Runs after every test, passed or failed, with the marker that the script bundles of this test
  // wrote their starts to.
  void TearDown() override { testing::killStarted(marker); }

  fs::path apps() const { return dir / "Apps"; }
  fs::path work() const { return paths.workFolder(); }

  // A PassingCodeCheck is the default so that most tests do not depend on real code signing. The
  // log callback appends to lines before calling onLog, so a hook that calls stampIn(lines)
  // already sees the move it is reacting to.
  UpdateInstaller makeInstaller(std::shared_ptr<const UpdateCodeCheck> check = std::make_shared<testing::PassingCodeCheck>()) {
    return UpdateInstaller(runner, testSigner()->asKeys(), std::move(check), [this](const std::string& line) {
      lines.push_back(line);
      if (onLog) onLog(line);
    });
  }

  // The app-side recovery, logging into the same lines as the installer so that tests can look for
  // its lines too.
  std::optional<PendingJudgement> recoverAtAppStart(const std::string& runningVersion) {
    return recoverAtStart(paths, runningVersion, [this](const std::string& line) { lines.push_back(line); });
  }

  // As on a file system that cannot exchange two items: the bundles move one after the other.
  static void withoutExchange(UpdateInstaller& installer) { installer.steps_.canExchange = false; }

  // The live bundle, version 1.0.
  fs::path makeLive(ScriptMode mode = ScriptMode::signalsReady) {
    // Always version 1.0 at the live path, recording its starts in this test's marker.
    return testing::makeScriptBundle(apps(), mode, "1.0", marker);
  }

  // A staged bundle for `version` and pending.json signed for its manifest.
  UpdateManifest stage(const std::string& version, ScriptMode mode = ScriptMode::signalsReady) {
    // The staged bundle sits inside the version's update- folder, whose parent is where
    // makeScriptBundle creates it.
    fs::path staged = paths.staged(version);
    testing::makeScriptBundle(staged.parent_path(), mode, version, marker);
    // A 3000-byte file the manifest lists, so a case can change its bytes without changing its
    // size, or change its size, and still reach hash_mismatch.
    testing::writeFile(staged / "Contents" / "Resources" / "data.bin", std::string(3000, 'd'));
    UpdateManifest manifest = UpdateManifest::fromFolder(staged, product, version, exe);
    // Signed with testSigner, the same key whose public half makeInstaller gives the installer, so
    // an unspoilt stage always passes the signature check.
    testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *testSigner()));
    return manifest;
  }

  // Arguments are checked to reach every start unchanged, and the one with a space shows they
  // arrive as written.
  ApplyRequest request(const std::string& version) {
    ApplyRequest r(live, version, 0, {"--from-update", "two words"});
    r.readyTimeout = 10;
    // A zero move time-out makes a failing move give up at its first try, which keeps the failure
    // tests short.
    r.moveTimeout = 0;
    r.exitTimeout = 1;
    return r;
  }

  // Finds the version by plain text search; when the key, the opening or the closing tag is
  // missing the result is "", which never equals an expected version. The 8 skipped is the length
  // of "<string>".
  std::string plistVersion(const fs::path& app) {
    std::string text = testing::readFile(app / "Contents" / "Info.plist");
    size_t key = text.find("<key>CFBundleShortVersionString</key>");
    size_t open = text.find("<string>", key);
    size_t close = text.find("</string>", open);
    if (key == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
    return text.substr(open + 8, close - open - 8);
  }

  // Every judged run, whatever its outcome, must leave none of these behind; several tests compare
  // the result with an empty list.
  std::vector<std::string> readyFiles() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(work()))
      if (entry.path().filename().string().rfind("ready-", 0) == 0) found.push_back(entry.path().string());
    return found;
  }

  // The following wrappers exist because only this friend class may reach the installer's private
  // steps; TEST_F bodies are subclasses and cannot.
  bool move(UpdateInstaller& installer, const fs::path& from, const fs::path& to, double timeout) {
    return installer.steps_.move(from, to, timeout);
  }
  void prune(UpdateInstaller& installer, UpdateState& state, int keep) { installer.steps_.prune(state, keep, paths); }
  void removeIfEmpty(UpdateInstaller& installer, const fs::path& folder) { installer.steps_.removeIfEmpty(folder); }
  static std::string bundleMoveProblem(int err) { return UpdateInstaller::bundleMoveProblem(err); }

  // A journal as a helper killed mid-install leaves it, naming the bundles where they were.
  InstallJournal journalFor(JournalPhase phase, const JournalBundle& oldBundle, const JournalBundle& newBundle) {
    // The fixed stamp matches paths.previous("20260101-000000") used by the callers, and saving to
    // the journal file is what makes the next apply or recoverAtStart find an interrupted install.
    InstallJournal journal;
    journal.phase = phase;
    journal.version = "2.0";
    journal.stamp = "20260101-000000";
    journal.at = 1;
    journal.oldBundle = oldBundle;
    journal.newBundle = newBundle;
    journal.save(paths.journalFile());
    return journal;
  }

  // Names in the work folder that begin with `prefix`.
  std::vector<std::string> entriesStartingWith(const std::string& prefix) {
    // Sorted so that tests can compare whole lists regardless of directory listing order.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(work())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Every path below lives under this folder, so each test starts empty and leaves nothing behind
  // it.
  TempDir dir;
  // The script bundles append a record of each start here; waitForStarts and scriptStarts read it
  // back.
  fs::path marker = dir / "marker.txt";
  fs::path live = dir / "Apps" / "Quorvelle.app";
  // Built from live, so the work folder and the staged, previous, failed, pending, journal and
  // state paths all belong to this test's bundle.
  UpdatePaths paths{live};
  // Shared with every installer the fixture makes, so a test can wait on a process the installer
  // started.
  std::shared_ptr<WorkspaceRunner> runner = std::make_shared<WorkspaceRunner>();
  std::vector<std::string> lines;
  // Optional hook run after each installer line is stored; tests use it to change the file system
  // at an exact moment.
  std::function<void(const std::string&)> onLog;
};

namespace {

using Steps = UpdateInstallerStepsTest;

// --- stamp and checkStaged -------------------------------------------------------------------

TEST(UpdateInstallerStamp, LastSecondOfTheYear) {
  // Built through mktime in local time, as stamp formats local time. tm_mon counts from 0, so 11
  // is December, and tm_isdst -1 lets mktime decide daylight saving so the fields come back as
  // set.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(UpdateInstaller::stamp(when), "20241231-235959");
  // A second date with single-digit fields checks zero padding: 2 January 2025, 03:04:05 gives
  // "20250102-030405".
  local = {};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  EXPECT_EQ(UpdateInstaller::stamp(std::chrono::system_clock::from_time_t(std::mktime(&local))), "20250102-030405");
}

TEST_F(Steps, CheckStagedTable) {
  // Three files make a small manifest whose listing order is Contents/Info.plist,
  // Contents/MacOS/App, Contents/Resources/b.txt.
  fs::path staged = dir / "staged";
  testing::writeFile(staged / "Contents/MacOS/App", "program");
  testing::writeFile(staged / "Contents/Info.plist", "plist");
  testing::writeFile(staged / "Contents/Resources/b.txt", "bbbb");
  const UpdateManifest good = UpdateManifest::fromFolder(staged, product, "2.0", "Contents/MacOS/App");
  EXPECT_NO_THROW(checkStaged(staged, good));

  // change edits the manifest, alter edits the folder, and an empty code means checkStaged must
  // accept the result.
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> change;
    std::function<void()> alter;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"path differs in letter case only", [](UpdateManifest& m) { m.files[0].path = "contents/info.PLIST"; }, [] {}, "", ""},
      {"extra empty folder", {}, [&] { fs::create_directories(staged / "Contents/Empty"); }, "", ""},
      {"extra link", {}, [&] { fs::create_symlink("b.txt", staged / "Contents/Resources/link"); }, "staged_extra",
       "Contents/Resources/link"},
      {"extra file", {}, [&] { testing::writeFile(staged / "Contents/extra", "x"); }, "staged_extra", "Contents/extra"},
      {"same size, other bytes", {}, [&] { testing::writeFile(staged / "Contents/Resources/b.txt", "cccc"); },
       "hash_mismatch", "Contents/Resources/b.txt"},
      // A size mismatch is found without reading: an unreadable file of the wrong size still
      // reports hash_mismatch, not a read error (irrelevant for root, who reads anything).
      {"other size", {}, [&] { testing::writeFile(staged / "Contents/Resources/b.txt", "ccc", fs::perms::none); },
       "hash_mismatch", "Contents/Resources/b.txt"},
      // Files are hashed several at a time; the first problem in listing order must still win.
      {"bad digest before an extra file", {}, [&] {
         // b.txt is listed before the extra z, so its digest problem is the one reported even
         // though hashing runs several files at once.
         testing::writeFile(staged / "Contents/Resources/b.txt", "cccc");
         testing::writeFile(staged / "Contents/Resources/z", "x");
       },
       "hash_mismatch", "Contents/Resources/b.txt"},
      {"extra file before a bad digest", {}, [&] {
         // Here the extra file sorts before the bad digest, so staged_extra wins.
         testing::writeFile(staged / "Contents/A-extra", "x");
         testing::writeFile(staged / "Contents/Resources/b.txt", "cccc");
       },
       "staged_extra", "Contents/A-extra"},
      {"two bad digests, first listed", {}, [&] {
         // Info.plist comes before Resources/b.txt, so of two mismatches it is the one named.
         testing::writeFile(staged / "Contents/Resources/b.txt", "cccc");
         testing::writeFile(staged / "Contents/Info.plist", "PLIST");
       },
       "hash_mismatch", "Contents/Info.plist"},
      {"two missing, first by sort order", {}, [&] {
         // With two files missing, the one first in sort order is named.
         fs::remove(staged / "Contents/Resources/b.txt");
         fs::remove(staged / "Contents/Info.plist");
       },
       "staged_missing", "Contents/Info.plist"},
  };
  // The folder is rebuilt from scratch for every case, so a change made by one case never reaches
  // the next.
  for (const Case& c : cases) {
    fs::remove_all(staged);
    testing::writeFile(staged / "Contents/MacOS/App", "program");
    testing::writeFile(staged / "Contents/Info.plist", "plist");
    testing::writeFile(staged / "Contents/Resources/b.txt", "bbbb");
    // A copy, so the change of one case never alters good.
    UpdateManifest manifest = good;
    if (c.change) c.change(manifest);
    c.alter();
    if (c.code.empty()) {
      EXPECT_NO_THROW(checkStaged(staged, manifest)) << c.name;
      continue;
    }
    // A throw of any type other than UpdateError escapes the loop and fails the whole test.
    try {
      checkStaged(staged, manifest);
      ADD_FAILURE() << c.name << ": passed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_EQ(error.detail(), c.detail) << c.name;
    }
  }
}

// A staged folder that does not exist must throw, not pass as an empty bundle.
TEST_F(Steps, CheckStagedOfAMissingFolder) {
  UpdateManifest manifest(product, "2.0", exe);
  EXPECT_THROW(checkStaged(dir / "nothing", manifest), UpdateError);
}

// --- move, prune, removeIfEmpty ----------------------------------------------------------------

TEST_F(Steps, MoveCreatesTheFolderThatHoldsTheDestination) {
  UpdateInstaller installer = makeInstaller();
  testing::writeFile(dir / "a/Quorvelle.app/file", "x");
  // Neither "b" nor "b/new" exists beforehand; the move must create both.
  EXPECT_TRUE(move(installer, dir / "a/Quorvelle.app", dir / "b/new/Quorvelle.app", 0));
  EXPECT_EQ(testing::readFile(dir / "b/new/Quorvelle.app/file"), "x");
  EXPECT_EQ(lines, (std::vector<std::string>{"moved " + (dir / "a/Quorvelle.app").string() + " to " +
                                             (dir / "b/new/Quorvelle.app").string()}));
}

// Both an empty folder, which rename(2) would replace, and a file, which it would not, must stop
// the move.
TEST_F(Steps, MoveNeverReplacesWhatIsAtTheDestination) {
  UpdateInstaller installer = makeInstaller();
  testing::writeFile(dir / "from/file", "x");
  for (bool emptyFolder : {true, false}) {
    fs::remove_all(dir / "holder");
    if (emptyFolder) {
      fs::create_directories(dir / "holder/to");  // rename(2) would silently replace this one
    } else {
      testing::writeFile(dir / "holder/to", "occupied");
    }
    lines.clear();
    auto start = Clock::now();
    // A taken place is not worth waiting for: the move gives up at once, not after its time-out.
    EXPECT_FALSE(move(installer, dir / "from", dir / "holder/to", 120));
    EXPECT_LT(secondsSince(start), 60) << "it waited for a place that stays taken";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("could not move " + (dir / "from").string() + ": ", 0), 0u) << lines[0];
    // The log line carries the system's error text, here that of EEXIST.
    EXPECT_NE(lines[0].find("File exists"), std::string::npos) << lines[0];
    EXPECT_EQ(testing::readFile(dir / "from/file"), "x");
    // holder existed before the move, so the cleanup of created folders must not remove it.
    EXPECT_TRUE(fs::exists(dir / "holder")) << "a folder that existed before stays";
  }
}

TEST_F(Steps, AFailedMoveRemovesTheFolderItCreated) {
  UpdateInstaller installer = makeInstaller();
  // "made" is created for the destination, and since the source is missing it must be removed
  // again.
  EXPECT_FALSE(move(installer, dir / "missing", dir / "made/Quorvelle.app", 0));
  EXPECT_FALSE(fs::exists(dir / "made"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
}

// madePrevious lists prev- folders oldest first; prune keeps the last keep entries and drops the
// rest, deleting only real prev- folders in the work folder.
TEST_F(Steps, PruneKeepsTheNewestAndDeletesOnlyItsOwnFolders) {
  UpdateInstaller installer = makeInstaller();
  std::vector<std::string> entries;
  for (const char* name : {"prev-20250101-000000", "prev-20250102-000000", "prev-20250103-000000",
                           "prev-20250104-000000", "prev-20250105-000000"}) {
    entries.push_back((work() / name).string());
  }
  for (size_t i = 1; i < entries.size(); ++i) testing::writeFile(fs::path(entries[i]) / "Quorvelle.app/x", "x");
  // entries[0] is already gone; an entry that names something outside the work folder is dropped
  // without deleting it.
  fs::path outside = dir / "precious";
  testing::writeFile(outside / "keep.txt", "keep");
  UpdateState state;
  // Six entries with keep 3: entries[0] (already gone, dropped without a line), outside (refused
  // with a line, not deleted) and entries[1] (removed) go; entries[2] to entries[4] stay.
  state.madePrevious = {entries[0], outside.string(), entries[1], entries[2], entries[3], entries[4]};

  prune(installer, state, 3);
  EXPECT_EQ(state.madePrevious, (std::vector<std::string>{entries[2], entries[3], entries[4]}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "could not remove " + outside.string() + ": not a prev- folder of " + work().string(),
                       "removed " + entries[1]}));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_FALSE(fs::exists(entries[1]));
  EXPECT_TRUE(fs::exists(entries[2]));

  // A second prune with the same keep, and one with a larger keep, must change nothing and log
  // nothing.
  lines.clear();
  prune(installer, state, 3);
  prune(installer, state, 7);
  EXPECT_EQ(state.madePrevious.size(), 3u);
  EXPECT_TRUE(lines.empty());
}

// A folder holding only .DS_Store counts as not empty, and one that never existed is skipped
// without a line.
TEST_F(Steps, RemoveIfEmpty) {
  UpdateInstaller installer = makeInstaller();
  fs::create_directories(dir / "empty");
  testing::writeFile(dir / "hidden/.DS_Store", "");
  removeIfEmpty(installer, dir / "empty");
  removeIfEmpty(installer, dir / "hidden");
  removeIfEmpty(installer, dir / "never-there");
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::exists(dir / "hidden/.DS_Store"));
  EXPECT_TRUE(lines.empty());
}

// --- the sequence -------------------------------------------------------------------------------

TEST_F(Steps, SuccessSwapsTheBundlesAndRecordsOk) {
  // The platform's own code check is used here, so the script bundle must pass it as built.
  makeLive();
  stage("2.0");
  UpdateInstaller installer = makeInstaller(platformCodeCheck());
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::ok);

  std::string stamp = stampIn(lines);
  ASSERT_FALSE(stamp.empty());
  fs::path previous = paths.previous(stamp);
  auto starts = testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].version, "2.0");
  EXPECT_EQ(starts[0].args, "--from-update two words");
  EXPECT_EQ(fs::path(starts[0].ready).parent_path(), work());
  // Five steps in this order: the request, old out to prev-, staged in, and the ready signal with
  // the new PID; nothing else is logged on success.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "apply 2.0 to " + live.string() + "; waiting for PID 0",
                       "moved " + live.string() + " to " + previous.string(),
                       "moved " + paths.staged("2.0").string() + " to " + live.string(),
                       "2.0 is up (PID " + std::to_string(starts[0].pid) + ")",
                   }));

  EXPECT_EQ(plistVersion(live), "2.0");
  EXPECT_EQ(plistVersion(previous), "1.0");
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok);
  EXPECT_EQ(state.lastVersion, "2.0");
  EXPECT_EQ(state.lastDetail, "");
  // The new prev- folder, not the bundle inside it, is what madePrevious records.
  EXPECT_EQ(state.madePrevious, (std::vector<std::string>{previous.parent_path().string()}));
  EXPECT_TRUE(state.skipVersions.empty());
  EXPECT_FALSE(fs::exists(paths.pendingFile()));
  EXPECT_TRUE(readyFiles().empty());
  // The whole update- folder of the installed version is removed, not only the bundle inside it.
  EXPECT_FALSE(fs::exists(paths.staged("2.0").parent_path()));
}

// Three earlier prev- folders plus the new one; with the request's default keep only the oldest is
// removed.
TEST_F(Steps, SuccessPrunesToKeep) {
  makeLive();
  stage("2.0");
  UpdateState state;
  for (const char* name : {"prev-20240101-000000", "prev-20240102-000000", "prev-20240103-000000"}) {
    testing::writeFile(work() / name / "Quorvelle.app/x", "old");
    state.madePrevious.push_back((work() / name).string());
  }
  state.save(paths.stateFile());
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::ok);

  std::string made = paths.previous(stampIn(lines)).parent_path().string();
  UpdateState after = UpdateState::load(paths.stateFile());
  EXPECT_EQ(after.madePrevious, (std::vector<std::string>{state.madePrevious[1], state.madePrevious[2], made}));
  EXPECT_FALSE(fs::exists(state.madePrevious[0]));
  EXPECT_TRUE(fs::exists(state.madePrevious[1]));
  // Pruning comes after the ready signal, so its removal is the last line of the run.
  EXPECT_EQ(lines.back(), "removed " + state.madePrevious[0]);
}

TEST_F(Steps, ANewVersionThatExitsAtOnceIsRolledBackWithoutWaiting) {
  makeLive();
  stage("2.0", ScriptMode::exitsAtOnce);
  UpdateInstaller installer = makeInstaller();
  ApplyRequest r = request("2.0");
  // The 60-second bound below shows the exit of the new version ended the wait, not this time-out.
  r.readyTimeout = 120;
  auto start = Clock::now();
  EXPECT_EQ(installer.apply(r), UpdateOutcome::rolledBack);
  EXPECT_LT(secondsSince(start), 60) << "it did not wait out the ready time-out";

  std::string stamp = stampIn(lines);
  fs::path previous = paths.previous(stamp);
  fs::path failed = paths.failed("2.0", stamp);
  auto starts = testing::waitForStarts(marker, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].version, "1.0");
  // The old version is started without a ready file, as nothing judges it.
  EXPECT_EQ(starts[1].ready, "(unset)");
  EXPECT_EQ(starts[1].args, "--from-update two words");
  // Roll-back order: the new bundle moves to its failed- folder first, which frees the live path
  // for the old one, and then the old one is started.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "apply 2.0 to " + live.string() + "; waiting for PID 0",
                       "moved " + live.string() + " to " + previous.string(),
                       "moved " + paths.staged("2.0").string() + " to " + live.string(),
                       "2.0 did not say it is up (it closed, or 120 s passed); going back",
                       "moved " + live.string() + " to " + failed.string(),
                       "moved " + previous.string() + " to " + live.string(),
                       "started the old version again (PID " + std::to_string(starts[1].pid) + ")",
                   }));
  EXPECT_EQ(plistVersion(live), "1.0");
  EXPECT_EQ(plistVersion(failed), "2.0");
  // The prev- folder is removed once its bundle has gone back, which is why madePrevious is empty
  // below.
  EXPECT_FALSE(fs::exists(previous.parent_path()));
  EXPECT_TRUE(readyFiles().empty());
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastDetail, "the new version did not start");
  EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
  EXPECT_TRUE(state.madePrevious.empty());
  // pending.json stays, and 2.0 goes into skipVersions instead.
  EXPECT_TRUE(fs::exists(paths.pendingFile())) << "removed only on success";
}

TEST_F(Steps, ANewVersionThatNeverSignalsIsStoppedAndRolledBack) {
  makeLive();
  stage("2.0", ScriptMode::runsForever);
  UpdateInstaller installer = makeInstaller();
  ApplyRequest r = request("2.0");
  // The log shows "1 s" for 1.9, so the message shows whole seconds with the fraction dropped.
  r.readyTimeout = 1.9;
  EXPECT_EQ(installer.apply(r), UpdateOutcome::rolledBack);

  auto starts = testing::waitForStarts(marker, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].version, "2.0");
  // kill with signal 0 only asks whether the process exists; a failure means the new version was
  // stopped.
  EXPECT_NE(::kill(starts[0].pid, 0), 0) << "the new version was stopped";
  EXPECT_EQ(starts[1].version, "1.0");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2.0 did not say it is up (it closed, or 1 s passed); going back"),
            lines.end());
  std::string stamp = stampIn(lines);
  EXPECT_EQ(plistVersion(paths.failed("2.0", stamp)), "2.0");
  EXPECT_EQ(plistVersion(live), "1.0");
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
}

// After the app quit, the new version is judged in health-check mode and nothing is put in front
// of the user: not the new version, and not the old one after a roll-back.
TEST_F(Steps, AQuietInstallJudgesTheNewVersionInHealthCheckModeAndStartsNothing) {
  struct Case {
    const char* name;
    ScriptMode mode;
    UpdateOutcome result;
    const char* live;
  };
  // Each case pairs a script mode with the outcome and the live version it must leave; only the
  // mode that signals and then stays up has to be stopped after its health check.
  const Case cases[] = {
      {"honours the mode", ScriptMode::healthChecks, UpdateOutcome::ok, "2.0"},
      {"does not know the mode: signals and stays", ScriptMode::signalsReady, UpdateOutcome::ok, "2.0"},
      {"ignores the mode and never signals", ScriptMode::runsForever, UpdateOutcome::rolledBack, "1.0"},
      {"crashes at start", ScriptMode::exitsAtOnce, UpdateOutcome::rolledBack, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: earlier starts killed, bundles and marker removed, log
    // cleared.
    testing::killStarted(marker);
    fs::remove_all(dir / "Apps");
    fs::remove(marker);
    lines.clear();
    makeLive();
    stage("2.0", c.mode);
    UpdateInstaller installer = makeInstaller();
    ApplyRequest r = request("2.0");
    r.quiet = true;
    r.readyTimeout = 1.9;
    // Half a second for the health-check start to end by itself after its ready signal before it
    // is stopped.
    r.healthCheckExitTimeout = 0.5;
    EXPECT_EQ(installer.apply(r), c.result);

    auto starts = testing::waitForStarts(marker, 1);
    // One start, even after a roll-back: a quiet run never starts the old version.
    ASSERT_EQ(starts.size(), 1u) << "only the health check ran";
    EXPECT_EQ(starts[0].version, "2.0");
    EXPECT_TRUE(starts[0].healthCheck);
    EXPECT_EQ(fs::path(starts[0].ready).parent_path(), work());
    EXPECT_EQ(starts[0].args, "--from-update two words");
    EXPECT_TRUE(runner->waitExit(starts[0].pid, 30)) << "nothing of it stays up";
    EXPECT_EQ(plistVersion(live), c.live);
    UpdateState state = UpdateState::load(paths.stateFile());
    EXPECT_EQ(state.lastResult, c.result);
    EXPECT_EQ(state.lastVersion, "2.0");
    EXPECT_TRUE(readyFiles().empty());
    if (c.result == UpdateOutcome::ok) {
      EXPECT_TRUE(state.skipVersions.empty());
      EXPECT_FALSE(fs::exists(paths.pendingFile()));
    } else {
      EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
      EXPECT_EQ(lines.back(), "the app was quit: nothing is started");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "2.0 did not say it is up (it closed, or 1 s passed); going back"),
                lines.end());
    }
    // The stop line must appear exactly for the mode that ignores health-check mode but signals,
    // since the other modes end or are stopped as failures.
    bool stopped = std::find(lines.begin(), lines.end(), "2.0 went on after its health check; stopping it") != lines.end();
    EXPECT_EQ(stopped, c.mode == ScriptMode::signalsReady);
    // Nothing starts later either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testing::scriptStarts(marker).size(), 1u);
  }
}

// A quiet install was killed after its health-check start had said it is up; that start, which
// does not know the mode, stays up. The next run, quiet or not, judges it and then stops it as
// the killed run would have, but never a start the user sees nor a process that got its id later.
// A run killed once it had decided to go back leaves the start to be stopped before the roll-back;
// a run for a later version stops it once it has settled the earlier install.
TEST_F(Steps, AHealthCheckStartAKilledRunLeftIsStoppedAfterItsJudgement) {
  struct Case {
    const char* name;
    bool recordedHealthCheck;
    // Any non-zero offset makes the recorded start time disagree with the process's real one, so
    // the id is taken to name another process.
    uint64_t startTimeOffset;  // added to the recorded start time: the id now names another process
    bool quietRun;
    JournalPhase phase;
    const char* asked;  // the version the next run installs
    UpdateOutcome result;
    const char* live;
    bool stopped;
  };
  // The rollback-phase case must stop the start before going back, and the 3.0 case must stop it
  // after settling 2.0 and before installing 3.0.
  const Case cases[] = {
      {"a health-check start, taken up by a quiet run", true, 0, true, JournalPhase::install, "2.0", UpdateOutcome::ok, "2.0", true},
      {"a health-check start, taken up by a run the user asked for", true, 0, false, JournalPhase::install, "2.0", UpdateOutcome::ok, "2.0", true},
      {"a start the user sees", false, 0, true, JournalPhase::install, "2.0", UpdateOutcome::ok, "2.0", false},
      {"its id names another process now", true, 1, true, JournalPhase::install, "2.0", UpdateOutcome::ok, "2.0", false},
      {"going back was decided", true, 0, true, JournalPhase::rollback, "2.0", UpdateOutcome::rolledBack, "1.0", true},
      {"settled before the install of 3.0", true, 0, false, JournalPhase::install, "3.0", UpdateOutcome::ok, "3.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::killStarted(marker);
    fs::remove_all(dir / "Apps");
    fs::remove(marker);
    lines.clear();
    // The state a killed run leaves mid-judgement: 2.0 already live, 1.0 in the journal's prev-
    // folder.
    testing::makeScriptBundle(apps(), ScriptMode::signalsReady, "2.0", marker);
    const fs::path previous = paths.previous("20260101-000000");
    testing::makeScriptBundle(previous.parent_path(), ScriptMode::signalsReady, "1.0", marker);
    InstallJournal journal = journalFor(c.phase, *JournalBundle::at(previous), *JournalBundle::at(live));
    // The killed run's start, made by its own runner.
    WorkspaceRunner killedRun;
    const fs::path readyFile = paths.readyFile("token");
    const pid_t pid = c.recordedHealthCheck ? killedRun.startForHealthCheck(live, {}, readyFile)
                                            : killedRun.start(live, {}, readyFile);
    // The recorded start time plus the case's offset decides whether the installer may treat this
    // PID as the killed run's start.
    journal.started = JournalStart{"token", pid, *platform::processStartTime(pid) + c.startTimeOffset,
                                   c.recordedHealthCheck};
    journal.save(paths.journalFile());
    // Up to 200 tries of 50 ms, about ten seconds, for the start to signal before the next run
    // judges it.
    for (int i = 0; i < 200 && !fs::exists(readyFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(readyFile));

    // Only the 3.0 case needs a staged release; the 2.0 cases resume the recorded install.
    if (std::string(c.asked) != "2.0") stage(c.asked);
    UpdateInstaller installer = makeInstaller();
    ApplyRequest r = request(c.asked);
    r.quiet = c.quietRun;
    r.healthCheckExitTimeout = 0.5;
    EXPECT_EQ(installer.apply(r), c.result) << joined(lines);
    EXPECT_EQ(UpdateState::load(paths.stateFile()).lastResult, c.result);
    EXPECT_EQ(plistVersion(live), c.live);
    // A stopped start must be gone within 30 s; one that must stay gets 0.5 s and must still be
    // running.
    EXPECT_EQ(killedRun.waitExit(pid, c.stopped ? 30 : 0.5), c.stopped);
    const bool logged = std::find(lines.begin(), lines.end(), "2.0 went on after its health check; stopping it") != lines.end();
    EXPECT_EQ(logged, c.stopped) << joined(lines);
    // The killed run's start, plus the 3.0 install's own start when 3.0 is asked for.
    const size_t starts = std::string(c.asked) == "2.0" ? 1 : 2;
    EXPECT_EQ(testing::scriptStarts(marker).size(), starts) << "nothing else was started";
  }
}

TEST_F(Steps, AQuietInstallWhoseReleaseDoesNotCheckStartsNothing) {
  makeLive();
  stage("2.0");
  // The staged bytes no longer match the signed manifest, so the check refuses the release before
  // anything moves.
  testing::writeFile(paths.staged("2.0") / "Contents" / "Resources" / "data.bin", "changed");
  UpdateInstaller installer = makeInstaller();
  ApplyRequest r = request("2.0");
  r.quiet = true;
  EXPECT_EQ(installer.apply(r), UpdateOutcome::failed);
  EXPECT_EQ(lines.back(), "the app was quit: nothing is started");
  // Not even the old version is started, unlike a failed check in a run the user asked for.
  EXPECT_TRUE(testing::scriptStarts(marker).empty());
  EXPECT_EQ(plistVersion(live), "1.0");
}

TEST_F(Steps, AnAppThatDoesNotCloseChangesNothing) {
  makeLive();
  stage("2.0");
  // A process that outlives the exit time-out stands in for an app that does not quit.
  platform::SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  platform::ChildProcess app(platform::spawnProcess(options));
  std::string before = testing::treeSnapshot(live) + testing::treeSnapshot(paths.staged("2.0"));

  UpdateInstaller installer = makeInstaller();
  ApplyRequest r = request("2.0");
  r.waitPid = app.pid();
  r.exitTimeout = 0.5;
  auto start = Clock::now();
  EXPECT_EQ(installer.apply(r), UpdateOutcome::failed);
  // The run must have waited at least the exit time-out before it gave up.
  EXPECT_GE(secondsSince(start), 0.5);
  ::kill(app.pid(), SIGKILL);

  // The failure names the PID that stayed, and the same text is both logged and saved as
  // lastDetail.
  std::string detail = "the program (PID " + std::to_string(app.pid()) + ") did not close";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "apply 2.0 to " + live.string() + "; waiting for PID " + std::to_string(app.pid()),
                       "failed: " + detail}));
  EXPECT_EQ(testing::treeSnapshot(live) + testing::treeSnapshot(paths.staged("2.0")), before);
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::failed);
  EXPECT_EQ(state.lastDetail, detail);
  EXPECT_TRUE(testing::scriptStarts(marker).empty()) << "nothing is started";
}

TEST_F(Steps, ASecondRunWhileTheWorkFolderIsHeldChangesNothing) {
  makeLive();
  stage("2.0");
  // A state saved beforehand, so the snapshot shows that the refused run does not even record its
  // failure.
  UpdateState earlier;
  earlier.record(UpdateOutcome::ok, "1.0", "");
  earlier.save(paths.stateFile());
  const std::string before = testing::treeSnapshot(dir.path());
  // The lock is held by the test itself for the whole run.
  auto held = WorkFolderLock::tryTake(paths);
  ASSERT_TRUE(held);

  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::failed);
  EXPECT_EQ(lines, (std::vector<std::string>{"apply 2.0 to " + live.string() + "; waiting for PID 0",
                                             "failed: another update of this app is running"}));
  EXPECT_EQ(testing::treeSnapshot(dir.path()), before) << "the other run's bundles and state are left alone";
  EXPECT_TRUE(testing::scriptStarts(marker).empty());
}

TEST_F(Steps, AnExchangedRollBackWhoseFailedPlaceIsTakenStillPutsTheOldBundleBack) {
  makeLive();
  stage("2.0", ScriptMode::exitsAtOnce);
  // Taking the failed- place just as going back is decided; with the exchange available the old
  // bundle still comes back and the new one waits in the prev- folder.
  onLog = [&](const std::string& line) {
    if (line.find("did not say it is up") != std::string::npos)
      testing::writeFile(paths.failed("2.0", stampIn(lines)), "in the way");
  };
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::rolledBack);
  const fs::path previous = paths.previous(stampIn(lines));
  EXPECT_EQ(plistVersion(live), "1.0");
  EXPECT_EQ(plistVersion(previous), "2.0") << "the new bundle waits in the prev- folder";
  // The journal is removed once the roll-back is done, so the next run has nothing to resume.
  EXPECT_FALSE(fs::exists(paths.journalFile()));
  auto starts = testing::waitForStarts(marker, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].version, "1.0");
}

TEST_F(Steps, AReleaseThatDoesNotCheckIsNotInstalled) {
  // Each case spoils one thing the release check looks at and names the error code that must lead
  // lastDetail after the common prefix.
  struct Case {
    const char* name;
    std::string requestVersion;
    std::function<void()> spoil;
    std::shared_ptr<const UpdateCodeCheck> check;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pending.json missing", "2.0", [&] { fs::remove(paths.pendingFile()); }, std::make_shared<testing::PassingCodeCheck>(), ""},
      {"version differs", "2.0.2", [&] { fs::rename(paths.staged("2.0").parent_path(), paths.staged("2.0.2").parent_path()); },
       std::make_shared<testing::PassingCodeCheck>(), "manifest_version: 2.0 is not 2.0.2"},
      {"staged file changed", "2.0", [&] { testing::writeFile(paths.staged("2.0") / "Contents/Resources/data.bin", std::string(3000, 'e')); },
       std::make_shared<testing::PassingCodeCheck>(), "hash_mismatch: Contents/Resources/data.bin"},
      {"code check fails", "2.0", [] {}, std::make_shared<testing::RefusingCodeCheck>("bad"), "code_signature: bad"},
      {"signed by an unknown key", "2.0", [&] {
         UpdateManifest manifest = UpdateManifest::fromFolder(paths.staged("2.0"), product, "2.0", exe);
         auto stranger = UpdateSigner::generate();
         testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *stranger));
       },
       std::make_shared<testing::PassingCodeCheck>(), "signature_invalid: "},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh live and staged bundle, so one case's spoiling never reaches
    // the next.
    fs::remove_all(dir / "Apps");
    fs::remove(marker);
    lines.clear();
    makeLive();
    stage("2.0");
    c.spoil();
    // Taken after spoiling, so it proves apply itself moved and changed nothing.
    std::string before = testing::treeSnapshot(dir / "Apps" / "Quorvelle.app") + testing::treeSnapshot(paths.staged(c.requestVersion));

    UpdateInstaller installer = makeInstaller(c.check);
    EXPECT_EQ(installer.apply(request(c.requestVersion)), UpdateOutcome::failed) << c.name;
    UpdateState state = UpdateState::load(paths.stateFile());
    const std::string prefix = "the downloaded release does not check: ";
    EXPECT_EQ(state.lastDetail.rfind(prefix, 0), 0u) << c.name << ": " << state.lastDetail;
    if (!c.error.empty()) {
      // Only the start of the detail after the prefix is compared, so a longer message still
      // passes.
      EXPECT_EQ(state.lastDetail.substr(prefix.size(), c.error.size()), c.error) << c.name;
    }
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[1], "failed: " + state.lastDetail) << c.name;
    // A run the user asked for starts the old version again after a refused release.
    EXPECT_EQ(lines[2].rfind("started the old version again (PID ", 0), 0u) << c.name;
    auto starts = testing::waitForStarts(marker, 1);
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0].version, "1.0") << c.name;
    EXPECT_EQ(testing::treeSnapshot(dir / "Apps" / "Quorvelle.app") + testing::treeSnapshot(paths.staged(c.requestVersion)), before) << c.name;
    testing::killStarted(marker);
  }
}

TEST_F(Steps, AVersionThatLeavesTheWorkFolderMovesAndDeletesNothing) {
  makeLive();
  stage("2.0");
  // A version text that reaches outside the work folder when joined into the staged path.
  const std::string hostile = "1.0/../../x";
  // A bundle where that version's staged path points, and a signed pending.json naming the text
  // exactly; the manifest check refuses it when the envelope is opened.
  fs::path target = paths.staged(hostile);
  testing::makeScriptBundle(target.parent_path(), ScriptMode::signalsReady, "6.6", marker);
  // The manifest is built from the bundle at the hostile path under version 2.0, and only then
  // given the hostile version, so its files match that bundle.
  UpdateManifest manifest = UpdateManifest::fromFolder(target, product, "2.0", exe);
  manifest.version = hostile;
  std::string bytes = manifest.toBytes();
  // Signed with the test key, so the envelope's signature is valid and only the manifest check can
  // refuse it.
  std::string signature = testSigner()->sign(UpdateEnvelope::signedPayload(bytes));
  std::string hostileEnvelope =
      UpdateEnvelope(testSigner()->keyId(), base::base64Encode(signature), base::base64Encode(bytes)).toJSON();
  testing::writeFile(dir / "outside/keep.txt", "keep");

  // First with the normal 2.0 pending.json, whose version differs from the request, then with one
  // signed for the hostile text.
  for (bool hostilePending : {false, true}) {
    if (hostilePending) testing::writeFile(paths.pendingFile(), hostileEnvelope);
    const std::string pendingBefore = testing::readFile(paths.pendingFile());
    std::string before = testing::treeSnapshot(dir.path());
    lines.clear();
    UpdateInstaller installer = makeInstaller();
    EXPECT_EQ(installer.apply(request(hostile)), UpdateOutcome::failed);
    UpdateState state = UpdateState::load(paths.stateFile());
    EXPECT_EQ(state.lastDetail.rfind("the downloaded release does not check: manifest_version: ", 0), 0u)
        << state.lastDetail;
    // No line may say a bundle was moved.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("moved ", 0), std::string::npos) << line;
    testing::killStarted(marker);
    // Everything but the state, the log-free marker of starts and pending.json is as it was.
    fs::remove(paths.stateFile());
    std::string after = testing::treeSnapshot(dir.path());
    auto strip = [&](std::string snapshot) {
      std::string out;
      size_t at = 0;
      while (at < snapshot.size()) {
        size_t end = snapshot.find('\n', at);
        std::string line = snapshot.substr(at, end - at + 1);
        // Drops the marker's line and any line naming state.json from a snapshot.
        if (line.rfind("marker.txt", 0) != 0 && line.find("state.json") == std::string::npos) out += line;
        at = end + 1;
      }
      return out;
    };
    EXPECT_EQ(strip(after), strip(before));
    // pending.json is not removed or rewritten by a refused run.
    EXPECT_EQ(testing::readFile(paths.pendingFile()), pendingBefore);
  }
}

TEST_F(Steps, ALiveBundleThatCannotBeMovedFails) {
  // The first move of the live bundle fails, so nothing reaches a prev- folder.
  stage("2.0");  // no live bundle at all: the first move cannot succeed
  UpdateInstaller installer = makeInstaller();
  ApplyRequest r = request("2.0");
  r.moveTimeout = 0.5;
  EXPECT_EQ(installer.apply(r), UpdateOutcome::failed);
  // The request, the failed move, the failure in the user's words and the note that nothing is
  // started.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("could not move " + live.string() + ": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "failed: the app bundle could not be moved (no permission, or in use)");
  EXPECT_EQ(lines[3], "no program to start again");
  EXPECT_EQ(UpdateState::load(paths.stateFile()).lastDetail, "the app bundle could not be moved (no permission, or in use)");
  EXPECT_TRUE(fs::exists(paths.staged("2.0")));
  // No prev- folder is left behind by the failed move.
  for (const auto& entry : fs::directory_iterator(work()))
    EXPECT_NE(entry.path().filename().string().rfind("prev-", 0), 0u) << entry.path();
}

TEST_F(Steps, ANewBundleThatCannotTakeItsPlacePutsTheOldOneBack) {
  makeLive();
  stage("2.0");
  // Something appears at the live path as soon as the old bundle has gone, and disappears again
  // once the new bundle has given up, so the old one can come back.
  onLog = [&](const std::string& line) {
    if (line.rfind("moved " + live.string() + " to ", 0) == 0) testing::writeFile(live, "in the way");
    if (line.rfind("could not move " + paths.staged("2.0").string(), 0) == 0) fs::remove(live);
  };
  UpdateInstaller installer = makeInstaller();
  // Without the exchange the bundles move one after the other, which is what leaves the live path
  // empty for the hook to fill.
  withoutExchange(installer);
  ApplyRequest r = request("2.0");
  r.moveTimeout = 0.5;
  EXPECT_EQ(installer.apply(r), UpdateOutcome::failed);

  fs::path previous = paths.previous(stampIn(lines));
  auto starts = testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  // The request, old out, failed move in, old back, the failure and the restart of the old
  // version.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2].rfind("could not move " + paths.staged("2.0").string() + ": ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "moved " + previous.string() + " to " + live.string());
  EXPECT_EQ(lines[4], "failed: the new bundle could not take its place");
  EXPECT_EQ(lines[5], "started the old version again (PID " + std::to_string(starts[0].pid) + ")");
  EXPECT_EQ(starts[0].version, "1.0");
  EXPECT_EQ(plistVersion(live), "1.0");
  // The prev- folder emptied by the return of the old bundle is removed as well.
  EXPECT_FALSE(fs::exists(previous.parent_path())) << "the emptied prev- folder is removed";
  EXPECT_TRUE(fs::exists(paths.staged("2.0")));
  EXPECT_EQ(UpdateState::load(paths.stateFile()).lastDetail, "the new bundle could not take its place");
}

TEST_F(Steps, ARollBackThatCannotMoveLeavesTheOldBundleInPrev) {
  makeLive();
  stage("2.0", ScriptMode::exitsAtOnce);
  // The failed- folder's place is taken once the new version has been judged, so the roll-back
  // cannot move the new bundle out of the way.
  onLog = [&](const std::string& line) {
    if (line.find("did not say it is up") != std::string::npos)
      testing::writeFile(paths.failed("2.0", stampIn(lines)), "in the way");
  };
  UpdateInstaller installer = makeInstaller();
  withoutExchange(installer);
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::failed);
  fs::path previous = paths.previous(stampIn(lines));
  // The last line tells where the old bundle stayed, and lastDetail names the same path for the
  // user.
  EXPECT_EQ(lines.back(), "could not put the old bundle back: it is " + previous.string());
  EXPECT_EQ(UpdateState::load(paths.stateFile()).lastDetail,
            "the new version did not start and the old one could not come back; it is in " + previous.string());
  EXPECT_EQ(plistVersion(previous), "1.0");
  // A shorter wait of 0.5 s for a second start; only the new version's start may be found.
  EXPECT_EQ(testing::waitForStarts(marker, 2, 0.5).size(), 1u) << "only the new version ever started";
}

TEST_F(Steps, ALauncherErrorIsLoggedAndRolledBack) {
  makeLive();
  stage("2.0");
  fs::remove(paths.staged("2.0") / "Contents/MacOS/Quorvelle");
  // The manifest names another program, but Info.plist still names Quorvelle, which is gone.
  testing::writeFile(paths.staged("2.0") / "Contents/MacOS/Other", "x");
  UpdateManifest manifest = UpdateManifest::fromFolder(paths.staged("2.0"), product, "2.0", "Contents/MacOS/Other");
  testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *testSigner()));
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::rolledBack);
  ASSERT_GE(lines.size(), 5u);
  // The launcher's own error is logged before the usual line about the ready signal, and the run
  // goes back as with any failed start.
  EXPECT_EQ(lines[3].rfind("the new version did not start: cannot start " + (live / "Contents/MacOS/Quorvelle").string(), 0), 0u)
      << lines[3];
  EXPECT_EQ(lines[4], "2.0 did not say it is up (it closed, or 10 s passed); going back");
}

}  // namespace
}  // namespace quorvelle

namespace quorvelle {
namespace {

// --- two runs in one second, leftovers, bundles that are not ours ------------------------------

TEST_F(Steps, TwoInstallsInOneSecondGetTheirOwnPreviousFolders) {
  makeLive();
  stage("2.0");
  fs::create_directories(work());
  // An earlier install took the prev- folders of this second and the next few.
  const auto now = std::chrono::system_clock::now();
  // Stamps for one second before now up to ten seconds after, so whatever second the run stamps
  // with, its prev- place is taken and a "-2" count is needed.
  for (int s = -1; s <= 10; ++s) {
    testing::writeFile(paths.previous(UpdateInstaller::stamp(now + std::chrono::seconds(s))) / "Contents/x", "older");
  }
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::ok) << joined(lines);
  EXPECT_EQ(plistVersion(live), "2.0");
  const UpdateState state = UpdateState::load(paths.stateFile());
  ASSERT_EQ(state.madePrevious.size(), 1u);
  const std::string made = fs::path(state.madePrevious[0]).filename().string();
  // The count shows freeStamp moved past the taken folder rather than sharing it.
  EXPECT_EQ(made.substr(made.size() - 2), "-2") << made;
  EXPECT_EQ(plistVersion(fs::path(state.madePrevious[0]) / "Quorvelle.app"), "1.0");
}

TEST_F(Steps, FreeStampAddsACountWhileAPreviousOrFailedFolderHasTheStamp) {
  // freeStamp counts "-2", "-3", ... until neither the prev- folder nor the failed- folder of that
  // version carries the stamp.
  const std::string base = "20261217-101010";
  EXPECT_EQ(UpdateInstaller::freeStamp(paths, "2.0", base), base);
  fs::create_directories(paths.previous(base).parent_path());
  // Trace: a prev- folder with base gives "-2"; a failed-2.0 folder with "-2" gives "-3"; for 3.0
  // that failed- folder does not count, but the prev- folder still does, so "-2".
  EXPECT_EQ(UpdateInstaller::freeStamp(paths, "2.0", base), base + "-2");
  fs::create_directories(paths.failed("2.0", base + "-2").parent_path());
  EXPECT_EQ(UpdateInstaller::freeStamp(paths, "2.0", base), base + "-3");
  EXPECT_EQ(UpdateInstaller::freeStamp(paths, "3.0", base), base + "-2") << "another version's failed- folder is not in the way";
}

TEST_F(Steps, AMoveThatNoRetryMendsHasItsOwnWords) {
  const struct {
    int err;
    const char* words;
  } cases[] = {
      {EEXIST, "the app bundle could not be moved (its place in the work folder is taken)"},
      {ENOTEMPTY, "the app bundle could not be moved (its place in the work folder is taken)"},
      {EXDEV, "the app bundle could not be moved (the work folder is on another file system than the app)"},
      {EACCES, "the app bundle could not be moved (no permission, or in use)"},
      {EBUSY, "the app bundle could not be moved (no permission, or in use)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleMoveProblem(c.err), c.words) << c.err;
}

TEST_F(Steps, ASuccessRemovesLeftoverStagedAndFailedBundlesButNoLinkedFolder) {
  makeLive();
  stage("2.0");
  // A leftover staged 1.5 and a failed 1.7 must both go; the symlink named like a failed- folder
  // must stay with its target untouched.
  testing::makeScriptBundle(paths.staged("1.5").parent_path(), ScriptMode::signalsReady, "1.5", marker);
  testing::makeScriptBundle(paths.failed("1.7", "20260101-000000").parent_path(), ScriptMode::signalsReady, "1.7", marker);
  testing::writeFile(dir / "outside/keep.txt", "not the installer's");
  fs::create_directory_symlink(dir / "outside", work() / "failed-link");
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::ok);
  EXPECT_EQ(entriesStartingWith("update-"), std::vector<std::string>{});
  EXPECT_EQ(entriesStartingWith("failed-"), std::vector<std::string>{"failed-link"});
  EXPECT_EQ(testing::readFile(dir / "outside/keep.txt"), "not the installer's");
  // The prev- folder of this install is kept, as pruning keeps the newest.
  EXPECT_EQ(entriesStartingWith("prev-").size(), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "removed " + paths.staged("1.5").parent_path().string()), lines.end());
}

// Leftover removal runs only after a success; a roll-back leaves update-1.5 and its own failed-
// folder in place.
TEST_F(Steps, ARollBackKeepsOtherLeftoversForTheNextSuccess) {
  makeLive();
  stage("2.0", ScriptMode::exitsAtOnce);
  testing::makeScriptBundle(paths.staged("1.5").parent_path(), ScriptMode::signalsReady, "1.5", marker);
  UpdateInstaller installer = makeInstaller();
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::rolledBack);
  EXPECT_EQ(entriesStartingWith("update-"), std::vector<std::string>{"update-1.5"});
  EXPECT_EQ(entriesStartingWith("failed-").size(), 1u);
}

// The app's start hands an unjudged 2.0 to a helper while 3.0 is already staged: the judgement
// records 2.0 and leaves 3.0's download and pending.json for their own install.
TEST_F(Steps, AJudgementAtTheAppsStartKeepsALaterStagedRelease) {
  // 2.0 is live and unjudged, 1.0 waits in the journal's prev- folder, and 3.0 is staged as the
  // next release.
  testing::makeScriptBundle(apps(), ScriptMode::signalsReady, "2.0", marker);
  const fs::path previous = paths.previous("20260101-000000");
  testing::makeScriptBundle(previous.parent_path(), ScriptMode::signalsReady, "1.0", marker);
  journalFor(JournalPhase::install, *JournalBundle::at(previous), *JournalBundle::at(live));
  stage("3.0");

  UpdateInstaller installer = makeInstaller();
  auto judgement = recoverAtAppStart("2.0");
  ASSERT_TRUE(judgement);
  EXPECT_EQ(judgement->version, "2.0");
  // recoverAtAppStart only prepares the judgement; no result is recorded until the ready signal
  // comes.
  EXPECT_FALSE(UpdateState::load(paths.stateFile()).lastResult) << "running is not saying that it is up";
  // The ready signal written through the public signalling code into the ready file the judgement
  // named, as the running app would send it.
  ASSERT_TRUE(UpdateReady::signal({{UpdateReady::variable, judgement->readyFile.string()}}, false,
                                  testing::makeHelperOnlyBundle(dir / "self")));
  // The helper judges the signalled start instead of starting 2.0 again, and leaves 3.0's download
  // and pending.json for their own install.
  EXPECT_EQ(installer.apply(request("2.0")), UpdateOutcome::ok) << joined(lines);
  EXPECT_EQ(UpdateState::load(paths.stateFile()).lastVersion, "2.0");
  EXPECT_TRUE(fs::exists(paths.staged("3.0")));
  EXPECT_TRUE(fs::exists(paths.pendingFile()));
  EXPECT_TRUE(testing::scriptStarts(marker).empty()) << "the judged version was started again";
}

// The unjudged new version records its own start at its start; in health-check mode the record
// says so, so that the helper judging it stops it if it goes on, as after any health-check start.
TEST_F(Steps, AnUnjudgedVersionInHealthCheckModeRecordsItsStartAsOne) {
  for (bool healthCheck : {false, true}) {
    SCOPED_TRACE(healthCheck ? "in health-check mode" : "started by the user");
    fs::remove_all(dir / "Apps");
    testing::makeScriptBundle(apps(), ScriptMode::signalsReady, "2.0", marker);
    const fs::path previous = paths.previous("20260101-000000");
    testing::makeScriptBundle(previous.parent_path(), ScriptMode::signalsReady, "1.0", marker);
    journalFor(JournalPhase::install, *JournalBundle::at(previous), *JournalBundle::at(live));
    // The health-check variable is set only around recoverAtAppStart and unset right after, so the
    // next case and other tests run without it.
    if (healthCheck) platform::setEnvironment(UpdateReady::healthCheckVariable, "1");
    const auto judgement = recoverAtAppStart("2.0");
    platform::unsetEnvironment(UpdateReady::healthCheckVariable);
    ASSERT_TRUE(judgement);
    const auto journal = InstallJournal::load(paths.journalFile());
    ASSERT_TRUE(journal && journal->started);
    // The process doing the recovery records its own PID as the start.
    EXPECT_EQ(journal->started->pid, ::getpid());
    EXPECT_EQ(journal->started->healthCheck, healthCheck);
  }
}

// The user's own copy at the live path got the inode the journal gave the new bundle: it is not
// the new bundle, so neither recovery at the app's start nor the next helper moves it, and the
// user is not told that an update failed.
TEST_F(Steps, ABundleThatOnlySharesAnInodeIsNeverMoved) {
  for (bool atAppStart : {true, false}) {
    SCOPED_TRACE(atAppStart ? "at the app's start" : "in the next helper run");
    fs::remove_all(dir / "Apps");
    lines.clear();
    makeLive();  // the user's fresh copy
    const fs::path previous = paths.previous("20260101-000000");
    testing::makeScriptBundle(previous.parent_path(), ScriptMode::signalsReady, "1.0", marker);
    testing::writeFile(previous / "Contents/old.txt", "the old bundle");
    // The live bundle's identity, with only its mark changed, stands for a new bundle whose inode
    // the user's copy now reuses.
    JournalBundle reused = *JournalBundle::at(live);
    reused.mark = "1-1";  // what the new bundle looked like before its inode was freed
    journalFor(JournalPhase::rollback, *JournalBundle::at(previous), reused);
    const std::string before = testing::treeSnapshot(live);

    UpdateInstaller installer = makeInstaller();
    if (atAppStart) {
      // No judgement is handed on and no result is saved, so the user is never told of a failure.
      EXPECT_FALSE(recoverAtAppStart("1.0"));
      EXPECT_EQ(UpdateState::load(paths.stateFile()).lastResult, std::nullopt);
    } else {
      // The outcome is not checked here; only what stays untouched and the log line matter.
      installer.apply(request("2.0"));
    }
    EXPECT_EQ(testing::treeSnapshot(live), before);
    EXPECT_EQ(entriesStartingWith("failed-"), std::vector<std::string>{});
    EXPECT_EQ(testing::readFile(previous / "Contents/old.txt"), "the old bundle");
    // The journal is removed in both paths, so the mismatch is logged once and not again at the
    // next start.
    EXPECT_FALSE(fs::exists(paths.journalFile()));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "the interrupted install of 2.0 does not match what is at " + live.string() + "; left as it is"),
              lines.end())
        << joined(lines);
    testing::killStarted(marker);
  }
}

// The user put 1.0 back by hand after an install was interrupted: the journal no longer matches
// anything live, which is logged, and no failure of 2.0 is recorded to be shown.
TEST_F(Steps, AJournalThatNoLongerMatchesIsLoggedButNotShownAsAFailure) {
  makeLive();
  stage("2.0");
  testing::makeScriptBundle(paths.previous("20260101-000000").parent_path(), ScriptMode::signalsReady, "1.0", marker);
  // The journal's new bundle is the staged 2.0, which is not what is live, so nothing matches.
  journalFor(JournalPhase::install, *JournalBundle::at(paths.previous("20260101-000000")), *JournalBundle::at(paths.staged("2.0")));
  UpdateState state;
  state.record(UpdateOutcome::ok, "1.0", "");
  // lastShown true shows that recovery keeps the earlier result as already shown instead of
  // replacing it with a failure.
  state.lastShown = true;
  state.save(paths.stateFile());

  recoverAtAppStart("1.0");
  const UpdateState after = UpdateState::load(paths.stateFile());
  EXPECT_EQ(after.lastResult, UpdateOutcome::ok);
  EXPECT_EQ(after.lastVersion, "1.0");
  EXPECT_TRUE(after.lastShown);
  EXPECT_FALSE(fs::exists(paths.journalFile()));
  // The mismatch line is the only line logged: nothing is moved, judged or started.
  EXPECT_EQ(lines, std::vector<std::string>{"the interrupted install of 2.0 does not match what is at " + live.string() +
                                            "; left as it is"});
}

}  // namespace
}  // namespace quorvelle
