// The outcome of the last install attempt as the helper recorded it in state.json, as the app
// shows it once.
#pragma once

#include <string>

namespace quorvelle {

struct UpdateLastResult {
  std::string result;
  std::string version;
  std::string detail;

  friend bool operator==(const UpdateLastResult&, const UpdateLastResult&) = default;
};

}  // namespace quorvelle
