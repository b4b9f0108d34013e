// The module's one exception type: the update system itself refuses something.
// Platform errors (files, transport, JSON reader, launcher) keep their own exception types.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle {

// Every code the update system raises. Code compares these, never texts; the text of each
// (updateErrorText) is what is printed, logged, stored and read by scripts, and never changes.
enum class UpdateErrorCode {
  // a command line
  missingArgument,
  // the release manifest
  manifestFormat,
  manifestProduct,
  manifestVersion,
  manifestExe,
  manifestPath,
  manifestHash,
  manifestLink,
  manifestUnreadable,
  manifestTooLarge,
  manifestChannel,
  manifestRollout,
  minVersion,
  minSystemVersion,
  notesLanguage,
  notesUnreadable,
  // the envelope and keys
  envelopeUnreadable,
  signatureInvalid,
  keysUnreadable,
  keysEmpty,
  keyUnreadable,
  keyUnknown,
  keyUntrusted,
  // the channel and the work folder
  channelName,
  channelProduct,
  channelSource,
  workFolderUnsafe,
  // the release check
  noRelease,
  checkFailed,
  releaseChannel,
  releaseExpired,
  releaseFromFuture,
  releaseReplayed,
  versionOlder,
  // staging and installing
  downloadFailed,
  sizeMismatch,
  hashMismatch,
  stagedMissing,
  stagedExtra,
  patchUnreadable,
  codeSignature,
  updateRunning,
  startTimeout,
  // the service's hand-over
  noWrite,
  otherCopies,
  noHelper,
  credentialsMissing,
  // the release tool
  patchesBack,
  patchOrphaned,
  publishBusy,
  publishConflict,
  publishMismatch,
  publishPartSize,
  publishPrefix,
  storeFileMissing,
  storeFileWrong,
  verifyUrl,
};

// The code as the system writes it: lower-case words joined by underscores.
std::string_view updateErrorText(UpdateErrorCode code);

class UpdateError : public std::exception {
 public:
  explicit UpdateError(UpdateErrorCode code, std::optional<std::string> detail = std::nullopt);

  // The code as a constant, for deciding what to do.
  UpdateErrorCode kind() const { return kind_; }
  bool is(UpdateErrorCode code) const { return kind_ == code; }
  // The code's text, for showing and storing.
  const std::string& code() const { return code_; }
  const std::optional<std::string>& detail() const { return detail_; }
  // The code alone, or the code, ": " and the detail.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  UpdateErrorCode kind_;
  std::string code_;
  std::optional<std::string> detail_;
  std::string description_;
};

}  // namespace quorvelle
