/*
 * Makes a bundle's work folder and the hidden folder that holds it private to this user. Folders
 * above them are made in the ordinary way. The hidden folder and then the work folder are each
 * checked by platform::makePrivateFolder, and each verdict other than ok becomes a
 * workFolderUnsafe UpdateError naming the folder and the reason.
 */
#include "location/work_folder.h"

#include "platform/disk.h"
#include "platform/private_files.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

void makeOne(const fs::path& folder) {
  // Each of the four verdicts has its own case. Only ok returns, and the rest throw with a reason
  // matched to the verdict.
  switch (platform::makePrivateFolder(folder)) {
    case platform::FolderTrust::ok:
      return;
    case platform::FolderTrust::notFolder:
      throw UpdateError(UpdateErrorCode::workFolderUnsafe, folder.string() + " is not a folder");
    case platform::FolderTrust::foreignOwner:
      throw UpdateError(UpdateErrorCode::workFolderUnsafe, folder.string() + " belongs to another user");
    case platform::FolderTrust::openToOthers:
      throw UpdateError(UpdateErrorCode::workFolderUnsafe, folder.string() + " can be written by other users");
  }
}

}  // namespace

void makeWorkFolder(const UpdatePaths& paths) {
  const fs::path work = paths.workFolder();
  // Folders above the hidden one are the user's own business, made as any program would.
  platform::disk::create_directories(work.parent_path().parent_path());
  // The hidden folder is checked first, so the work folder is never made inside a folder that
  // another user controls.
  makeOne(work.parent_path());
  makeOne(work);
}

}  // namespace quorvelle
