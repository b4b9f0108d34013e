// The helper's record of an install under way, written before the bundles are swapped and removed
// once the outcome is saved. Whoever finds it later (the next helper run, the app's next start)
// knows that the install was interrupted and which bundle is which, wherever each one now is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_moves.h"

namespace quorvelle {

struct InstallJournal {
  // "install" until the new version is judged; "rollback" once the helper decided to go back.
  std::string phase = "install";
  std::string version;  // the release being installed; names W/update-V and W/failed-V-S
  std::string stamp;    // the run's stamp; names W/prev-S and W/failed-V-S
  int64_t at = 0;       // when the install began, milliseconds since 1970
  // The bundles by identity, so that a rename cannot hide which one is where.
  platform::ItemId oldBundle;
  platform::ItemId newBundle;

  // Nothing when the file is missing or damaged. Never follows a link.
  static std::optional<InstallJournal> load(const std::filesystem::path& file);
  // Atomic and flushed. Throws the platform's file errors.
  void save(const std::filesystem::path& file) const;
};

}  // namespace quorvelle
