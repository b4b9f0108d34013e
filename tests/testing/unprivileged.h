// Test code run as a user without privileges: permission bits never refuse root, and CI runs the
// tests as root, so a test of what they refuse drops its privileges for that part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvelle::testing {

// "nobody" on Debian.
inline constexpr uid_t unprivilegedUser = 65534;
inline constexpr gid_t unprivilegedGroup = 65534;

// Runs `body` as a user without privileges: here when this process is not root, else in a forked
// child that first drops to unprivilegedUser and unprivilegedGroup with no other groups. Failures
// inside the child are printed by the child and add one failure to the calling test. Returns why
// the body could not run (privileges that cannot be dropped), nothing when it ran.
std::optional<std::string> runUnprivileged(const std::function<void()>& body);

// When this process is root, gives `path` and everything in it to unprivilegedUser, so that only
// permission bits decide what runUnprivileged's body may do there. The folders above `path` must
// let that user pass (a TempDir's parent does). Throws filesystem_error.
void handOver(const std::filesystem::path& path);

}  // namespace quorvelle::testing
