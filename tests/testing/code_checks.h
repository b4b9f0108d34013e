// Code checks for tests that stage or install bundles with no platform signature: one passes
// every bundle, one refuses every bundle. Both count their calls; any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>

#include "quorvelle/release/update_code_check.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle::testing {

class PassingCodeCheck : public UpdateCodeCheck {
 public:
  void verify(const std::filesystem::path&) const override { ++calls; }
  mutable std::atomic<int> calls{0};
};

// Throws UpdateError "code_signature" with `detail`, or with the bundle's path when none is given.
class RefusingCodeCheck : public UpdateCodeCheck {
 public:
  RefusingCodeCheck() = default;
  explicit RefusingCodeCheck(std::string detail) : detail_(std::move(detail)) {}
  void verify(const std::filesystem::path& bundle) const override {
    ++calls;
    throw UpdateError(UpdateErrorCode::codeSignature, detail_.empty() ? bundle.string() : detail_);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::string detail_;
};

}  // namespace quorvelle::testing
