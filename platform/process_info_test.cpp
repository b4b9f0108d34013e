/*
 * Checks countProcessesRunning, which counts the running processes started from one program file
 * while leaving out one process id. Copies of /bin/sleep are started from two bundle-like paths,
 * and a table of cases covers exclusion, the second copy, a symlink and a missing path. Children
 * owns the spawned ChildProcess objects and kills them when it is destroyed, so a failed
 * expectation leaves no sleep running.
 */
#include "quorvelle/platform/process_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/process.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;

// Children that are killed and collected when the test ends, however it ends.
class Children {
 public:
  ~Children() {
    for (auto& child : children_) {
      // A pid of 0 or below would make kill signal a process group or every reachable process, so
      // such ids are skipped.
      if (child->pid() > 0) ::kill(child->pid(), SIGKILL);
    }
  }
  pid_t start(const fs::path& program) {
    SpawnOptions options;
    options.executable = program;
    options.arguments = {"60"};
    options.input = ChildStream::null();
    return children_.emplace_back(std::make_unique<ChildProcess>(spawnProcess(options)))->pid();
  }
  void stop(pid_t pid) {
    for (auto& child : children_) {
      if (pid <= 0 || child->pid() != pid) continue;
      ::kill(pid, SIGKILL);
      child->wait();
    }
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST(ProcessInfoTest, CountsTheProcessesRunningOneProgramFile) {
  testing::TempDir dir;
  // Two copies of one program: the same bytes, but each its own file.
  const fs::path first = dir / "First.app/Contents/MacOS/prog";
  const fs::path second = dir / "Second.app/Contents/MacOS/prog";
  for (const fs::path& copy : {first, second}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/sleep", copy);
  }
  fs::create_symlink(first, dir / "link");

  Children children;
  EXPECT_EQ(countProcessesRunning(first, ::getpid()), 0);
  pid_t a = children.start(first);
  pid_t b = children.start(first);
  children.start(second);

  struct Case {
    const char* name;
    fs::path program;
    pid_t excluding;
    int64_t count;
  };
  // Excluding a leaves only b; the link resolves to first, so it counts first's two children; a
  // missing path counts 0 rather than throwing.
  const Case cases[] = {
      {"both of the first", first, ::getpid(), 2},
      {"one excluded", first, a, 1},
      {"the other copy", second, ::getpid(), 1},
      {"through a link", dir / "link", ::getpid(), 2},
      {"no such file", dir / "missing", ::getpid(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countProcessesRunning(c.program, c.excluding), c.count);
  }

  // A process that ended, and was collected, is no longer counted.
  children.stop(b);
  EXPECT_EQ(countProcessesRunning(first, ::getpid()), 1);
  children.stop(a);
  EXPECT_EQ(countProcessesRunning(first, ::getpid()), 0);
}

}  // namespace
}  // namespace quorvelle::platform
