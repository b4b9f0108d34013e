// The process set-up shared by the tool's executables: the command runs on one worker thread that
// ends the process with its status, while the main thread stays idle for the platform.
#pragma once

#include "cli/commands.h"

namespace quorvelle::cli {

using Dispatcher = int (*)(const Arguments& args);

// Runs `dispatch` with the process arguments (program path dropped) on one detached worker, which
// calls std::exit with its result. Never returns; the calling (main) thread runs no command code.
[[noreturn]] void runOnWorker(Dispatcher dispatch, int argc, char** argv);

}  // namespace quorvelle::cli
