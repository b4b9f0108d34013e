// The process environment: reading one variable, removing one, and the whole list that a child
// is given. The C library's environment is shared by every thread and not guarded: unsetting
// belongs to start-up, before other threads read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvelle::platform {

// The value of `name`, empty when set to nothing; nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

// Removes `name` from the environment of this process and of every child it starts later. Only
// while no other thread runs (start-up): a lookup in another thread at the same time may read
// freed memory.
void unsetEnvironment(const char* name);
// Sets `name` to `value` in this process's environment, replacing any value. Only while no other
// thread runs, as unsetEnvironment.
void setEnvironment(const char* name, const std::string& value);

// The process environment as "NAME=value" entries, in the order the C library holds them.
std::vector<std::string> environmentEntries();

// environmentEntries without any entry for `name`: what a child gets that must not inherit it.
std::vector<std::string> environmentWithout(const std::string& name);

}  // namespace quorvelle::platform
