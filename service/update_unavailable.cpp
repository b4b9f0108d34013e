/*
 * Names why updating is unavailable for an app. reasonName maps each Reason to a fixed snake_case
 * string. forChannel walks the channel checks in order and returns the first refused step with a
 * detail string: the channel file's presence, then the off file, the JSON parse, the product, the
 * source with its environment override, and the mirrors.
 */
#include "quorvelle/service/update_unavailable.h"

#include <vector>

#include "quorvelle/location/update_paths.h"
#include "base/errors.h"
#include "platform/files.h"
#include "base/json.h"
#include "base/url.h"

namespace quorvelle {

namespace fs = std::filesystem;

const char* reasonName(UpdateUnavailable::Reason reason) {
  using Reason = UpdateUnavailable::Reason;
  switch (reason) {
    case Reason::noChannel: return "no_channel";
    case Reason::switchedOff: return "switched_off";
    case Reason::badChannel: return "bad_channel";
    case Reason::badProduct: return "bad_product";
    case Reason::badSource: return "bad_source";
    case Reason::platformFailure: return "platform_failure";
    case Reason::badReleaseChannel: return "bad_release_channel";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

// UpdateChannel::read stays the one judge of a channel; this only retraces its steps to name the
// first one that refused, so a rule added there without a step here reads as badChannel.
UpdateUnavailable UpdateUnavailable::forChannel(const fs::path& app, const Environment& environment) {
  using Reason = UpdateUnavailable::Reason;
  try {
    UpdatePaths paths(app);
    fs::path file = UpdateChannel::channelFile(paths.live());
    if (!platform::itemExists(file)) return {Reason::noChannel, file.string()};
    // Checked after the channel file, so switchedOff is reported only when a channel file exists.
    if (platform::itemExists(paths.offFile())) return {Reason::switchedOff, paths.offFile().string()};

    base::Json json;
    try {
      json = base::parseJsonObject(platform::readFile(file));
    } catch (const std::exception& error) {
      return {Reason::badChannel, file.string() + ": " + base::describe(error)};
    }
    std::string product;
    try {
      product = base::readString(json, "product");
    } catch (const std::exception&) {
      return {Reason::badProduct, file.string() + ": product is not a string"};
    }
    if (!UpdateChannel::isProductName(product)) return {Reason::badProduct, product};

    std::string source;
    try {
      source = base::readString(json, "source", UpdateChannel::defaultSource());
    } catch (const std::exception&) {
      return {Reason::badSource, file.string() + ": source is not a string"};
    }
    auto variable = environment.find(UpdateChannel::sourceVariable);
    // An empty variable counts as unset, so the file's source or default stays.
    const bool replaced = variable != environment.end() && !variable->second.empty();
    if (replaced) source = variable->second;
    // Redacted before it goes into the detail string.
    if (!UpdateChannel::isAllowedSource(source)) return {Reason::badSource, base::redactedUrl(source)};
    std::vector<std::string> mirrors;
    try {
      mirrors = base::readStringList(json, "mirrors");
    } catch (const std::exception&) {
      return {Reason::badSource, file.string() + ": mirrors is not an array of strings"};
    }
    for (const std::string& mirror : mirrors) {
      // With a replaced source the mirrors are still parsed, but their values are not judged.
      if (!replaced && !UpdateChannel::isAllowedSource(mirror)) return {Reason::badSource, base::redactedUrl(mirror)};
    }
    // Returned when every retraced step passes, with only the file path as detail.
    return {Reason::badChannel, file.string()};
  } catch (const std::exception& error) {
    // Failures outside the inner steps, such as building the paths or checking existence, also
    // read as badChannel with the error's description.
    return {Reason::badChannel, base::describe(error)};
  }
}

}  // namespace quorvelle
