// The one-install lock: whoever holds it owns a bundle's work folder (its bundles, state, journal
// and staging), so that two helpers, a helper and staging, or two copies of the app never act on
// it at once. Taken without waiting; released when the object goes or the process ends, a kill
// included, so a crashed holder never blocks the next run.
#pragma once

#include <optional>

#include "quorvelle/location/update_paths.h"
#include "platform/locks.h"

namespace quorvelle {

class WorkFolderLock {
 public:
  // Makes the work folder as makeWorkFolder does (work_folder.h), then takes its lock. Nothing when
  // another process holds it. Throws what makeWorkFolder throws, or the platform's file error when
  // the folder cannot be opened or locked.
  static std::optional<WorkFolderLock> tryTake(const UpdatePaths& paths);

 private:
  explicit WorkFolderLock(platform::FolderLock lock) : lock_(std::move(lock)) {}
  platform::FolderLock lock_;
};

}  // namespace quorvelle
