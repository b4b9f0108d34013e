// manifest --app APP --version V --out ROOT: the unsigned part of a release, a content store of
// files named by their SHA-256 plus the canonical manifest.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "releasing/content_store.h"
#include "releasing/release_folder.h"
#include "releasing/store_packs.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/platform/build_config.h"
#include "platform/bundle_info.h"
#include "platform/crash_point.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "base/ordered_work.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle::cli {

namespace {

namespace fs = std::filesystem;

const std::string exePath = std::string("Contents/MacOS/") + build::executableName;

// One worker per core: each content's copy, hash and compression run on one.
size_t storeWorkers() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64); }

}  // namespace

int manifest(const Arguments& args) {
  std::string appText = need(args, "--app");
  std::string version = need(args, "--version");
  std::string outText = need(args, "--out");
  fs::path app = standardised(appText);
  fs::path root = standardised(outText);
  const std::string product = UpdateChannel::macProduct;

  auto channel = UpdateChannel::read(app, Environment{});
  if (!channel || channel->product != product) {
    printError(app.string() + " has no " + UpdateChannel::fileName + " for " + product +
               " (write it with QuorvelleRelease channel --app <bundle> --product " + product + " --source <url>)");
    return 1;
  }

  auto stated = platform::bundleInfoString(app, "CFBundleShortVersionString");
  if (!stated || *stated != version) {
    printError("the bundle says version " + stated.value_or("none") + ", not " + version);
    return 1;
  }

  UpdateManifest release = UpdateManifest::fromFolder(app, product, version, exePath);
  release.check();

  const ReleaseFolder folder = ReleaseFolder::of(root, argument(args, "--channel"));
  const fs::path store = folder.store();
  platform::disk::create_directories(store);

  // Each new content once, in manifest order, copied and compressed on every core: hashing,
  // copying and brotli are each bound by one core per file. After a failure no further content
  // starts, and the contents completed are still published: they are valid, and a later run skips
  // them.
  std::vector<const UpdateFile*> fresh;
  std::set<std::string> seen;
  for (const UpdateFile& file : release.files) {
    if (seen.insert(file.sha256).second && !platform::itemExists(store / file.sha256)) fresh.push_back(&file);
  }
  ContentStoreBatch batch(store);
  try {
    base::forEachInOrder(fresh.size(), storeWorkers(), [&](size_t i) {
      batch.add(app / fresh[i]->path, *fresh[i]);
      return true;
    });
  } catch (...) {
    try {
      batch.publish();
    } catch (...) {
    }
    throw;
  }
  batch.publish();
  platform::crashPoint("manifest_store_published");
  // From the store's checked copies, once they are all in place.
  writeStorePacks(store, release, storeWorkers());

  const fs::path manifestFile = folder.manifest(version);
  platform::writeFileAtomically(manifestFile, release.toBytes());

  std::cout << product << " " << version << ": " << release.files.size() << " files ("
            << release.totalSize() / 1024 << " KB), " << fresh.size() << " new; not signed yet\n"
            << manifestFile.string() << "\n"
            << std::flush;
  return 0;
}

}  // namespace quorvelle::cli
