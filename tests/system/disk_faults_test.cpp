// The built tools when the disk fails under them: a release folder on a full tmpfs, and reads,
// flushes and syncs that fail with EIO (injected with strace). Each must stop with the system's
// error, publish nothing partial and keep what was already on disk.
#include <gtest/gtest.h>

#include <random>

#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/script_update.h"
#include "releasing/store_compress.h"
#include "tests/testing/strace.h"
#include "install/update_args.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "release/update_files.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/small_disk.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using quorvelle::testing::readFile;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;
using quorvelle::testing::treeSnapshot;
using quorvelle::testing::writeFile;


// `argv` under strace, with `faults` ("-e" "inject=…" and filters) applied to it and its threads.
// Programs it starts are left alone (-b execve). LeakSanitizer cannot run under ptrace, so a
// sanitizer build checks for leaks everywhere but here.
ChildResult underStrace(const std::vector<std::string>& faults, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {testing::straceExe, "-f", "-b", "execve", "-qq", "-o", "/dev/null",
                                  "-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  all.insert(all.end(), faults.begin(), faults.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return testing::runChild(all);
}

// The manifest command's side: an app bundle with incompressible resources and a release folder.
class ManifestFaultTest : public ::testing::Test {
 protected:
  void makeBundle(int files, size_t size) {
    std::mt19937_64 random(7);
    writeFile(app_ / "Contents/MacOS/Quorvelle", "#!/bin/sh\n", fs::perms(0755));
    writeFile(app_ / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleShortVersionString</key><string>2.0</string>\n</dict>\n</plist>\n");
    for (int i = 0; i < files; ++i) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      writeFile(app_ / "Contents/Resources" / ("part" + std::to_string(i) + ".bin"), bytes);
    }
    ChildResult stamped = testing::runChild({testing::releaseExe, "channel", "--app", app_.string(), "--product", "kivran-mac"});
    ASSERT_EQ(stamped.status, 0) << stamped.err;
  }

  std::vector<std::string> manifestCommand(const fs::path& root) const {
    return {testing::updaterExe, "manifest", "--app", app_.string(), "--version", "2.0", "--out", root.string()};
  }

  // Every store entry is complete (its content hashes to its name) and nothing else is there.
  // Every store entry is whole: a plain file named by its hash, or a compressed copy that decodes
  // to the plain file beside it.
  static void expectStoreComplete(const fs::path& root) {
    std::error_code ec;
    const fs::path files = root / "kivran-mac/files";
    for (const auto& entry : fs::directory_iterator(files, ec)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".")) << "a temporary is left: " << name;
      if (name.starts_with(".")) continue;
      if (name.size() == 64) {
        EXPECT_EQ(UpdateFiles::hash(entry.path()), name);
        continue;
      }
      const std::string plain = name.substr(0, 64);
      bool known = false;
      for (StoreEncoding encoding : storeEncodings) {
        if (name != plain + suffixOf(encoding)) continue;
        known = true;
        EXPECT_TRUE(fs::exists(files / plain)) << name << " has no plain file";
        auto decoded = decodeCopy(entry.path(), encoding, int64_t{1} << 30);
        ASSERT_TRUE(decoded) << name << " does not decode";
        EXPECT_EQ(decoded->sha256, plain) << name;
      }
      EXPECT_TRUE(known) << "not a store name: " << name;
    }
  }

  TempDir dir_;
  fs::path app_ = dir_ / "Quorvelle.app";
};

TEST_F(ManifestFaultTest, AFullDiskStopsTheCommandAndARetryWithRoomSucceeds) {
  QUORVELLE_ON_SMALL_DISK(disk, 1 << 20);
  makeBundle(6, 400 << 10);
  const fs::path root = disk / "releases";
  writeFile(root / "kivran-mac/latest.json", "the release offered now\n");
  const std::string offered = treeSnapshot(root / "kivran-mac/latest.json");

  ChildResult full = testing::runChild(manifestCommand(root));
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_FALSE(fs::exists(root / "kivran-mac/manifest-2.0.json"));
  EXPECT_EQ(treeSnapshot(root / "kivran-mac/latest.json"), offered);
  expectStoreComplete(root);

  quorvelle::testing::resizeSmallDisk(disk, 8 << 20);
  ChildResult retried = testing::runChild(manifestCommand(root));
  ASSERT_EQ(retried.status, 0) << retried.err;
  EXPECT_TRUE(fs::exists(root / "kivran-mac/manifest-2.0.json"));
  expectStoreComplete(root);
  size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(root / "kivran-mac/files")) stored += entry.path().filename().string().size() == 64;
  EXPECT_EQ(stored, 10u);  // six resources, the program, the plist, the channel file and a pack of them
}

TEST_F(ManifestFaultTest, InjectedIoErrorsStopTheCommandWithNothingPublished) {
  REQUIRE_STRACE();
  makeBundle(3, 64 << 10);
  const std::string unreadable = (app_ / "Contents/Resources/part1.bin").string();
  struct Case {
    const char* name;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"a bundle file cannot be read",
       {"-P", unreadable, "-e", "trace=read,pread64", "-e", "inject=read,pread64:error=EIO"}},
      {"the store cannot be flushed", {"-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const fs::path root = out / "releases";
    ChildResult result = underStrace(c.faults, manifestCommand(root));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(root / "kivran-mac/manifest-2.0.json"));
    expectStoreComplete(root);
  }
}

// The helper's side: a live script bundle and a signed staged release beside it.
class ApplyFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { prepareScriptUpdate(paths_, ScriptMode::signalsReady, marker_); }
  void TearDown() override { quorvelle::testing::killStarted(marker_); }

  ChildResult apply(const std::vector<std::string>& faults) {
    return underStrace(faults, {testing::updaterExe, "apply", "--live", live_.string(), "--version", "2.0", "--pid", "0",
                                "--args", encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"});
  }

  TempDir dir_;
  fs::path marker_ = dir_ / "marker.txt";
  fs::path live_ = dir_ / "Apps" / "Quorvelle.app";
  UpdatePaths paths_{live_};
  fs::path staged_ = paths_.staged("2.0");
};

TEST_F(ApplyFaultTest, AStagedFileThatCannotBeReadIsRefusedBeforeAnythingMoves) {
  REQUIRE_STRACE();
  const std::string liveBefore = treeSnapshot(live_);
  const std::string stagedBefore = treeSnapshot(staged_);
  ChildResult result = apply({"-P", (staged_ / "Contents/Info.plist").string(), "-e", "trace=read,pread64", "-e",
                              "inject=read,pread64:error=EIO"});
  EXPECT_EQ(result.status, 1) << result.err;
  const UpdateState state = UpdateState::load(paths_.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::failed);
  EXPECT_TRUE(state.lastDetail.starts_with("the downloaded release does not check: ")) << state.lastDetail;
  EXPECT_NE(state.lastDetail.find("Input/output error"), std::string::npos) << state.lastDetail;
  EXPECT_EQ(treeSnapshot(live_), liveBefore);
  EXPECT_EQ(treeSnapshot(staged_), stagedBefore);
  auto starts = quorvelle::testing::waitForStarts(marker_, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].version, "1.0") << "the old version is started again";
}

TEST_F(ApplyFaultTest, AFileSystemThatCannotFlushStopsTheInstallBeforeAnythingMoves) {
  REQUIRE_STRACE();
  const std::string liveBefore = treeSnapshot(live_);
  const std::string stagedBefore = treeSnapshot(staged_);
  ChildResult result = apply({"-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:error=EIO"});
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string log = readFile(paths_.logFile());
  EXPECT_NE(log.find("failed: the install could not be prepared: "), std::string::npos) << log;
  EXPECT_NE(log.find("Input/output error"), std::string::npos) << log;
  EXPECT_NE(log.find("result: failed"), std::string::npos) << log;
  EXPECT_EQ(treeSnapshot(live_), liveBefore);
  EXPECT_EQ(treeSnapshot(staged_), stagedBefore);
  EXPECT_FALSE(fs::exists(paths_.journalFile()));
  for (const auto& entry : fs::directory_iterator(paths_.workFolder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a temporary is left: " << entry.path();
  }
}

}  // namespace
}  // namespace quorvelle::cli
