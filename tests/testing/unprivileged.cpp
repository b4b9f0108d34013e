/*
 * Forks a root process so that the child drops to an unprivileged user before running a test body,
 * while the parent waits and turns the outcome into a result. The child reports through its exit
 * code: a set of fixed codes for passed, failed, threw and could not drop. For a failed drop it
 * also writes the reason into a pipe. The parent reads that pipe until end of file, then reaps the
 * child. A failed drop comes back as a reason to skip, and any other bad exit adds one failure to
 * the current test.
 */
#include "tests/testing/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include "platform/process.h"

namespace quorvelle::testing {

namespace fs = std::filesystem;

namespace {

// Exit codes of the child; any other code is the body's own end.
constexpr int bodyPassed = 0;
constexpr int bodyFailed = 1;
constexpr int bodyThrew = 2;
constexpr int cannotDrop = 77;

// GoogleTest assertions do not throw, so the child compares this count before and after the body
// to learn whether it failed.
int failuresSoFar() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return 0;
  int failed = 0;
  for (int i = 0; i < test->result()->total_part_count(); ++i) failed += test->result()->GetTestPartResult(i).failed();
  return failed;
}

// _exit skips destructors and exit handlers inherited from the parent, so buffered output is
// flushed first or it would be lost.
[[noreturn]] void leave(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

std::optional<std::string> runUnprivileged(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return std::nullopt;
  }
  // The child says through this why it could not drop its privileges.
  platform::Pipe pipe = platform::Pipe::create();
  // Flushing before fork keeps buffered output from being printed twice, once by each process.
  std::cout.flush();
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "cannot fork");
  if (child == 0) {
    pipe.readEnd.reset();
    // Groups first: they can only be changed while still root. Then the user, which must stick.
    const char* step = nullptr;
    if (::setgroups(0, nullptr) != 0) step = "setgroups";
    else if (::setgid(unprivilegedGroup) != 0) step = "setgid";
    else if (::setuid(unprivilegedUser) != 0) step = "setuid";
    else if (::geteuid() != unprivilegedUser || ::setuid(0) == 0) step = "root regained";
    if (step) {
      std::string why = std::string(step) + ": " + std::strerror(errno);
      (void)!::write(pipe.writeEnd.get(), why.data(), why.size());
      leave(cannotDrop);
    }
    // Closing the write end here lets the parent's read reach end of file before the body
    // finishes.
    pipe.writeEnd.reset();
    int before = failuresSoFar();
    try {
      body();
    } catch (const std::exception& error) {
      std::cout << "the unprivileged part threw: " << error.what() << std::endl;
      leave(bodyThrew);
    } catch (...) {
      std::cout << "the unprivileged part threw" << std::endl;
      leave(bodyThrew);
    }
    leave(failuresSoFar() > before ? bodyFailed : bodyPassed);
  }
  // The parent must close its own write end, or the read below would never see end of file.
  pipe.writeEnd.reset();
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    why.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The reason read from the pipe is empty unless the child wrote one before exiting.
  if (WIFEXITED(status) && WEXITSTATUS(status) == cannotDrop) return "cannot run as user " + std::to_string(unprivilegedUser) + " (" + why + ")";
  // A signal or any nonzero exit, including the body's own exit code, counts as one failure here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != bodyPassed)
    ADD_FAILURE() << "the part run as user " << unprivilegedUser << " failed (status " << status
                  << "); its failures are printed above";
  return std::nullopt;
}

void handOver(const fs::path& path) {
  if (::geteuid() != 0) return;
  auto give = [](const fs::path& item) {
    // lchown changes a link itself, never its target, so links in the tree cannot hand over files
    // outside it.
    if (::lchown(item.c_str(), unprivilegedUser, unprivilegedGroup) != 0)
      throw fs::filesystem_error("cannot hand over", item, std::error_code(errno, std::generic_category()));
  };
  give(path);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) give(entry.path());
}

}  // namespace quorvelle::testing
