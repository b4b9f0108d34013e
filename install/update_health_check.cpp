/*
 * Health-check mode is on exactly when its environment variable exists and holds a non-empty
 * value.
 */
#include "quorvelle/install/update_health_check.h"

#include <optional>
#include <string>

#include "platform/environment.h"

namespace quorvelle::UpdateReady {

bool healthCheck() {
  std::optional<std::string> value = platform::environmentValue(healthCheckVariable);
  return value && !value->empty();
}

}  // namespace quorvelle::UpdateReady
