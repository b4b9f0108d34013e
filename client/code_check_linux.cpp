// This platform's choice of code check; a macOS build uses code_check_mac.cpp (CodesignCheck).
#include "client/local_code_check.h"
#include "platform/disk.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

void LocalCodeCheck::verify(const fs::path& bundle) const {
  // Links are not followed: a link in place of either folder is not a bundle.
  auto isFolder = [](const fs::path& path) {
    std::error_code ignored;
    return platform::disk::is_directory(platform::disk::symlink_status(path, ignored));
  };
  if (!isFolder(bundle)) {
    throw UpdateError(UpdateErrorCode::codeSignature, "not a bundle folder: " + bundle.string());
  }
  fs::path program = bundle / "Contents" / "MacOS";
  if (!isFolder(program)) {
    throw UpdateError(UpdateErrorCode::codeSignature, "no Contents/MacOS folder in " + bundle.string());
  }
}

std::shared_ptr<const UpdateCodeCheck> platformCodeCheck() { return std::make_shared<LocalCodeCheck>(); }

}  // namespace quorvelle
