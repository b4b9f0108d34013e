// Where an installed app looks for its updates and under which product name: read from
// Contents/Resources/update-channel.json in the bundle.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/platform/build_config.h"

namespace quorvelle {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment processEnvironment();

struct UpdateChannel {
  std::string product;
  std::string source;
  std::filesystem::path app = "/";
  // The release channel the app chose at run time: "stable" reads the product's folder, any other
  // the folder named after the product and the channel ("kivran-mac-beta"). Not stored here: the
  // app keeps its choice and passes it in.
  std::string releaseChannel = stableChannel;
  // Further release directories tried in order after `source` when it fails ("mirrors" in the
  // file; an older module reads only "source"). Empty when the environment replaces the source.
  std::vector<std::string> mirrors = {};

  static constexpr const char* fileName = "update-channel.json";
  static constexpr const char* offFileName = "no_updates";
  static constexpr const char* macProduct = build::productName;  // build setting QUORVELLE_PRODUCT
  static constexpr const char* sourceVariable = "QUORVELLE_UPDATE_SOURCE";
  static constexpr const char* stableChannel = "stable";
  static const std::string& defaultSource();

  static std::filesystem::path channelFile(const std::filesystem::path& app);
  // Nothing when there is no usable channel; never throws.
  static std::optional<UpdateChannel> read(const std::filesystem::path& app, const Environment& environment);
  static std::optional<UpdateChannel> read(const std::filesystem::path& app) { return read(app, processEnvironment()); }
  // Writes the channel file (creating Contents/Resources); checks nothing. Throws file errors.
  static void write(const std::filesystem::path& app, const std::string& product, const std::string& source);
  // The same with mirrors, written as "mirrors" only when there are any.
  static void write(const std::filesystem::path& app, const std::string& product, const std::string& source,
                    const std::vector<std::string>& mirrors);

  static bool isProductName(std::string_view text);
  // Whether `channel` names a release channel of `product`: "stable", or a name that obeys the
  // product-name rule and makes a folder product-channel that does too.
  static bool isChannelName(std::string_view product, std::string_view channel);
  // The release folder below the source: the product for "stable", else product-channel.
  static std::string releaseFolder(const std::string& product, const std::string& channel);
  std::string folder() const { return releaseFolder(product, releaseChannel); }
  static bool isAllowedSource(std::string_view text);
  // Loopback by the channel's own rule: localhost, ::1, or a four-part 127.x.y.z.
  static bool isLoopbackHost(std::string_view host);

  // `source`, then the mirrors: every release directory, in the order they are tried.
  std::vector<std::string> sources() const;
  // This channel reading from `source` instead (one of sources()), without mirrors.
  UpdateChannel from(const std::string& source) const;

  std::string sourceBase() const;
  std::string latestURL() const;
  std::string fileURL(const std::string& path) const;
};

}  // namespace quorvelle
