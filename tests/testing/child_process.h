// Runs a program as a real child process for the tests and collects its standard output, standard
// error and exit status.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvelle::testing {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) and waits for it; after `timeout` times timeScale() it is killed
// with SIGKILL, together with whatever it started in its process group (its own).
// `extraEnv` holds NAME=value entries added to this process's environment for the child.
// `started`, when given, is called with the child's process id as soon as it runs (on this
// thread), for a test that signals it. Throws std::runtime_error when it cannot be started.
ChildResult runChild(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120),
                     const std::vector<std::string>& extraEnv = {}, const std::function<void(int pid)>& started = {});

}  // namespace quorvelle::testing
