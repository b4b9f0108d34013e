// The platform's code checks behind the seam of quorvelle/release/update_code_check.h: codesign on macOS,
// and the choice of check for this build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quorvelle/platform/build_config.h"
#include "quorvelle/release/update_code_check.h"

namespace quorvelle {

// Runs codesign against the maker's code requirement. Blocks until the tool exits; all output is
// drained before waiting, so a chatty tool never stalls the check.
class CodesignCheck : public UpdateCodeCheck {
 public:
  explicit CodesignCheck(std::filesystem::path tool = "/usr/bin/codesign");

  static const std::string& team();        // build setting QUORVELLE_TEAM_ID
  static constexpr const char* identifier = build::bundleIdentifier;  // build setting QUORVELLE_BUNDLE_ID
  static const std::string& requirement();  // 221 characters with a 10-character team

  void verify(const std::filesystem::path& bundle) const override;

 private:
  std::filesystem::path tool_;
};

// The code check of this build's platform: CodesignCheck on macOS; on other systems, which have
// no platform code signature, see code_check_linux.cpp for what is checked.
std::shared_ptr<const UpdateCodeCheck> platformCodeCheck();

}  // namespace quorvelle
