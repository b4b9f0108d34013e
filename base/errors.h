// One way to turn an errno into an exception, so that every file error reads the same.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelle::base {

// Throws std::filesystem::filesystem_error for `err` with `what` (the operation) and `path`.
[[noreturn]] void throwErrno(int err, const std::string& what, const std::filesystem::path& path = {});

// The printable description of any exception, as the module shows errors: UpdateError prints its
// code and detail, everything else its own what().
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);

}  // namespace quorvelle::base
