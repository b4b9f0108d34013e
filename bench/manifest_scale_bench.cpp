// Checking and staging the largest release that fits in an envelope (about 15,000 files with
// these paths, all unchanged, so staging reuses every one) against a tenth of it, over loopback:
// linear work grows ten times, quadratic a hundred. Prints both times and their ratio.
//
//   manifest_scale_bench
//
// Not a test: run by hand.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/update_client.h"
#include "platform/sha256.h"
#include "release/update_envelope.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace fs = std::filesystem;
using namespace quorvelle;

namespace {

const std::string product = "kivran-mac";

// Seconds to check for and stage a release of the script bundle with `count` small files added,
// each present in the live bundle and the store.
double checkAndStage(int count) {
  testing::TempDir dir;
  const fs::path marker = dir / "starts.txt";
  const fs::path app = testing::makeScriptBundle(dir / "Apps", testing::ScriptMode::signalsReady, "1.0", marker);
  const fs::path release = testing::makeScriptBundle(dir / "release", testing::ScriptMode::signalsReady, "2.0", marker);
  const fs::path store = dir / "site" / product / "files";
  UpdateManifest manifest = UpdateManifest::fromFolder(release, product, "2.0", "Contents/MacOS/Quorvelle");
  for (const UpdateFile& file : manifest.files) testing::writeFile(store / file.sha256, testing::readFile(release / file.path));
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d", i);
    const std::string bytes = std::string(name) + "\n";
    UpdateFile file{"Contents/Resources/many/" + std::string(name), static_cast<int64_t>(bytes.size()),
                    platform::sha256Hex(bytes), false};
    testing::writeFile(app / file.path, bytes);
    testing::writeFile(store / file.sha256, bytes);
    manifest.files.push_back(std::move(file));
  }
  auto signer = testing::testSigner();
  testing::writeFile(dir / "site" / product / "latest.json", UpdateEnvelope::create(manifest, *signer));

  testing::LoopbackServer server;
  server.serveFolder("/updates/", dir / "site");
  HttpSettings settings;
  settings.userAgent = "Quorvelle-bench/1.0";
  UpdateClient client(UpdateChannel{product, server.url("/updates/"), app}, signer->asKeys(), makeHttpSession(settings),
                      std::make_shared<testing::PassingCodeCheck>());
  const auto start = std::chrono::steady_clock::now();
  std::optional<UpdateOffer> offered = client.check(UpdateVersion(1, 0));
  if (!offered) throw std::runtime_error("no offer");
  client.stage(*offered);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const double small = checkAndStage(1500);
  const double large = checkAndStage(15000);
  std::printf("check and stage: 1,500 files %.2f s, 15,000 files %.2f s, ratio %.1f (linear 10, quadratic 100)\n",
              small, large, large / small);
  return 0;
}
