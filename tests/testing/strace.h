// strace for the system tests that watch the system calls of a built tool: whether it can
// trace here, and the trace of one run written to a file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"

namespace quorvelle::testing {

inline const std::string straceExe = "/usr/bin/strace";

// Missing in some images, and refused where ptrace is not allowed (some containers).
inline bool straceWorks() {
  return ::access(straceExe.c_str(), X_OK) == 0 &&
         runChild({straceExe, "-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

// Runs `argv` and its threads under strace, writing the calls named in `calls` to `trace` with
// the paths of descriptors shown (-y). Programs it starts are left at their execve, which is still
// written, so that an app that stays up does not keep the trace open. LeakSanitizer cannot run
// under ptrace, so a sanitizer build checks for leaks everywhere but here.
inline ChildResult traced(const std::filesystem::path& trace, const std::string& calls, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {straceExe, "-f", "-b", "execve", "-qq", "-y", "-o", trace.string(),
                                  "-E", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "-e", "trace=" + calls};
  all.insert(all.end(), argv.begin(), argv.end());
  return runChild(all);
}

}  // namespace quorvelle::testing

#define REQUIRE_STRACE()                  \
  if (!quorvelle::testing::straceWorks()) \
  GTEST_SKIP() << quorvelle::testing::straceExe << " is missing or cannot trace here (ptrace refused)"
