// The helper's apply command as the built tool runs it against a script bundle: the log it
// writes, its exit statuses and the flags it refuses before anything is made.
#include <gtest/gtest.h>

#include <fstream>

#include "install/update_args.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/script_update.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;
// The built tool against a script bundle in a temporary folder. The test build trusts the test
// signing key, so pending.json is signed with it.
class ApplyCommandTest : public ::testing::Test {
 protected:
  // Runs after every test, pass or fail, and hands the marker to killStarted, since several tests
  // start the script app through that same marker file.
  void TearDown() override { quorvelle::testing::killStarted(marker); }

  // Must run before applyTool in any test that expects an install: it lays out the update under
  // paths so that the new version's script behaves as newMode and reports its starts through the
  // marker.
  void prepare(ScriptMode newMode) { prepareScriptUpdate(paths, newMode, marker); }

  testing::ChildResult applyTool(std::vector<std::string> extra) {
    // The fixed flags name version 2.0 and PID 0, and the encoded --args carry two arguments, one
    // holding a space, so a started app should see them as "--verbose a b".
    std::vector<std::string> argv = {testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0",
                                     "--pid", "0", "--args", encodeArgs({"--verbose", "a b"})};
    // Extra flags go after the fixed ones, e.g. {"--ready-timeout", "5"} ends the command line.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::runChild(argv);
  }

  // The log's lines with their time stamps checked and cut off.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(paths.logFile());
    // "yyyy-MM-dd HH:mm:ss " in front of every line.
    auto stamped = [](const std::string& line) {
      // Each 'd' stands for any digit and every other character must match as it stands, so the
      // shape is 20 characters long.
      const std::string shape = "dddd-dd-dd dd:dd:dd ";
      if (line.size() < shape.size()) return false;
      for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != shape[i]) return false;
      return true;
    };
    std::string text = quorvelle::testing::readFile(paths.logFile());
    // The log must be empty or end in a line break, so its last line was written whole.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(stamped(line)) << line;
      // The first 20 characters are the stamp, e.g. "dddd-dd-dd dd:dd:dd result: ok" becomes
      // "result: ok"; a line too short for a stamp has already failed the check above and is kept
      // as it is.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // Members are built in this order, so marker and live come from dir, and paths from live.
  TempDir dir;
  fs::path marker = dir / "marker.txt";
  fs::path live = dir / "Apps" / "Quorvelle.app";
  UpdatePaths paths{live};
};

TEST_F(ApplyCommandTest, InstallsAndWritesTheLog) {
  prepare(ScriptMode::signalsReady);
  testing::ChildResult result = applyTool({"--ready-timeout", "5"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  auto starts = quorvelle::testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].version, "2.0");
  EXPECT_EQ(starts[0].args, "--verbose a b");
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok);
  EXPECT_EQ(state.lastVersion, "2.0");
  // One previous folder was made; the moved bundle keeps its name inside it, which the log's
  // second line must show.
  ASSERT_EQ(state.madePrevious.size(), 1u);
  fs::path previous = fs::path(state.madePrevious[0]) / "Quorvelle.app";
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "apply 2.0 to " + live.string() + "; waiting for PID 0",
                            "moved " + live.string() + " to " + previous.string(),
                            "moved " + paths.staged("2.0").string() + " to " + live.string(),
                            "2.0 is up (PID " + std::to_string(starts[0].pid) + ")",
                            "result: ok",
                        }));
}

TEST_F(ApplyCommandTest, ARollBackExitsWithOneAndAppendsToTheLog) {
  prepare(ScriptMode::exitsAtOnce);
  quorvelle::testing::writeFile(paths.logFile(), "earlier line\n");
  // The timeout given is 5.9, yet the log line checked below reads "5 s".
  testing::ChildResult result = applyTool({"--ready-timeout", "5.9"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  std::string text = quorvelle::testing::readFile(paths.logFile());
  // rfind with a start of 0 only matches at the front, so this checks that the earlier text is
  // still first and the tool appended after it.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  // Drops "earlier line\n", 13 characters, so logLines sees only the tool's stamped lines.
  quorvelle::testing::writeFile(paths.logFile(), text.substr(13));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "2.0 did not say it is up (it closed, or 5 s passed); going back");
  EXPECT_EQ(lines[6].rfind("started the old version again (PID ", 0), 0u);
  EXPECT_EQ(lines[7], "result: rolled_back");
  UpdateState state = UpdateState::load(paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  // The version that was rolled back is the only one the state now skips.
  EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.0"});
}

TEST_F(ApplyCommandTest, OutsideTextCannotForgeLogLines) {
  prepare(ScriptMode::signalsReady);
  // pending.json names a key holding a line break and control characters.
  const std::string keyId = "k\n2025-01-01 00:00:00 result: ok\r\x01";
  // Keeps the signature and manifest of the prepared pending.json but puts them under keyId, so
  // checking the release fails with signature_invalid and the key id reaches the log.
  UpdateEnvelope genuine = [&] {
    base::Json object = base::parseJsonObject(quorvelle::testing::readFile(paths.pendingFile()));
    return UpdateEnvelope(keyId, object["signature"].get<std::string>(), object["manifest"].get<std::string>());
  }();
  quorvelle::testing::writeFile(paths.pendingFile(), genuine.toJSON());
  testing::ChildResult result = applyTool({"--ready-timeout", "5"});
  EXPECT_EQ(result.status, 1) << result.err;
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  // The line break, carriage return and \x01 appear escaped, so the failure stays on one log line
  // and no text of the key id becomes a stamped line of its own.
  EXPECT_EQ(lines[1],
            "failed: the downloaded release does not check: signature_invalid: "
            "k\\n2025-01-01 00:00:00 result: ok\\r\\x01");
  EXPECT_EQ(lines[2].rfind("started the old version again (PID ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "result: failed");
}

TEST_F(ApplyCommandTest, MissingFlagsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool workFolderMade;
  };
  const std::string l = live.string();
  // Each case's error names the first flag found wrong in the order --live, --pid, --version; e.g.
  // "812x" is reported as --pid even though --version is also given.
  const std::vector<Case> cases = {
      {{"apply", "--version", "2.0", "--pid", "1"}, "--live", false},
      {{"apply", "--live", l}, "--pid", true},
      {{"apply", "--live", l, "--pid", "812x", "--version", "2.0"}, "--pid", true},
      {{"apply", "--live", l, "--pid", " 812"}, "--pid", true},
      {{"apply", "--live", l, "--pid", ""}, "--pid", true},
      {{"apply", "--live", l, "--pid", "2147483648"}, "--pid", true},
      {{"apply", "--live", l, "--pid", "-"}, "--pid", true},
      {{"apply", "--live", l, "--pid", "0"}, "--version", true},
      {{"apply", "--live", l, "--pid", "0", "--version"}, "--version", true},
  };
  for (const Case& c : cases) {
    // Removes what the previous case made, so the work folder check sees only this case.
    fs::remove_all(dir / "Apps");
    std::vector<std::string> argv = {testing::updaterExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ChildResult result = testing::runChild(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: missing_argument: " + c.error + "\n");
    // Only the case without --live leaves no work folder; once --live is read the folder exists
    // even when a later flag fails.
    EXPECT_EQ(fs::exists(paths.workFolder()), c.workFolderMade) << c.error;
    if (c.workFolderMade) {
      EXPECT_FALSE(fs::exists(paths.logFile())) << "nothing is logged before the flags are read";
    }
  }
}

// Without a bundle name the work folder would land in the bundle's parent or in "/" itself.
TEST_F(ApplyCommandTest, ALivePathWithoutABundleNameIsRefusedBeforeAnythingIsMade) {
  fs::create_directories(dir / "Apps");
  const std::vector<std::string> values = {
      "",
      "/",
      "//",
      "/tmp/..",  // "/" once standardised
      (dir / ".app").string(),
      (dir / "Apps" / ".app").string(),
      (dir / "Apps" / ".app/").string(),
      (dir / "Apps" / "x" / ".." / ".app").string(),
  };
  // symlink_status also counts a dangling link; the root check below only applies when nothing
  // stood there before the test.
  const bool rootHadOne = fs::exists(fs::symlink_status("/.quorvelle-update"));
  // Every refused value must leave the whole temporary tree exactly as this snapshot shows.
  const std::string before = quorvelle::testing::treeSnapshot(dir.path());
  for (const std::string& value : values) {
    SCOPED_TRACE("--live \"" + value + "\"");
    testing::ChildResult result =
        testing::runChild({testing::updaterExe, "apply", "--live", value, "--version", "2.0", "--pid", "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: missing_argument: --live\n");
    EXPECT_EQ(quorvelle::testing::treeSnapshot(dir.path()), before) << "something was made";
    if (!rootHadOne) {
      EXPECT_FALSE(fs::exists(fs::symlink_status("/.quorvelle-update")));
    }
  }
}

// A name of "." or ".." is no name of its own either: "..app" would make .quorvelle-update itself
// the work folder that every app beside it shares, and "...app" the bundle's own folder. Disabled
// while the command still accepts both and writes state.json and update.log there.
TEST_F(ApplyCommandTest, ABundleNamedDotOrDotDotIsRefusedBeforeAnythingIsMade) {
  fs::create_directories(dir / "Apps");
  fs::permissions(dir / "Apps", fs::perms(0700));
  const std::string before = quorvelle::testing::treeSnapshot(dir.path());
  for (const char* name : {"..app", "...app"}) {
    SCOPED_TRACE(name);
    testing::ChildResult result = testing::runChild(
        {testing::updaterExe, "apply", "--live", (dir / "Apps" / name).string(), "--version", "2.0", "--pid", "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: missing_argument: --live\n");
    // The snapshot also covers the folder the bundle would sit in, so a state.json or update.log
    // written there fails this.
    EXPECT_EQ(quorvelle::testing::treeSnapshot(dir.path()), before) << "something was made";
  }
}

TEST_F(ApplyCommandTest, UndecodableArgsStartTheNewVersionWithoutArguments) {
  prepare(ScriptMode::signalsReady);
  std::vector<std::string> argv = {testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0",
                                   "--pid", "-1", "--args", "not base64", "--ready-timeout", "5"};
  EXPECT_EQ(testing::runChild(argv).status, 0);
  auto starts = quorvelle::testing::waitForStarts(marker, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "");
}

}  // namespace
}  // namespace quorvelle::cli
