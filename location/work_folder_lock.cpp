#include "location/work_folder_lock.h"

#include "location/work_folder.h"

namespace quorvelle {

std::optional<WorkFolderLock> WorkFolderLock::tryTake(const UpdatePaths& paths) {
  // Locked only once it is known to be this user's own: a folder someone else controls could be
  // swapped under the lock.
  makeWorkFolder(paths);
  std::optional<platform::FolderLock> lock = platform::FolderLock::tryLock(paths.workFolder());
  if (!lock) return std::nullopt;
  return WorkFolderLock(std::move(*lock));
}

}  // namespace quorvelle
