// Facts about processes that the operating system keeps: this process's own command-line
// arguments, and which processes run a given program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::platform {

// This process's command-line arguments, program path first, exactly as it was started. Empty
// when the system does not tell. Never throws. Any thread.
std::vector<std::string> ownArguments();

// The program file this process runs, as the system knows it (links resolved); empty when the
// system does not tell. Never throws. Any thread.
std::filesystem::path ownExecutable();

// How many processes other than `excluding` run the program file `executable` (the same file,
// wherever it was started from); 0 when there is no such file. Counts only the processes this
// account may inspect. Throws std::system_error when the process list cannot be read. Any thread.
int64_t countProcessesRunning(const std::filesystem::path& executable, pid_t excluding);

// When process `pid` started, in the system's own units since boot: with the id, it tells a process
// from a later one that was given the same id. Nothing when no such process exists (or the system
// does not tell). Never throws. Any thread.
std::optional<uint64_t> processStartTime(pid_t pid);

}  // namespace quorvelle::platform
