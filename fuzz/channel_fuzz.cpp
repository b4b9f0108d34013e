// UpdateChannel::read of a bundle whose channel file holds the input up to its first NUL byte; the
// rest, when there is one, is the QUORVELLE_UPDATE_SOURCE override. read never throws, and a
// channel it returns has a valid product, an allowed source (the override when it is not empty)
// and URLs that can be formed.
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "tests/testing/temp_dir.h"

using quorvelle::UpdateChannel;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvelle::testing::TempDir folder;
  static const fs::path app = folder / "Quorvelle.app";
  static const fs::path channelFile = UpdateChannel::channelFile(app);

  std::string_view text = quorvelle::fuzz::asText(data, size);
  size_t cut = text.find('\0');
  std::string_view fileText = text.substr(0, cut);
  quorvelle::Environment environment;
  std::optional<std::string> override;
  if (cut != std::string_view::npos) {
    override = std::string(text.substr(cut + 1));
    environment[UpdateChannel::sourceVariable] = *override;
  }
  quorvelle::testing::writeFile(channelFile, fileText);

  std::optional<UpdateChannel> channel;
  try {
    channel = UpdateChannel::read(app, environment);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "read threw: %s\n", error.what());
    std::abort();
  }
  if (!channel) return 0;

  FUZZ_CHECK(UpdateChannel::isProductName(channel->product));
  FUZZ_CHECK(UpdateChannel::isAllowedSource(channel->source));
  if (override && !override->empty()) FUZZ_CHECK(channel->source == *override);
  FUZZ_CHECK(channel->app == quorvelle::UpdatePaths(app).live());
  FUZZ_CHECK(channel->sourceBase().ends_with("/"));
  FUZZ_CHECK(channel->latestURL().ends_with("/" + channel->product + "/latest.json"));
  std::string hash(64, 'a');
  FUZZ_CHECK(channel->fileURL(hash).ends_with("/" + channel->product + "/files/" + hash));
  return 0;
}
