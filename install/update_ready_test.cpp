/*
 * Tests the app's readiness signal: which ready paths it refuses, what it writes, how it treats
 * links, FIFOs and folders already at the path, and the process-wide kept path it clears. The
 * fixture builds a work folder under a temporary directory with a signed pending.json beside it
 * and a bundle holding an executable helper, so the self-check passes and each test varies only
 * the ready path or the environment. Because the kept path is static and shared by every test, it
 * is reset before and after each one. The last pair of tests runs this test binary again as a
 * child to see the path taken out of the environment at start.
 */
#include "quorvelle/install/update_ready.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "install/ready_path.h"
#include "install/update_self_check.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_envelope.h"
#include "platform/unique_fd.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class UpdateReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work folder sits one level below .quorvelle-update, the only place RefusedPaths shows
    // the checks accept a ready file.
    work = dir / ".quorvelle-update" / "Quorvelle";
    fs::create_directories(work);
    // The kept path outlives each test, so a value set by an earlier test would otherwise leak
    // into this one.
    UpdateReady::setReadyPath(std::nullopt);
    // What passes the self-check: the release it came from, signed by the key the build trusts,
    // and a helper in the bundle.
    UpdateManifest manifest("kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
    manifest.files.push_back({"Contents/MacOS/Quorvelle", 1, std::string(64, 'a'), true});
    testing::writeFile(work / "pending.json", UpdateEnvelope::create(manifest, *testing::testSigner()));
    // Mode 0755 gives the helper the execute bits the helper check looks for; the self-check test
    // shows that 0644 fails it.
    testing::writeFile(bundle / UpdateSelfCheck::helperPath, "#!/bin/sh\n", fs::perms(0755));
  }
  void TearDown() override { UpdateReady::setReadyPath(std::nullopt); }

  // Adds an unrelated entry so that signal has to pick its own variable out of others.
  Environment with(const std::string& value) { return {{UpdateReady::variable, value}, {"OTHER", "x"}}; }

  TempDir dir;
  fs::path work;
  fs::path bundle = dir / "Quorvelle.app";
};

// An absent and an empty variable both return false before `clear` is acted on, so the kept path
// survives both calls.
TEST_F(UpdateReadyTest, NoVariableOrEmptyLeavesTheKeptPathAlone) {
  UpdateReady::setReadyPath("kept");
  EXPECT_FALSE(UpdateReady::signal(Environment{}, true));
  EXPECT_FALSE(UpdateReady::signal(with(""), true, bundle));
  EXPECT_EQ(UpdateReady::readyPath(), "kept");
}

// startedByUpdate reads the kept path, not the environment: nothing kept and an empty string both
// count as not started by update.
TEST_F(UpdateReadyTest, StartedByUpdateNeedsANonEmptyValue) {
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  UpdateReady::setReadyPath("");
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  UpdateReady::setReadyPath("/x/.quorvelle-update/Q/ready-1");
  EXPECT_TRUE(UpdateReady::startedByUpdate());
}

// The content is exactly the decimal pid with no newline, and with `clear` the kept path is gone
// after a successful write too, so startedByUpdate turns false.
TEST_F(UpdateReadyTest, WritesTheOwnPidWithoutLineBreak) {
  fs::path file = work / "ready-0b5f";
  UpdateReady::setReadyPath(file.string());
  EXPECT_TRUE(UpdateReady::signal(Environment{{UpdateReady::variable, file.string()}}, true, bundle));
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
  EXPECT_EQ(UpdateReady::readyPath(), std::nullopt);
  EXPECT_FALSE(UpdateReady::startedByUpdate());
}

// The stale content is longer than a pid; reading back only the pid shows that the file is
// replaced whole rather than overwritten in place, which would leave a tail.
TEST_F(UpdateReadyTest, OverwritesAnExistingFile) {
  fs::path file = work / "ready-old";
  testing::writeFile(file, "stale content that is longer");
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false, bundle));
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
}

// The "..", "." path goes up out of Quorvelle and back in, so it passes only because standardised
// resolves it to work/ready-t before the checks run.
TEST_F(UpdateReadyTest, DotSegmentsAreResolvedBeforeTheChecks) {
  std::string value = (dir / ".quorvelle-update" / "Quorvelle" / ".." / "Quorvelle" / "." / "ready-t").string();
  EXPECT_TRUE(UpdateReady::signal(with(value), false, bundle));
  EXPECT_TRUE(fs::exists(work / "ready-t"));
}

// With `clear`, the kept path is emptied before any check, so it reads as nothing even for a value
// that is then refused.
TEST_F(UpdateReadyTest, RefusedPaths) {
  struct Case {
    std::string value;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ready-abc", "relative"},
      {"Quorvelle/ready-abc", "relative with folder"},
      {(work / "signal-abc").string(), "name does not begin with ready-"},
      {(dir / ".quorvelle-update" / "ready-abc").string(), "directly in .quorvelle-update"},
      {(dir / "other" / "Quorvelle" / "ready-abc").string(), "not below .quorvelle-update"},
      {(dir / ".quorvelle-update" / "Missing" / "ready-abc").string(), "work folder missing"},
      {(work / ".." / "ready-abc").string(), "dot-dot leaves the work folder"},
  };
  for (const Case& c : cases) {
    UpdateReady::setReadyPath(c.value);
    EXPECT_FALSE(UpdateReady::signal(with(c.value), true, bundle)) << c.why;
    EXPECT_EQ(UpdateReady::readyPath(), std::nullopt) << c.why << ": cleared even when refused";
  }
  // The parent of the "Missing" case fails the existence check, and nothing on the refused path
  // creates it.
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "Missing")) << "no folder is created";
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "ready-abc"));
}

TEST_F(UpdateReadyTest, ClearFalseKeepsTheVariable) {
  fs::path file = work / "ready-keep";
  UpdateReady::setReadyPath(file.string());
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false, bundle));
  EXPECT_EQ(UpdateReady::readyPath(), file.string());
}

// Each thing planted at the ready path must end up replaced by a regular file holding the pid,
// while the target it pointed to stays untouched.
TEST_F(UpdateReadyTest, WhatIsAtTheReadyPathIsReplacedNeverWrittenThrough) {
  fs::path target = dir / "elsewhere" / "target";
  testing::writeFile(target, "keep");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(target, at); }},
      {"a link to nothing yet", [&](const fs::path& at) { fs::create_symlink(dir / "elsewhere" / "created", at); }},
      {"a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(dir / "elsewhere", at); }},
      {"a FIFO nobody reads", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  std::string before = testing::treeSnapshot(dir / "elsewhere");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = work / ("ready-" + std::to_string(n++));
    c.plant(file);
    // Signalling runs on another thread, so a write that opened the FIFO and blocked shows up as a
    // timeout instead of hanging the test.
    auto signalling = std::async(std::launch::async, [&] { return UpdateReady::signal(with(file.string()), false, bundle); });
    // Generous: this only tells a return from a wait that never ends.
    platform::UniqueFd reader;
    if (signalling.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "waits for a reader";
      // A reader releases the writer, so the test can end; it stays until the write is done.
      reader.reset(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(signalling.get());
    // The reader is closed only after get, so it stays open until the write has finished.
    reader.reset();
    // symlink_status looks at the entry itself, so a link left in place does not count as a
    // regular file even if its target is one.
    bool replaced = fs::is_regular_file(fs::symlink_status(file));
    EXPECT_TRUE(replaced) << "a file of its own at the ready path";
    if (replaced) {
      EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
    }
    EXPECT_EQ(testing::treeSnapshot(dir / "elsewhere"), before) << "nothing written through the link";
  }
}

// A directory with contents at the ready path cannot be replaced by a file; signal turns the
// thrown error into false.
TEST_F(UpdateReadyTest, AFolderInTheWayIsAFailure) {
  fs::path file = work / "ready-dir";
  fs::create_directories(file / "inside");
  EXPECT_FALSE(UpdateReady::signal(with(file.string()), false, bundle));
}

// Names the file the child writes its report to; its presence is also what lets the child's test
// run instead of skipping.
constexpr const char* reportVariable = "QUORVELLE_READY_TEST_REPORT";

// The child's part of TakenOnceAtStartOutOfTheEnvironment: a process started with the variable
// set reports what it kept and what its environment holds. Skipped anywhere else.
TEST(UpdateReadyStart, ChildReportsWhatItKept) {
  const char* report = ::getenv(reportVariable);
  if (!report) GTEST_SKIP() << "the child's part of TakenOnceAtStartOutOfTheEnvironment";
  // Checks both the parsed environment and getenv, so the variable counts as present if either one
  // still sees it.
  const bool inEnvironment = processEnvironment().count(UpdateReady::variable) != 0 ||
                             ::getenv(UpdateReady::variable) != nullptr;
  // The report joins three fields with '|': the kept path ("(none)" when nothing is kept), whether
  // the variable is in the environment, and startedByUpdate.
  testing::writeFile(report, UpdateReady::readyPath().value_or("(none)") + "|" +
                                 (inEnvironment ? "in the environment" : "not in the environment") + "|" +
                                 (UpdateReady::startedByUpdate() ? "started by update" : "not started by update"));
}

// The child runs only the reporting test, so the path it reports was taken by the static
// initializer at start, before any test code ran.
TEST(UpdateReadyStart, TakenOnceAtStartOutOfTheEnvironment) {
  // Nothing this process starts inherits the path, and nobody changes the environment later.
  TempDir dir;
  const fs::path report = dir / "report";
  const std::string path = (dir / ".quorvelle-update" / "Quorvelle" / "ready-start").string();
  platform::SpawnOptions options;
  options.executable = platform::ownExecutable();
  options.arguments = {"--gtest_filter=UpdateReadyStart.ChildReportsWhatItKept"};
  // The parent's own copy of the variable is dropped first, so the child sees only this value.
  options.environment = platform::environmentWithout(UpdateReady::variable);
  options.environment.push_back(std::string(UpdateReady::variable) + "=" + path);
  options.environment.push_back(std::string(reportVariable) + "=" + report.string());
  options.output = platform::ChildStream::null();
  platform::ChildProcess child(platform::spawnProcess(options));
  EXPECT_TRUE(platform::exitedCleanly(child.wait()));
  ASSERT_TRUE(fs::exists(report));
  // The expected report: the path is kept, it is gone from the child's environment, and it still
  // counts as started by update.
  EXPECT_EQ(testing::readFile(report), path + "|not in the environment|started by update");
}

}  // namespace
}  // namespace quorvelle
