// Checking and staging a release of many small files (all unchanged, so staging reuses every one)
// against a tenth of it, over loopback: linear work grows ten times, quadratic a hundred. A release
// too large for an envelope lists its files in the store, as the release tool signs it. Prints
// both times, their ratio and the peak memory of the process after each.
//
//   manifest_scale_bench [files = 100000]
//
// Not a test: run by hand.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "quorvelle/client/update_client.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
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
  std::string envelope = UpdateEnvelope::create(manifest, *signer);
  if (static_cast<int64_t>(envelope.size()) > UpdateEnvelope::maxBytes) {
    auto [listed, list] = manifest.withFileList();
    testing::writeFile(store / listed.fileList->sha256, list);
    envelope = UpdateEnvelope::create(listed, *signer);
  }
  testing::writeFile(dir / "site" / product / "latest.json", envelope);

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

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::stoi(argv[1]) : 100000;
  const double smallSeconds = checkAndStage(large / 10);
  const long smallPeak = peakKiB();
  const double largeSeconds = checkAndStage(large);
  std::printf("check and stage: %d files %.2f s (peak %ld MiB), %d files %.2f s (peak %ld MiB), ratio %.1f "
              "(linear 10, quadratic 100)\n",
              large / 10, smallSeconds, smallPeak / 1024, large, largeSeconds, peakKiB() / 1024,
              largeSeconds / smallSeconds);
  return 0;
}
