// The replaceable code-signature seam: a staged bundle must pass it before it may replace the
// running app. It is run once after staging and once more by the helper before the swap, so it
// sits below both; the checks themselves live in client/ (codesign_check.h, local_code_check.h).
#pragma once

#include <filesystem>

namespace quorvelle {

class UpdateCodeCheck {
 public:
  virtual ~UpdateCodeCheck() = default;
  // Returns when `bundle` (the .app folder itself) passes; throws UpdateError "code_signature".
  // May block. Any thread.
  virtual void verify(const std::filesystem::path& bundle) const = 0;
};

}  // namespace quorvelle
