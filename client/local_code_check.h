// The code check of a platform without a platform code signature (this Linux build).
//
// There is nothing like codesign here, so this check proves much less than the macOS one: it only
// makes sure that the staged bundle is a real folder (not a link) holding a Contents/MacOS folder,
// so that a swap never puts something in place of the app that cannot be started. What protects
// the release is checked before it: the envelope's signature against the built-in keys and every
// file's size and SHA-256 against the signed manifest.
#pragma once

#include <filesystem>

#include "quorvelle/release/update_code_check.h"

namespace quorvelle {

class LocalCodeCheck : public UpdateCodeCheck {
 public:
  // Throws UpdateError "code_signature" naming what is missing. Any thread.
  void verify(const std::filesystem::path& bundle) const override;
};

}  // namespace quorvelle
