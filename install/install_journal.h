// The helper's record of an install under way, written before the bundles are swapped and removed
// once the outcome is saved. Whoever finds it later (the next helper run, the app's next start)
// knows that the install was interrupted and which bundle is which, wherever each one now is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_moves.h"
#include "platform/process.h"

namespace quorvelle {

// One bundle as the journal knows it: where it was first seen and what tells it from an item that
// later got the same inode.
struct JournalBundle {
  platform::ItemId id;
  std::string mark;  // platformless text from bundleMark; empty in journals of older helpers

  // The bundle at `path` now, or nothing when nothing is there.
  static std::optional<JournalBundle> at(const std::filesystem::path& path);
  // Whether the item at `path` is this bundle: same device and inode and, when this record has a
  // mark, the same mark.
  bool isAt(const std::filesystem::path& path) const;
};

// A start of the new version that still awaits its judgement: it is recorded before the start, so
// that no later run starts the version again, and it is judged by its ready file alone.
struct JournalStart {
  std::string token;      // names the ready file, W/ready-<token>
  pid_t pid = 0;          // 0 until the start has returned
  uint64_t pidStart = 0;  // the process's start time (platform units), 0 when not known
  // Started in health-check mode: nobody looks at it, so whoever judges it stops it afterwards.
  bool healthCheck = false;
};

// install until the new version is judged; rollback once the helper decided to go back. Stored as
// "install" and "rollback".
enum class JournalPhase { install, rollback };

struct InstallJournal {
  JournalPhase phase = JournalPhase::install;
  std::string version;  // the release being installed; names W/update-V and W/failed-V-S
  std::string stamp;    // the run's stamp; names W/prev-S and W/failed-V-S
  int64_t at = 0;       // when the install began, milliseconds since 1970
  // The bundles by identity, so that a rename cannot hide which one is where.
  JournalBundle oldBundle;
  JournalBundle newBundle;
  std::optional<JournalStart> started;

  // Nothing when the file is missing or damaged. Never follows a link.
  static std::optional<InstallJournal> load(const std::filesystem::path& file);
  // Atomic and flushed. Throws the platform's file errors.
  void save(const std::filesystem::path& file) const;
};

}  // namespace quorvelle
