// Facts about this process that the operating system keeps: its own command-line arguments.
#pragma once

#include <string>
#include <vector>

namespace quorvelle::platform {

// This process's command-line arguments, program path first, exactly as it was started. Empty
// when the system does not tell. Never throws. Any thread.
std::vector<std::string> ownArguments();

}  // namespace quorvelle::platform
