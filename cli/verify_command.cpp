// verify --root ROOT [--keys KEYS]: checks a release folder the way a client will see it.
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/release_folder.h"
#include "client/update_client.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "platform/files.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

std::string releaseSummary(const UpdateManifest& manifest) {
  // Insertion order is the member order of the line; values are escaped as JSON requires.
  nlohmann::ordered_json summary;
  summary["product"] = manifest.product;
  summary["version"] = manifest.version;
  summary["mandatory"] = manifest.mandatory;
  summary["minVersion"] = manifest.minVersion;
  summary["files"] = manifest.files.size();
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void checkEnvelopeSize(const std::string& envelope) {
  if (envelope.size() > static_cast<size_t>(UpdateClient::maxManifestBytes)) {
    throw UpdateError("manifest_too_large", "latest.json of " + std::to_string(envelope.size()) +
                                                " bytes; clients read at most " +
                                                std::to_string(UpdateClient::maxManifestBytes));
  }
}

int checkReleaseFolder(const fs::path& root, const UpdateKeys& keys) {
  fs::path productFolder = root / UpdateChannel::macProduct;
  std::string envelope = platform::readFile(productFolder / "latest.json");
  checkEnvelopeSize(envelope);
  UpdateManifest release = UpdateEnvelope::open(envelope, keys);

  fs::path store = productFolder / "files";
  for (const UpdateFile& file : release.files) {
    fs::path stored = store / file.sha256;
    if (!platform::itemExists(stored) || UpdateFiles::hash(stored) != file.sha256) {
      printError("missing or wrong: " + file.path);
      return 1;
    }
  }
  std::cout << releaseSummary(release) << "\n" << std::flush;
  return 0;
}

int verify(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  std::shared_ptr<const UpdateKeys> keys;
  if (auto keysFile = argument(args, "--keys")) {
    keys = UpdateKeys::parse(platform::readFile(*keysFile));
  } else {
    keys = UpdateKeys::builtIn();
  }
  return checkReleaseFolder(root, *keys);
}

}  // namespace quorvelle::cli
