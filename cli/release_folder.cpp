/*
 * Resolves the folder of this build's product for a release channel under a release root, refusing
 * any channel name that UpdateChannel::isChannelName rejects for that product.
 */
#include "cli/release_folder.h"

#include "location/update_channel.h"
#include "release/update_error.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

ReleaseFolder ReleaseFolder::of(const fs::path& root, const std::optional<std::string>& channel) {
  // An absent channel means the stable channel's name.
  const std::string name = channel.value_or(UpdateChannel::stableChannel);
  if (!UpdateChannel::isChannelName(UpdateChannel::macProduct, name)) {
    throw UpdateError("channel_name", name + " is not a release channel of " + UpdateChannel::macProduct +
                                          " (a-z, 0-9 and -, making a product name with it)");
  }
  return ReleaseFolder(root / UpdateChannel::releaseFolder(UpdateChannel::macProduct, name));
}

}  // namespace quorvelle::cli
