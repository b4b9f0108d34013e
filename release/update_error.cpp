#include "quorvelle/release/update_error.h"

namespace quorvelle {

UpdateError::UpdateError(std::string code, std::optional<std::string> detail)
    : code_(std::move(code)), detail_(std::move(detail)), description_(code_) {
  if (detail_) description_ += ": " + *detail_;
}

}  // namespace quorvelle
