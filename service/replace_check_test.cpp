/*
 * Tests UpdateReplaceCheck against real folders and processes under a temporary directory. They
 * cover cannotWrite's probe in the work folder, its refusal of work folders another account
 * controls, and its answer when the folder around the bundle is read-only. They also cover
 * copiesOf's count of running processes. Each test builds a bundle skeleton under tmp and calls
 * the checks directly, so every answer reflects the file system and process list at the moment of
 * the call.
 */
#include "service/replace_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/unprivileged.h"
#include "tests/testing/unsafe_work_folder.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

class ReplaceCheckTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
};

TEST_F(ReplaceCheckTest, NamesTheWorkFolderWhenItCannotBeMadeOrProbed) {
  fs::path app = tmp / "Apps/Quorvelle.app";
  fs::create_directories(app / "Contents");
  UpdatePaths paths(app);
  // The first call on a fresh bundle creates the work folder, and the next two expectations show
  // it leaves no .probe behind.
  EXPECT_EQ(UpdateReplaceCheck::cannotWrite(paths), std::nullopt);
  EXPECT_TRUE(fs::is_directory(paths.workFolder()));
  EXPECT_FALSE(fs::exists(paths.workFolder() / ".probe"));

  // A stale probe file is replaced and removed; a probe through a link never touches its target.
  testing::writeFile(paths.workFolder() / ".probe", "old");
  testing::writeFile(tmp / "target", "keep");
  EXPECT_EQ(UpdateReplaceCheck::cannotWrite(paths), std::nullopt);
  // A symlink named .probe points at tmp/target. The check must still pass with target keeping
  // "keep", so the probe replaces the link rather than writing through it.
  fs::create_symlink(tmp / "target", paths.workFolder() / ".probe");
  EXPECT_EQ(UpdateReplaceCheck::cannotWrite(paths), std::nullopt);
  EXPECT_EQ(testing::readFile(tmp / "target"), "keep");

  // A probe that cannot be replaced (a folder with something in it).
  testing::writeFile(paths.workFolder() / ".probe/inside", "");
  // With a non-empty folder sitting at .probe, the probe cannot be replaced, and the reason
  // returned is the work folder's path, not the probe's.
  EXPECT_EQ(UpdateReplaceCheck::cannotWrite(paths), paths.workFolder().string());
  // Clearing the work folder lets the next step put a plain file in its place.
  fs::remove_all(paths.workFolder());

  // Something else in the work folder's place is refused as unsafe, not written through.
  testing::writeFile(paths.workFolder(), "a file in the way");
  try {
    UpdateReplaceCheck::cannotWrite(paths);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "work_folder_unsafe");
    EXPECT_EQ(error.detail(), paths.workFolder().string() + " is not a folder");
  }
  // The file standing in the work folder's place still holds its bytes after the throw.
  EXPECT_EQ(testing::readFile(paths.workFolder()), "a file in the way");
}

TEST_F(ReplaceCheckTest, AWorkFolderOthersControlIsRefusedBeforeAnyProbe) {
  fs::path app = tmp / "Apps/Quorvelle.app";
  fs::create_directories(app / "Contents");
  // The lambda runs once for each arrangement that leaves the work folder under another's control.
  // `refused` is the path the error detail must begin with, followed by a space.
  testing::forEachUnsafeWorkFolder(UpdatePaths(app), tmp / "elsewhere", [&](const fs::path& refused) {
    // The snapshot of the whole temp tree, compared after the call, shows cannotWrite changed
    // nothing there.
    const std::string before = testing::treeSnapshot(tmp.path());
    try {
      UpdateReplaceCheck::cannotWrite(UpdatePaths(app));
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "work_folder_unsafe");
      ASSERT_TRUE(error.detail());
      EXPECT_EQ(error.detail()->rfind(refused.string() + " ", 0), 0u) << *error.detail();
    }
    EXPECT_EQ(testing::treeSnapshot(tmp.path()), before) << "the planted probe is neither removed nor replaced";
  });
}

TEST_F(ReplaceCheckTest, NamesTheFolderHoldingTheBundleWhenItIsNotWritable) {
  fs::path app = tmp / "Locked/Quorvelle.app";
  fs::create_directories(app / "Contents");
  // Permission bits do not keep root from writing: a root run checks as the folders' owner, a
  // user without privileges.
  testing::handOver(tmp.path());
  // runUnprivileged gives back a reason when it cannot run the block, and the test is then skipped
  // instead of failing.
  std::optional<std::string> impossible = testing::runUnprivileged([&] {
    fs::permissions(tmp / "Locked", fs::perms(0555));
    EXPECT_EQ(UpdateReplaceCheck::cannotWrite(UpdatePaths(app)), (tmp / "Locked").string());
    fs::permissions(tmp / "Locked", fs::perms(0755));
    // A read-only bundle is answered with the same path as a read-only parent: the folder holding
    // the bundle, tmp/Locked.
    fs::permissions(app, fs::perms(0555));
    EXPECT_EQ(UpdateReplaceCheck::cannotWrite(UpdatePaths(app)), (tmp / "Locked").string());
    fs::permissions(app, fs::perms(0755));
  });
  if (impossible) GTEST_SKIP() << *impossible;
}

TEST_F(ReplaceCheckTest, CopiesOfCountsOtherProcessesRunningTheBundlesProgram) {
  struct Case {
    const char* name;
    bool infoList;        // Info.plist names the program
    std::string program;  // below Contents/MacOS
  };
  // The second case removes Info.plist, so copiesOf must fall back to the bundle's name, and the
  // program for Other.app is "Other".
  const Case cases[] = {
      {"named by Info.plist", true, "Quorvelle"},
      {"named after the bundle", false, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path other = testing::makeScriptBundle(tmp / c.name, testing::ScriptMode::exitsAtOnce, "1.0", tmp / "m3", "Other.app");
    if (!c.infoList) fs::remove(other / "Contents/Info.plist");
    fs::path program = other / "Contents/MacOS" / c.program;
    fs::remove(program);
    // /bin/sleep is copied to exactly the path copiesOf looks for, so the spawned child runs that
    // program for 60 seconds.
    fs::copy_file("/bin/sleep", program);
    // Each call to count asks the process list anew, so this one counter reads 0, 1 and 0 over the
    // child's life.
    auto count = UpdateReplaceCheck::copiesOf(other);
    EXPECT_EQ(count(), 0);
    platform::SpawnOptions options;
    options.executable = program;
    options.arguments = {"60"};
    platform::ChildProcess child(platform::spawnProcess(options));
    EXPECT_EQ(count(), 1);
    ::kill(child.pid(), SIGKILL);
    // Waiting for the killed child before counting again makes the last count see it gone.
    child.wait();
    EXPECT_EQ(count(), 0);
  }
}

}  // namespace
}  // namespace quorvelle
