/*
 * Tests UpdateInstallLater against a real temporary folder. Each test stages a release on disk as
 * an earlier run would, may keep an answer in state.json, then builds the object through found(),
 * which runs find() once and collects its log lines. Between them the tests cover taking up a
 * staged release, comparing an offered manifest with it through unlike and stagedIs, removing one
 * that cannot be installed, leaving alone what a journal or a held lock owns, and what drop, skip
 * and wantedOnQuit do. The disk must be written before found(), because find reads the answer and
 * the staged release only at that point.
 */
#include "service/install_later.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvelle/location/update_state.h"
#include "location/work_folder.h"
#include "location/work_folder_lock.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Passed as the product of every manifest made here. unlike compares product first, so all staged
// and offered manifests share it and differ only where a test changes them.
const char* const product = "kivran-mac";

// A live bundle, and 2.0 of it staged by an earlier run: update-2.0 and a signed pending.json.
class UpdateInstallLaterTest : public ::testing::Test {
 protected:
  // The keys come from the same test signer that signs each pending.json, so find accepts the
  // envelopes this fixture writes. The live bundle reports version 1.0.
  void SetUp() override {
    signer = testing::testSigner();
    keys = signer->asKeys();
    app = testing::makeScriptBundle(tmp / "Apps", testing::ScriptMode::exitsAtOnce, "1.0", tmp / "marker");
  }

  // `listed`: staged as a release in the listed form is, its files in pending-files.json.
  UpdateManifest stage(const std::string& version = "2.0", bool listed = false) {
    // The manifest lists the files of the live bundle, and the same bundle is then copied as the
    // staged one, so the staged copy matches its manifest.
    UpdateManifest manifest = UpdateManifest::fromFolder(app, product, version, "Contents/MacOS/Quorvelle");
    makeWorkFolder(paths);
    // The parent of the staged bundle is made first: a recursive fs::copy creates the target
    // folder but not the folders above it.
    fs::create_directories(paths.staged(version).parent_path());
    fs::copy(app, paths.staged(version), fs::copy_options::recursive);
    // In the plain form the signed envelope carries the whole file list, and no pending-files.json
    // is written.
    if (!listed) {
      testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *signer));
      return manifest;
    }
    // withFileList splits the manifest into the signed form and a separate list. Both go to disk,
    // as a listed release is staged.
    auto [listedForm, list] = manifest.withFileList();
    testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(listedForm, *signer));
    testing::writeFile(paths.pendingFileList(), list);
    // As a check offers it: the signed manifest with its list attached.
    listedForm.attachFileList(list);
    return listedForm;
  }

  // Writes the answer straight into state.json instead of going through save, so find reads it as
  // an answer kept by an earlier run.
  void keepChoice(std::optional<UpdateInstallChoice> choice) {
    UpdateState state = UpdateState::load(paths.stateFile());
    state.installChoice = choice;
    state.save(paths.stateFile());
  }

  // The default running version, 1.0, makes the staged 2.0 newer, so find takes it up unless a
  // test spoils it.
  std::unique_ptr<UpdateInstallLater> found(UpdateVersion current = UpdateVersion(1, 0)) {
    auto later = std::make_unique<UpdateInstallLater>(paths, *keys, current,
                                                      [this](const std::string& line) { logs.push_back(line); });
    later->find();
    return later;
  }

  // Looks only at 2.0. Either pending.json or the update- folder of 2.0 left behind counts as
  // still staged.
  bool stagedOnDisk() const {
    return fs::exists(paths.pendingFile()) || fs::exists(paths.staged("2.0").parent_path());
  }

  TempDir tmp;
  std::shared_ptr<UpdateSigner> signer;
  std::shared_ptr<UpdateKeys> keys;
  fs::path app;
  // Members are initialised in declaration order and tmp is declared first, so this path is built
  // from a folder that already exists.
  UpdatePaths paths{tmp / "Apps/Quorvelle.app"};
  std::vector<std::string> logs;
};

TEST_F(UpdateInstallLaterTest, AStagedReleaseIsTakenUpWithTheAnswerKeptForIt) {
  UpdateManifest manifest = stage();
  keepChoice(UpdateInstallChoice{"2.0", UpdateInstallTime::nextStart});
  auto later = found();
  EXPECT_EQ(later->stagedVersion(), "2.0");
  EXPECT_TRUE(later->stagedIs(manifest));
  EXPECT_TRUE(later->dueAtStart());
  EXPECT_EQ(later->choiceFor("2.0"), UpdateInstallTime::nextStart);
  EXPECT_FALSE(later->choiceFor("2.1"));
  UpdateManifest otherFiles = manifest;
  // Dropping one file makes unlike answer "has other files", so stagedIs turns false.
  otherFiles.files.pop_back();
  EXPECT_FALSE(later->stagedIs(otherFiles));
  // With nothing removed or failed, find writes no log line.
  EXPECT_TRUE(logs.empty());
}

// A release in the listed form is staged with its file list beside it: the one read at the next
// start is the release a check offers, and the answer for it holds.
TEST_F(UpdateInstallLaterTest, AStagedReleaseInTheListedFormIsTakenUpWithItsFiles) {
  UpdateManifest offered = stage("2.0", /*listed=*/true);
  // A non-empty list makes the comparison that follows cover real files and not two empty lists.
  ASSERT_FALSE(offered.files.empty());
  keepChoice(UpdateInstallChoice{"2.0", UpdateInstallTime::nextStart});
  auto later = found();
  ASSERT_EQ(later->stagedVersion(), "2.0");
  EXPECT_EQ(later->unlike(offered), "");
  EXPECT_TRUE(later->dueAtStart());
  EXPECT_TRUE(logs.empty());
}

// A re-signing of the staged release with the same files is still the staged release only while
// every gate of the offer reads it alike. The staged pending.json is an older one, without
// "rolloutStart" or "channel": its rollout counts from its stamp and its channel is stable.
TEST_F(UpdateInstallLaterTest, AReSignedReleaseIsTheStagedOneOnlyWhileItsOfferIsDecidedAlike) {
  UpdateManifest staged = stage();
  // The pending.json is written again without rolloutStart, so rolloutBegins counts from issued:
  // 1,000,000 for the staged release.
  staged.issued = 1'000'000;
  staged.rolloutDays = 3;
  testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(staged, *signer));
  auto later = found();
  ASSERT_EQ(later->stagedVersion(), "2.0");
  struct Case {
    const char* name;
    std::function<void(UpdateManifest&)> reSign;
    const char* unlike;  // "": still the staged release
  };
  // Tracing one case: adding 5000 to issued alone moves the rollout begin from 1,000,000 to
  // 1,005,000, so it is another rollout. Setting rolloutStart to the old issued first keeps the
  // begin at 1,000,000, so it is the same release.
  const Case cases[] = {
      {"its stamp refreshed", [](UpdateManifest& m) { m.issued += 5000; }, "has another rollout"},
      {"its stamp refreshed, its rollout start kept", [](UpdateManifest& m) { m.rolloutStart = m.issued; m.issued += 5000; }, ""},
      {"its notes changed", [](UpdateManifest& m) { m.notes["en"] = "Faster."; }, ""},
      {"signed as stable by name", [](UpdateManifest& m) { m.channel = "stable"; }, ""},
      {"one file changed", [](UpdateManifest& m) { m.files.back().sha256[0] ^= 1; }, "has other files"},
      {"moved to another channel", [](UpdateManifest& m) { m.channel = "beta"; }, "is signed for another channel"},
      {"its rollout started over", [](UpdateManifest& m) { m.rolloutStart = m.issued + 86'400'000; }, "has another rollout"},
      {"its rollout made longer", [](UpdateManifest& m) { m.rolloutDays = 7; }, "has another rollout"},
      {"its rollout dropped", [](UpdateManifest& m) { m.rolloutDays = 0; }, "has another rollout"},
      {"a newer system needed", [](UpdateManifest& m) { m.minSystemVersion = "99"; }, "is offered on other conditions"},
      {"made mandatory", [](UpdateManifest& m) { m.mandatory = true; }, "is offered on other conditions"},
      {"a minimum version set", [](UpdateManifest& m) { m.minVersion = "1.5"; }, "is offered on other conditions"},
  };
  // Each case starts from a fresh copy of the staged manifest, so one case's change never carries
  // over into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest offered = staged;
    c.reSign(offered);
    EXPECT_EQ(later->unlike(offered), c.unlike);
    // stagedIs holds exactly when unlike returns the empty string.
    EXPECT_EQ(later->stagedIs(offered), std::string(c.unlike).empty());
  }
}

TEST_F(UpdateInstallLaterTest, AStagedReleaseThatCannotBeInstalledIsRemoved) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    UpdateVersion current;
    std::string line;
    // Only the two cases about a missing or wrong file list stage the release in the listed form.
    bool listed = false;  // staged in the listed form
  };
  const Case cases[] = {
      {"skipped", [&] {
         UpdateState state = UpdateState::load(paths.stateFile());
         state.skipVersions.push_back("2.0");
         state.save(paths.stateFile());
       }, UpdateVersion(1, 0), "update: removed the staged 2.0: it is skipped"},
      {"not newer than the running version", [] {}, UpdateVersion(2, 0), "update: removed the staged 2.0: this is 2.0"},
      {"its bundle is gone", [&] { fs::remove_all(paths.staged("2.0")); }, UpdateVersion(1, 0),
       "update: removed the staged 2.0: its bundle is missing"},
      {"a damaged envelope", [&] { testing::writeFile(paths.pendingFile(), "{"); }, UpdateVersion(1, 0), ""},
      {"a listed release without its file list", [&] { fs::remove(paths.pendingFileList()); }, UpdateVersion(1, 0), "",
       true},
      {"a listed release with another file list", [&] { testing::writeFile(paths.pendingFileList(), "[]"); },
       UpdateVersion(1, 0), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the whole work folder keeps a skip list or leftovers of the last case out of this
    // one.
    fs::remove_all(paths.workFolder());
    stage("2.0", c.listed);
    // An answer for 2.0 is kept each time so the test can see whether it is removed together with
    // its release.
    keepChoice(UpdateInstallChoice{"2.0", UpdateInstallTime::onQuit});
    c.spoil();
    logs.clear();
    auto later = found(c.current);
    EXPECT_FALSE(later->stagedVersion());
    EXPECT_FALSE(fs::exists(paths.pendingFile()));
    EXPECT_FALSE(fs::exists(paths.pendingFileList()));
    // When the manifest opens, find knows the version, so the update- folder and the answer go
    // with it. When it does not open, only pending.json and the file list are removed, and the log
    // names "release" instead of a version.
    if (!c.line.empty()) {
      EXPECT_FALSE(stagedOnDisk());
      EXPECT_EQ(logs, std::vector<std::string>{c.line});
      EXPECT_FALSE(UpdateState::load(paths.stateFile()).installChoice) << "the answer goes with its release";
    } else {
      ASSERT_EQ(logs.size(), 1u);
      // An rfind starting at position 0 is a starts-with check, because the rest of the line is
      // the described error.
      EXPECT_EQ(logs[0].rfind("update: removed the staged release: it does not open: ", 0), 0u) << logs[0];
    }
  }
}

// An unsettled install (its journal) or a helper holding the folder owns what is staged.
TEST_F(UpdateInstallLaterTest, WhatAnInstallOrAHelperHoldsIsLeftAlone) {
  stage();
  {
    std::optional<WorkFolderLock> helper = WorkFolderLock::tryTake(paths);
    ASSERT_TRUE(helper);
    // The running version 2.0 would make find remove the release if it judged it at all, so a
    // staged release that survives shows find gave up at the lock.
    EXPECT_FALSE(found(UpdateVersion(2, 0))->stagedVersion());
  }
  // The journal is written after the helper's lock is released, so find stops at the journal
  // alone.
  testing::writeFile(paths.journalFile(), "{}");
  EXPECT_FALSE(found(UpdateVersion(2, 0))->stagedVersion());
  EXPECT_TRUE(fs::exists(paths.pendingFile()));
  EXPECT_TRUE(fs::exists(paths.staged("2.0")));
  EXPECT_TRUE(logs.empty());
}

TEST_F(UpdateInstallLaterTest, DropRemovesTheReleaseAndItsAnswerButNotAnotherVersionsAnswer) {
  stage();
  keepChoice(UpdateInstallChoice{"2.0", UpdateInstallTime::onQuit});
  auto later = found();
  later->drop("it is no longer offered");
  EXPECT_FALSE(later->stagedVersion());
  EXPECT_FALSE(stagedOnDisk());
  EXPECT_EQ(logs, std::vector<std::string>{"update: removed the staged 2.0: it is no longer offered"});
  EXPECT_FALSE(UpdateState::load(paths.stateFile()).installChoice);

  // The release is staged again because drop removed the first one from disk. The answer is now
  // for 2.1, which drop must leave as it is.
  stage();
  keepChoice(UpdateInstallChoice{"2.1", UpdateInstallTime::onQuit});
  later = found();
  later->drop("it is skipped");
  EXPECT_EQ(UpdateState::load(paths.stateFile()).installChoice, (UpdateInstallChoice{"2.1", UpdateInstallTime::onQuit}));
}

TEST_F(UpdateInstallLaterTest, ASkipIsKeptOnceAndTakesTheStagedReleaseAndItsAnswerWithIt) {
  stage();
  keepChoice(UpdateInstallChoice{"2.0", UpdateInstallTime::onQuit});
  auto later = found();
  // Skipping another version leaves the staged 2.0 and its answer untouched.
  later->skip("1.5");
  EXPECT_EQ(later->stagedVersion(), "2.0");
  EXPECT_EQ(later->choiceFor("2.0"), UpdateInstallTime::onQuit);
  later->skip("2.0");
  // The second skip adds no second entry to skipVersions, as the expected list below shows. It
  // also logs nothing, because the first skip already dropped the staged release.
  later->skip("2.0");
  EXPECT_FALSE(later->stagedVersion());
  EXPECT_FALSE(later->choiceFor("2.0"));
  EXPECT_FALSE(stagedOnDisk());
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.skipVersions, (std::vector<std::string>{"1.5", "2.0"}));
  EXPECT_FALSE(state.installChoice);
  EXPECT_EQ(logs, std::vector<std::string>{"update: removed the staged 2.0: it is skipped"});
}

// Quitting installs only what the user chose to install then (or now), or, with no answer, what
// the app's setting installs unless it was dismissed in this run.
TEST_F(UpdateInstallLaterTest, WhetherQuittingInstalls) {
  struct Case {
    const char* name;
    std::optional<UpdateInstallChoice> choice;
    bool installOnQuit;
    std::optional<std::string> dismissed;
    bool wanted;
  };
  const Case cases[] = {
      {"on quit", UpdateInstallChoice{"2.0", UpdateInstallTime::onQuit}, false, {}, true},
      {"now", UpdateInstallChoice{"2.0", UpdateInstallTime::now}, false, {}, true},
      {"next start", UpdateInstallChoice{"2.0", UpdateInstallTime::nextStart}, true, {}, false},
      {"declined", UpdateInstallChoice{"2.0", UpdateInstallTime::declined}, true, {}, false},
      {"no answer, the setting", std::nullopt, true, {}, true},
      {"no answer, no setting", std::nullopt, false, {}, false},
      {"an answer for another version", UpdateInstallChoice{"1.9", UpdateInstallTime::onQuit}, false, {}, false},
      {"no answer, dismissed", std::nullopt, true, "2.0", false},
  };
  // The release is staged once. Each case keeps its own answer and then builds a new object,
  // because the answer is read only in find.
  stage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keepChoice(c.choice);
    auto later = found();
    EXPECT_EQ(later->wantedOnQuit(c.installOnQuit, c.dismissed), c.wanted);
    // Only an answer of nextStart given for exactly 2.0 makes the install due at this start.
    EXPECT_EQ(later->dueAtStart(), (c.choice == UpdateInstallChoice{"2.0", UpdateInstallTime::nextStart}));
  }
}

}  // namespace
}  // namespace quorvelle
