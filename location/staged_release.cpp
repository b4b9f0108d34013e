#include "location/staged_release.h"

#include "platform/files.h"
#include "platform/private_files.h"
#include "quorvelle/release/update_envelope.h"

namespace quorvelle {

UpdateManifest readStagedRelease(const UpdatePaths& paths, const UpdateKeys& keys) {
  UpdateManifest manifest = UpdateEnvelope::open(platform::readRegularFile(paths.pendingFile()), keys);
  if (manifest.awaitsFileList()) {
    // One byte past the signed size at most: attaching refuses any other length.
    const auto cap = static_cast<size_t>(manifest.fileList->size) + 1;
    manifest.attachFileList(platform::readFileUpTo(paths.pendingFileList(), cap, [](int64_t) {}));
  }
  return manifest;
}

}  // namespace quorvelle
