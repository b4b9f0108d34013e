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

#include "install/update_self_check.h"
#include "platform/files.h"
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
    work = dir / ".quorvelle-update" / "Quorvelle";
    fs::create_directories(work);
    ::unsetenv(UpdateReady::variable);
    // What passes the self-check: the release it came from, signed by the key the build trusts,
    // and a helper in the bundle.
    UpdateManifest manifest("kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
    manifest.files.push_back({"Contents/MacOS/Quorvelle", 1, std::string(64, 'a'), true});
    testing::writeFile(work / "pending.json", UpdateEnvelope::create(manifest, *testing::testSigner()));
    testing::writeFile(bundle / UpdateSelfCheck::helperPath, "#!/bin/sh\n", fs::perms(0755));
  }
  void TearDown() override { ::unsetenv(UpdateReady::variable); }

  Environment with(const std::string& value) { return {{UpdateReady::variable, value}, {"OTHER", "x"}}; }

  TempDir dir;
  fs::path work;
  fs::path bundle = dir / "Quorvelle.app";
};

TEST_F(UpdateReadyTest, NoVariableOrEmptyLeavesTheEnvironmentAlone) {
  ::setenv(UpdateReady::variable, "kept", 1);
  EXPECT_FALSE(UpdateReady::signal(Environment{}, true));
  EXPECT_FALSE(UpdateReady::signal(with(""), true, bundle));
  ASSERT_NE(::getenv(UpdateReady::variable), nullptr);
  EXPECT_STREQ(::getenv(UpdateReady::variable), "kept");
}

TEST_F(UpdateReadyTest, StartedByUpdateNeedsANonEmptyValue) {
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  ::setenv(UpdateReady::variable, "", 1);
  EXPECT_FALSE(UpdateReady::startedByUpdate());
  ::setenv(UpdateReady::variable, "/x/.quorvelle-update/Q/ready-1", 1);
  EXPECT_TRUE(UpdateReady::startedByUpdate());
}

TEST_F(UpdateReadyTest, WritesTheOwnPidWithoutLineBreak) {
  fs::path file = work / "ready-0b5f";
  ::setenv(UpdateReady::variable, file.c_str(), 1);
  EXPECT_TRUE(UpdateReady::signal(processEnvironment(), true, bundle));
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
  EXPECT_EQ(::getenv(UpdateReady::variable), nullptr);
}

TEST_F(UpdateReadyTest, OverwritesAnExistingFile) {
  fs::path file = work / "ready-old";
  testing::writeFile(file, "stale content that is longer");
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false, bundle));
  EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
}

TEST_F(UpdateReadyTest, DotSegmentsAreResolvedBeforeTheChecks) {
  std::string value = (dir / ".quorvelle-update" / "Quorvelle" / ".." / "Quorvelle" / "." / "ready-t").string();
  EXPECT_TRUE(UpdateReady::signal(with(value), false, bundle));
  EXPECT_TRUE(fs::exists(work / "ready-t"));
}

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
    ::setenv(UpdateReady::variable, c.value.c_str(), 1);
    EXPECT_FALSE(UpdateReady::signal(with(c.value), true, bundle)) << c.why;
    EXPECT_EQ(::getenv(UpdateReady::variable), nullptr) << c.why << ": cleared even when refused";
  }
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "Missing")) << "no folder is created";
  EXPECT_FALSE(fs::exists(dir / ".quorvelle-update" / "ready-abc"));
}

TEST_F(UpdateReadyTest, ClearFalseKeepsTheVariable) {
  fs::path file = work / "ready-keep";
  ::setenv(UpdateReady::variable, file.c_str(), 1);
  EXPECT_TRUE(UpdateReady::signal(with(file.string()), false, bundle));
  EXPECT_NE(::getenv(UpdateReady::variable), nullptr);
}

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
    auto signalling = std::async(std::launch::async, [&] { return UpdateReady::signal(with(file.string()), false, bundle); });
    // Generous: this only tells a return from a wait that never ends.
    platform::UniqueFd reader;
    if (signalling.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "waits for a reader";
      // A reader releases the writer, so the test can end; it stays until the write is done.
      reader.reset(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(signalling.get());
    reader.reset();
    bool replaced = fs::is_regular_file(fs::symlink_status(file));
    EXPECT_TRUE(replaced) << "a file of its own at the ready path";
    if (replaced) {
      EXPECT_EQ(testing::readFile(file), std::to_string(::getpid()));
    }
    EXPECT_EQ(testing::treeSnapshot(dir / "elsewhere"), before) << "nothing written through the link";
  }
}

TEST_F(UpdateReadyTest, AFolderInTheWayIsAFailure) {
  fs::path file = work / "ready-dir";
  fs::create_directories(file / "inside");
  EXPECT_FALSE(UpdateReady::signal(with(file.string()), false, bundle));
}

}  // namespace
}  // namespace quorvelle
