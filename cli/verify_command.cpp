// verify --root ROOT [--keys KEYS] [--channel NAME]: checks a release folder the way a client will
// see it. Its lines and statuses are a contract release scripts rely on, so it reports with the
// bare codes and details; QuorvelleRelease verify explains the same check (cli/release_verify.cpp).
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "releasing/release_folder.h"
#include "releasing/store_packs.h"
#include "quorvelle/location/update_paths.h"
#include "platform/files.h"
#include "quorvelle/release/update_keys.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

int verify(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  std::optional<std::string> keysFile = argument(args, "--keys");
  // The file's keys replace the built-in ones; a file without a "keys" list holds none, so every
  // signature then fails as it would in an app built with that file.
  std::shared_ptr<const UpdateKeys> keys = keysFile ? UpdateKeys::parse(platform::readFile(*keysFile)) : UpdateKeys::builtIn();
  const ReleaseFolder folder = ReleaseFolder::of(root, argument(args, "--channel"));
  UpdateManifest release = openRelease(folder, *keys);
  StoreCheck store = checkStore(folder.store(), release, BadPatches::refuse);
  if (store.fault) {
    printError("missing or wrong: " + store.fault->file.path);
    return 1;
  }
  if (const PackCheck packs = checkPacks(folder.store(), release); packs.fault) {
    printError("pack missing or wrong: " + *packs.fault);
    return 1;
  }
  std::cout << releaseSummary(release) << "\n" << std::flush;
  return 0;
}

}  // namespace quorvelle::cli
