/*
 * Tests UpdateHandOver using a shell script at the bundle's helper path. The script writes what it
 * sees to the file named by QRV_TEST_OUT. runHelper returns without waiting for the helper, so
 * tests poll for that file. The script writes to a .tmp file and renames it, so the test never
 * reads a half-written one. The cases cover the apply command line, working folder, environment,
 * streams, session and descriptors, refusals as no_helper or work_folder_unsafe, the byte check on
 * the copy, and start's error returned as a value.
 */
#include "service/update_hand_over.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "install/update_args.h"
#include "install/update_self_check.h"
#include "base/errors.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/unsafe_work_folder.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = tmp / "Apps/Quorvelle.app";
    fs::create_directories(app / "Contents/MacOS");
    // The helper reports here, outside the bundle and the work folder.
    out = tmp / "helper-out.txt";
  }

  // Stand-in helper: notes its argv, cwd, environment, streams, session and a descriptor.
  void installHelper() {
    // For the apply command line, the script prints 17 lines. That is exe, then nine arg lines
    // (apply, --live, the path, --version, 2.0, --pid, the id, --args, the encoded list), then
    // cwd, ready, kept, stdin, leaked, pid and sid. Field 6 of /proc/<pid>/stat is the session id.
    testing::writeFile(app / UpdateSelfCheck::helperPath,
                       "#!/bin/sh\n"
                       "{\n"
                       "  echo \"exe=$0\"\n"
                       "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
                       "  echo \"cwd=$(pwd)\"\n"
                       "  echo \"ready=${QUORVELLE_UPDATE_READY-unset}\"\n"
                       "  echo \"kept=${QRV_TEST_KEPT-unset}\"\n"
                       "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                       "  if [ -e /proc/$$/fd/57 ]; then echo leaked=yes; else echo leaked=no; fi\n"
                       "  echo \"pid=$$\"\n"
                       "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                       "} > \"$QRV_TEST_OUT.tmp\" 2>&1\n"
                       "mv \"$QRV_TEST_OUT.tmp\" \"$QRV_TEST_OUT\"\n",
                       fs::perms(0755));
  }

  std::vector<std::string> waitForOutput() {
    // Polls every 50 ms, up to 1200 times or 60 seconds, for the renamed file. A missing file
    // yields no lines.
    for (int i = 0; i < 1200 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir tmp;
  fs::path app;
  fs::path out;
};

TEST_F(HandOverTest, StartsTheCopyDetachedWithTheApplyCommandLine) {
  installHelper();
  UpdatePaths paths(app);
  // A leftover file in the helper folder must be gone afterwards, since runHelper empties that
  // folder before copying.
  testing::writeFile(paths.helperFolder() / "stale", "from an earlier run");
  ::setenv("QUORVELLE_UPDATE_READY", "/tmp/ready-x", 1);
  ::setenv("QRV_TEST_KEPT", "yes", 1);
  ::setenv("QRV_TEST_OUT", out.c_str(), 1);
  // Descriptor 57 is a copy of stderr without close-on-exec; the helper's leaked=no shows it was
  // not passed on.
  int leak = ::dup2(STDERR_FILENO, 57);  // without close-on-exec, like a careless library's
  ASSERT_EQ(leak, 57);
  // The program path and the -psn_ argument are dropped, and only --verbose reaches the helper, in
  // encoded form.
  UpdateHandOver::runHelper(paths, "2.0", {"/Apps/Quorvelle.app/Contents/MacOS/Quorvelle", "-psn_0_1234", "--verbose"});
  ::close(57);
  ::unsetenv("QUORVELLE_UPDATE_READY");
  ::unsetenv("QRV_TEST_KEPT");
  ::unsetenv("QRV_TEST_OUT");

  std::vector<std::string> lines = waitForOutput();
  fs::path copy = paths.helperFolder() / "QuorvelleUpdater";
  // waitForThisProcess defaults to true, so the helper gets this test's own process id after
  // --pid.
  std::string pid = std::to_string(::getpid());
  ASSERT_EQ(lines.size(), 17u) << out;
  std::vector<std::string> expected = {"exe=" + copy.string(),
                                       "arg=apply",
                                       "arg=--live",
                                       "arg=" + paths.live().string(),
                                       "arg=--version",
                                       "arg=2.0",
                                       "arg=--pid",
                                       "arg=" + pid,
                                       "arg=--args",
                                       "arg=" + encodeArgs({"--verbose"}),
                                       "cwd=" + paths.helperFolder().string(),
                                       "ready=unset",
                                       "kept=yes",
                                       "stdin=/dev/null",
                                       "leaked=no"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 15), expected);
  // It leads a session of its own.
  EXPECT_EQ(lines[15].substr(4), lines[16].substr(4));
  EXPECT_EQ(decodeArgs(lines[9].substr(4)), (std::vector<std::string>{"--verbose"}));
  EXPECT_FALSE(fs::exists(paths.helperFolder() / "stale"));
  // The copy takes the helper's permissions, so it keeps the owner-execute bit needed to start it.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(HandOverTest, TheHelpersOwnStreamsGoToTheNullDevice) {
  // Written to standard output and error, which must not be the test's.
  testing::writeFile(app / UpdateSelfCheck::helperPath,
                     "#!/bin/sh\n"
                     "echo \"$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" > \"$QRV_TEST_OUT.tmp\"\n"
                     "mv \"$QRV_TEST_OUT.tmp\" \"$QRV_TEST_OUT\"\n",
                     fs::perms(0755));
  ::setenv("QRV_TEST_OUT", out.c_str(), 1);
  UpdateHandOver::runHelper(UpdatePaths(app), "2.0", {"/program"});
  ::unsetenv("QRV_TEST_OUT");
  EXPECT_EQ(waitForOutput(), (std::vector<std::string>{"/dev/null /dev/null"}));
}

TEST_F(HandOverTest, AMissingOrUnusableHelperIsNoHelper) {
  UpdatePaths paths(app);
  fs::path helper = app / UpdateSelfCheck::helperPath;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string detailStart;
  };
  // The first three cases fail the regular-file or executable check before any copy, and the
  // detail is the helper's path. The last passes those checks and fails only at spawnProcess, so
  // its detail begins "did not start: ".
  const Case cases[] = {
      {"missing", [] {}, helper.string()},
      {"not executable", [&] { testing::writeFile(helper, "#!/bin/sh\n", fs::perms(0644)); }, helper.string()},
      {"a folder", [&] { fs::create_directories(helper); }, helper.string()},
      {"cannot start", [&] { testing::writeFile(helper, std::string("\x7f" "ELF\x01\x01\x01\0garbage", 15), fs::perms(0755)); },
       "did not start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents/Helpers holds the helper path, so removing it gives each case a bundle with no
    // helper.
    fs::remove_all(app / "Contents/Helpers");
    c.prepare();
    try {
      UpdateHandOver::runHelper(paths, "2.0", {"/program"});
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "no_helper");
      ASSERT_TRUE(e.detail());
      EXPECT_EQ(e.detail()->rfind(c.detailStart, 0), 0u) << *e.detail();
    }
  }
}

TEST_F(HandOverTest, AWorkFolderOthersControlGetsNoHelperCopy) {
  installHelper();
  const UpdatePaths paths(app);
  // The snapshot comparison shows the refusal comes before anything is written, so no helper copy
  // appears anywhere under tmp.
  testing::forEachUnsafeWorkFolder(paths, tmp / "elsewhere", [&](const fs::path& refused) {
    const std::string before = testing::treeSnapshot(tmp.path());
    try {
      UpdateHandOver::runHelper(paths, "2.0", {"/program"});
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "work_folder_unsafe");
      ASSERT_TRUE(error.detail());
      EXPECT_EQ(error.detail()->rfind(refused.string() + " ", 0), 0u) << *error.detail();
    }
    EXPECT_EQ(testing::treeSnapshot(tmp.path()), before);
  });
}

// The copy is what runs; it is started only when it holds the bundle's helper byte for byte.
TEST_F(HandOverTest, ACopyThatDiffersFromTheBundlesHelperIsNoHelper) {
  const fs::path helper = tmp / "QuorvelleUpdater";
  const fs::path copy = tmp / "copy";
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  testing::writeFile(helper, bytes, fs::perms(0755));
  struct Case {
    const char* name;
    std::string copied;
    bool differs;
  };
  // Each changed byte, missing byte, extra byte or empty file gives a different hash from the
  // helper's, and the copy is refused with both paths named.
  const Case cases[] = {
      {"the same bytes", bytes, false},
      {"one byte changed", "#!/bin/sh\nexit 1\n", true},
      {"cut short", bytes.substr(0, bytes.size() - 1), true},
      {"one byte more", bytes + "\n", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(copy, c.copied, fs::perms(0755));
    if (!c.differs) {
      EXPECT_NO_THROW(UpdateHandOver::checkHelperCopy(helper, copy));
      continue;
    }
    try {
      UpdateHandOver::checkHelperCopy(helper, copy);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "no_helper");
      EXPECT_EQ(error.detail(), copy.string() + " differs from " + helper.string());
    }
  }
}

TEST_F(HandOverTest, AppArgumentsLoseTheProgramPathAndLaunchServiceOnes) {
  installHelper();
  ::setenv("QRV_TEST_OUT", out.c_str(), 1);
  UpdateHandOver::runHelper(UpdatePaths(app), "2.0", {"/program"});
  ::unsetenv("QRV_TEST_OUT");
  std::vector<std::string> lines = waitForOutput();
  ASSERT_GE(lines.size(), 10u);
  // With only the program path given, --args still carries the encoding of an empty list, in the
  // tenth line.
  EXPECT_EQ(lines[9], "arg=" + encodeArgs({}));
}

// The app's way to start the helper may throw; the hand-over answers with a value.
TEST_F(HandOverTest, StartAnswersHowTheAppsStartWentAsAValue) {
  std::vector<std::string> started;
  // A start that returns normally gives null and is called exactly once, with the version.
  EXPECT_EQ(UpdateHandOver::start([&](const std::string& version) { started.push_back(version); }, "2.0"), nullptr);
  EXPECT_EQ(started, std::vector<std::string>{"2.0"});

  struct Case {
    const char* name;
    UpdateHandOver::Start start;
    std::string description;
  };
  // A missing Start gives no_helper. An error thrown by Start is returned as it is, so
  // base::describe gives the code and detail of an UpdateError and what() for a system_error.
  const Case cases[] = {
      {"no way to start it", nullptr, "no_helper: the app gives no way to start the helper"},
      {"an update error", [](const std::string&) { throw UpdateError(UpdateErrorCode::noHelper, "did not start: x"); },
       "no_helper: did not start: x"},
      {"a platform error",
       [](const std::string&) { throw std::system_error(std::make_error_code(std::errc::permission_denied)); },
       std::system_error(std::make_error_code(std::errc::permission_denied)).what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr failed = UpdateHandOver::start(c.start, "2.0");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(base::describe(failed), c.description);
  }
}

}  // namespace
}  // namespace quorvelle
