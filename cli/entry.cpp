#include "cli/entry.h"

#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace quorvelle::cli {

void runOnWorker(Dispatcher dispatch, int argc, char** argv) {
  Arguments args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  // std::exit flushes standard output; the process ends when the command does.
  std::thread([dispatch, args = std::move(args)] { std::exit(dispatch(args)); }).detach();
  platform::idleForever();
}

}  // namespace quorvelle::cli
