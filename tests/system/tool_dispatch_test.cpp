// Both tools' command dispatch as the built executables run it: usage, unknown commands and the
// first missing flag, each with its exit status and nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"

namespace quorvelle::cli {
namespace {

using testing::runChild;
using testing::updaterExe;

// One run of a tool: the arguments placed after the executable, the exit status expected, and the
// exact text expected on standard error.
struct DispatchCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Status 2 marks usage and unknown commands, and status 1 marks a missing flag. Command names must
// match exactly and with the same case, so "Apply", "manifests", "man" and the empty word are all
// unknown. The manifest cases show that flags are checked in a fixed order: a flag given with no
// value counts as missing.
TEST(DispatchTest, RunsTheToolAsAChild) {
  const DispatchCase cases[] = {
      {{}, 2, "usage: apply | manifest | verify (see main)\n"},
      {{"Apply"}, 2, "unknown command Apply\n"},
      {{"manifests"}, 2, "unknown command manifests\n"},
      {{"man"}, 2, "unknown command man\n"},
      {{""}, 2, "unknown command \n"},
      {{"manifest", "--app"}, 1, "error: missing_argument: --app\n"},
      {{"manifest", "--version", "1.2", "--out", "x"}, 1, "error: missing_argument: --app\n"},
      {{"manifest", "--app", "A.app", "--out", "x"}, 1, "error: missing_argument: --version\n"},
      // --out is asked for only after --app and --version were found.
      {{"manifest", "--app", "A.app", "--version", "1.2"}, 1, "error: missing_argument: --out\n"},
      {{"verify"}, 1, "error: missing_argument: --root\n"},
      {{"verify", "--root"}, 1, "error: missing_argument: --root\n"},
  };
  for (const DispatchCase& c : cases) {
    // The executable path goes first because runChild hands argv[0] to posix_spawn as the program
    // to start.
    std::vector<std::string> argv{updaterExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runChild(argv);
    // Labels each failure with the command word, or "(none)" when the case has no arguments and
    // there is no first word to show.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

// A verify run against a root that does not exist fails with status 1. Its message starts with
// "error: " and names the latest.json it tried to read under kivran-mac. It does not report a
// missing argument.
TEST(DispatchTest, PlatformErrorsPrintTheirOwnDescription) {
  auto result = runChild({updaterExe, "verify", "--root", "/nonexistent/quorvelle-root"});
  EXPECT_EQ(result.status, 1);
  // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at offset 0.
  EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("/nonexistent/quorvelle-root/kivran-mac/latest.json"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("missing_argument"), std::string::npos);
}

// The release tool keeps the same statuses and exact messages as the updater; this loop does not
// check standard output.
TEST(DispatchTest, ReleaseToolFollowsTheSameConventions) {
  const DispatchCase cases[] = {
      {{"Sign"}, 2, "unknown command Sign\n"},
      {{"keygen"}, 1, "error: missing_argument: --out\n"},
      {{"sign", "--key", "k.pem", "--root", "r"}, 1, "error: missing_argument: --version\n"},
      {{"channel", "--app", "A.app"}, 1, "error: missing_argument: --product\n"},
  };
  for (const DispatchCase& c : cases) {
    std::vector<std::string> argv{testing::releaseExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = runChild(argv);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
  // With no arguments it must exit 2. Only the start of the usage text is compared.
  auto usage = runChild({testing::releaseExe});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("usage: keygen", 0), 0u) << usage.err;
}

}  // namespace
}  // namespace quorvelle::cli
