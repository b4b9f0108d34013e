// Why an app bundle gets no update service: the answer forApp can give beside its nullptr, so that
// an app can say "updates are off" for the right reason instead of guessing from logs.
#pragma once

#include <filesystem>
#include <string>

#include "quorvelle/location/update_channel.h"

namespace quorvelle {

struct UpdateUnavailable {
  enum class Reason {
    noChannel,        // the bundle has no update-channel.json
    switchedOff,      // the no_updates file beside the bundle turns updates off
    badChannel,       // update-channel.json cannot be read or is not a JSON object
    badProduct,       // its product is missing or not a product name
    badSource,        // the source (the file's, the default or QUORVELLE_UPDATE_SOURCE) is not allowed
    platformFailure,  // the platform could not give a transport or threads
    badReleaseChannel,  // the release channel the app chose makes no folder name with the product
  };
  Reason reason = Reason::noChannel;
  std::string detail;  // the file, the refused text, or the platform's description

  // Says why UpdateChannel::read found no usable channel for `app`, checking in the order read
  // does. Only meaningful after read refused: a channel that reads well still gets an answer
  // (badChannel). Never throws.
  static UpdateUnavailable forChannel(const std::filesystem::path& app, const Environment& environment);
};

// "no_channel", "switched_off", "bad_channel", "bad_product", "bad_source", "platform_failure",
// "bad_release_channel".
const char* reasonName(UpdateUnavailable::Reason reason);

}  // namespace quorvelle
