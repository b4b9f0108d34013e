/*
 * Builds filesystem errors that report an errno, and the printable text of an exception.
 */
#include "base/errors.h"

#include <system_error>

namespace quorvelle::base {

void throwErrno(int err, const std::string& what, const std::filesystem::path& path) {
  std::error_code code(err, std::generic_category());
  // An empty path picks the form without a path, so the message names none.
  if (path.empty()) throw std::filesystem::filesystem_error(what, code);
  throw std::filesystem::filesystem_error(what, path, code);
}

std::string describe(const std::exception& error) { return error.what(); }

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Anything not derived from std::exception has no what() to show.
    return "unknown error";
  }
}

}  // namespace quorvelle::base
