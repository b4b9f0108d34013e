// This process's ready path: the value QUORVELLE_UPDATE_READY had when the process started. It is
// read once, and taken out of the C library's environment at that moment, before main and any
// other thread run: nothing this process starts inherits it, and nothing changes the environment
// while threads read it. From then on it is a process variable behind its own mutex. Any thread.
#pragma once

#include <optional>
#include <string>

namespace quorvelle::UpdateReady {

// The kept path; nothing when the variable was not set or has been cleared.
std::optional<std::string> readyPath();

// Points this process's ready signal at `path` (the service does, for a version nobody judged
// yet), or clears it with nothing.
void setReadyPath(std::optional<std::string> path);

}  // namespace quorvelle::UpdateReady
