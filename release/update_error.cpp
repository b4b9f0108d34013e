/*
 * Maps each UpdateErrorCode to the snake_case text that UpdateError reports as its code(). The
 * tests compare against these texts, so changing one changes what callers see. The constructor
 * stores the code, its text and an optional detail. It joins them into one description, "code" or
 * "code: detail".
 */
#include "quorvelle/release/update_error.h"

#include <utility>

namespace quorvelle {

// Returns a fixed text for each enumerator. The same code always yields the same text.
std::string_view updateErrorText(UpdateErrorCode code) {
  // No default: a constant without its text does not compile (-Wswitch).
  switch (code) {
    case UpdateErrorCode::missingArgument:
      return "missing_argument";
    case UpdateErrorCode::manifestFormat:
      return "manifest_format";
    case UpdateErrorCode::manifestProduct:
      return "manifest_product";
    case UpdateErrorCode::manifestVersion:
      return "manifest_version";
    case UpdateErrorCode::manifestExe:
      return "manifest_exe";
    case UpdateErrorCode::manifestPath:
      return "manifest_path";
    case UpdateErrorCode::manifestHash:
      return "manifest_hash";
    case UpdateErrorCode::manifestLink:
      return "manifest_link";
    case UpdateErrorCode::manifestUnreadable:
      return "manifest_unreadable";
    case UpdateErrorCode::manifestTooLarge:
      return "manifest_too_large";
    case UpdateErrorCode::manifestChannel:
      return "manifest_channel";
    case UpdateErrorCode::manifestRollout:
      return "manifest_rollout";
    case UpdateErrorCode::minVersion:
      return "min_version";
    case UpdateErrorCode::minSystemVersion:
      return "min_system_version";
    case UpdateErrorCode::notesLanguage:
      return "notes_language";
    case UpdateErrorCode::notesUnreadable:
      return "notes_unreadable";
    // These two are the codes UpdateEnvelope::open throws before the manifest bytes are parsed:
    // the first for unreadable text, the second for a signature that fails.
    case UpdateErrorCode::envelopeUnreadable:
      return "envelope_unreadable";
    case UpdateErrorCode::signatureInvalid:
      return "signature_invalid";
    case UpdateErrorCode::keysUnreadable:
      return "keys_unreadable";
    case UpdateErrorCode::keysEmpty:
      return "keys_empty";
    case UpdateErrorCode::keyUnreadable:
      return "key_unreadable";
    case UpdateErrorCode::keyUnknown:
      return "key_unknown";
    case UpdateErrorCode::keyUntrusted:
      return "key_untrusted";
    case UpdateErrorCode::channelName:
      return "channel_name";
    case UpdateErrorCode::channelProduct:
      return "channel_product";
    case UpdateErrorCode::channelSource:
      return "channel_source";
    case UpdateErrorCode::workFolderUnsafe:
      return "work_folder_unsafe";
    case UpdateErrorCode::noRelease:
      return "no_release";
    case UpdateErrorCode::checkFailed:
      return "check_failed";
    case UpdateErrorCode::releaseChannel:
      return "release_channel";
    case UpdateErrorCode::releaseExpired:
      return "release_expired";
    case UpdateErrorCode::releaseFromFuture:
      return "release_from_future";
    case UpdateErrorCode::releaseReplayed:
      return "release_replayed";
    case UpdateErrorCode::versionOlder:
      return "version_older";
    case UpdateErrorCode::downloadFailed:
      return "download_failed";
    case UpdateErrorCode::sizeMismatch:
      return "size_mismatch";
    case UpdateErrorCode::hashMismatch:
      return "hash_mismatch";
    case UpdateErrorCode::stagedMissing:
      return "staged_missing";
    case UpdateErrorCode::stagedExtra:
      return "staged_extra";
    case UpdateErrorCode::patchUnreadable:
      return "patch_unreadable";
    case UpdateErrorCode::codeSignature:
      return "code_signature";
    case UpdateErrorCode::updateRunning:
      return "update_running";
    case UpdateErrorCode::startTimeout:
      return "start_timeout";
    case UpdateErrorCode::noWrite:
      return "no_write";
    case UpdateErrorCode::otherCopies:
      return "other_copies";
    case UpdateErrorCode::noHelper:
      return "no_helper";
    case UpdateErrorCode::credentialsMissing:
      return "credentials_missing";
    case UpdateErrorCode::patchesBack:
      return "patches_back";
    case UpdateErrorCode::patchOrphaned:
      return "patch_orphaned";
    case UpdateErrorCode::publishBusy:
      return "publish_busy";
    case UpdateErrorCode::publishConflict:
      return "publish_conflict";
    case UpdateErrorCode::publishMismatch:
      return "publish_mismatch";
    case UpdateErrorCode::publishPartSize:
      return "publish_part_size";
    case UpdateErrorCode::publishPrefix:
      return "publish_prefix";
    case UpdateErrorCode::storeFileMissing:
      return "store_file_missing";
    case UpdateErrorCode::storeFileWrong:
      return "store_file_wrong";
    case UpdateErrorCode::verifyUrl:
      return "verify_url";
  }
  // Reached only for a value that is none of the enumerators, such as an integer cast to the enum.
  return "unknown";
}

// description_ starts as a copy of code_. This relies on code_ being declared before description_,
// because members are initialised in declaration order, not in the order the initialiser list
// shows.
UpdateError::UpdateError(UpdateErrorCode code, std::optional<std::string> detail)
    : kind_(code), code_(updateErrorText(code)), detail_(std::move(detail)), description_(code_) {
  // With a detail the text is joined after ": ". For example, manifestVersion with "14.5 or so"
  // reads "manifest_version: 14.5 or so".
  if (detail_) description_ += ": " + *detail_;
}

}  // namespace quorvelle
