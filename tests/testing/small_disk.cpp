/*
 * Lets a test run its body on a tmpfs of a chosen size. runOnSmallDisk, called at the start of the
 * test, re-runs the test binary filtered to that one test inside a new mount namespace with the
 * tmpfs mounted, and tells the caller whether it is that inner run. The inner run learns the
 * folder from an environment variable and can change the disk's size with resizeSmallDisk and read
 * its free space with freeBytes; the outer run only checks the child's result.
 */
#include "tests/testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInsideVariable = "QUORVELLE_SMALL_DISK";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs `arguments` in a new mount namespace after mounting a tmpfs of `bytes` on `folder`.
// Returns the wait status; the output of both streams goes to `output`.
int runInNamespace(const fs::path& folder, uint64_t bytes, const std::vector<std::string>& arguments,
                   const fs::path& output, const std::vector<std::string>& extraEnvironment) {
  platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) throw std::system_error(errno, std::generic_category(), "cannot create " + output.string());
  platform::SpawnOptions options;
  options.executable = kUnshare;
  // unshare runs sh with $0 "sh", $1 the size and $2 the folder; after mounting it shifts those
  // two away and execs the command, and a failed mount exits 97. Private propagation keeps the
  // mount from reaching the parent's namespace.
  options.arguments = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 97; shift 2; exec \"$@\"", "sh",
                       std::to_string(bytes), folder.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  // The child gets this process's environment with the extra entries appended.
  options.environment = platform::environmentEntries();
  options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  options.input = platform::ChildStream::null();
  options.output = platform::ChildStream::to(out.get());
  options.error = platform::ChildStream::to(out.get());
  return platform::waitForChild(platform::spawnProcess(options));
}

}  // namespace

SmallDiskRun runOnSmallDisk(uint64_t bytes) {
  // Inside the namespace: the caller runs the test body against the tmpfs folder.
  if (const char* inside = std::getenv(kInsideVariable)) return {true, fs::path(inside), ""};
  if (::geteuid() != 0) return {false, {}, "a tmpfs in a mount namespace needs root; not root here"};
  if (::access(kUnshare, X_OK) != 0) return {false, {}, std::string(kUnshare) + " is missing"};

  TempDir dir;
  const fs::path folder = dir / "disk";
  fs::create_directories(folder);
  // A 1 MiB trial mount running /bin/true detects a host that refuses the namespace or the mount
  // before the real run.
  int probe = runInNamespace(folder, 1 << 20, {"/bin/true"}, dir / "probe.txt", {});
  if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0) {
    return {false, {}, "cannot mount a tmpfs in a new mount namespace: " + readFile(dir / "probe.txt")};
  }

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Filter "Suite.Name", so the child runs only the test that called this.
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  int status = runInNamespace(folder, bytes, {self.string(), "--gtest_filter=" + filter}, dir / "child.txt",
                              {std::string(kInsideVariable) + "=" + folder.string()});
  const std::string output = readFile(dir / "child.txt");
  // A zero exit is not enough on its own: the child must also report one passed test, which
  // catches a filter that matched nothing and printed "0 tests".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the test inside the mount namespace failed (wait status " << status << "):\n" << output;
  }
  // Outer run with an empty reason: the child has already run the body, so the caller does not run
  // it again.
  return {false, {}, ""};
}

void resizeSmallDisk(const fs::path& folder, uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  // Remounting changes only a tmpfs mounted at folder, so this is called from the inner run.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot resize the tmpfs at " + folder.string());
  }
}

uint64_t freeBytes(const fs::path& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read free space of " + folder.string());
  }
  // Blocks available to unprivileged users times the fragment size: 256 blocks of 4096 bytes make
  // 1 MiB.
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace quorvelle::testing
