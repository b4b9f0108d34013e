// This platform's choice of code check; a macOS build uses code_check_mac.cpp (CodesignCheck).
#include <sys/stat.h>

#include "client/local_code_check.h"
#include "release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

void LocalCodeCheck::verify(const fs::path& bundle) const {
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UpdateError("code_signature", "not a bundle folder: " + bundle.string());
  }
  fs::path program = bundle / "Contents" / "MacOS";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UpdateError("code_signature", "no Contents/MacOS folder in " + bundle.string());
  }
}

std::shared_ptr<const UpdateCodeCheck> platformCodeCheck() { return std::make_shared<LocalCodeCheck>(); }

}  // namespace quorvelle
