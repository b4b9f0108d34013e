// The small memory shared by the app and the helper across runs: the last install outcome, the
// versions never to offer again, and the kept previous bundles. Lives in state.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle {

struct UpdateState {
  std::string lastResult;
  std::string lastVersion;
  std::string lastDetail;
  int64_t lastAt = 0;
  bool lastShown = false;
  std::vector<std::string> skipVersions;
  std::vector<std::string> madePrevious;
  // The newest `issued` stamp of a release this install has accepted, so that an older signed
  // latest.json served again (by a stale mirror or cache) is refused. 0: none yet. Written only
  // when set, so that a state without it reads exactly as before.
  int64_t highestIssued = 0;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;

  // The default state when the file is missing, unreadable or damaged, or is not a regular file
  // (a link is not followed); never throws.
  static UpdateState load(const std::filesystem::path& file);
  // Atomic; creates missing folders first. Every madePrevious entry loads back as the same bytes,
  // UTF-8 or not; in the text members a byte that is not UTF-8 becomes U+FFFD. Throws the
  // platform's file errors.
  void save(const std::filesystem::path& file) const;
  void record(const std::string& result, const std::string& version, const std::string& detail);

  std::string toJSON() const;
};

}  // namespace quorvelle
