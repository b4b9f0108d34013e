// The module's one exception type: the update system itself refuses something.
// Platform errors (files, transport, JSON reader, launcher) keep their own exception types.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quorvelle {

class UpdateError : public std::exception {
 public:
  explicit UpdateError(std::string code, std::optional<std::string> detail = std::nullopt);

  const std::string& code() const { return code_; }
  const std::optional<std::string>& detail() const { return detail_; }
  // The code alone, or the code, ": " and the detail.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string code_;
  std::optional<std::string> detail_;
  std::string description_;
};

}  // namespace quorvelle
