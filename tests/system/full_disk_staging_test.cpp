// Staging when the disk that holds the app runs full: the run stops with the system's error, the
// live bundle stays as it was, no pending release is recorded, and once there is room again the
// next run starts from scratch and succeeds.
#include <gtest/gtest.h>

#include <random>
#include <system_error>

#include "quorvelle/client/update_client.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/small_disk.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptMode;
using testing::TempDir;

TEST(FullDiskStagingTest, StopsWithTheSystemErrorAndARetryWithRoomSucceeds) {
  QUORVELLE_ON_SMALL_DISK(disk, 1 << 20);
  const std::string product = "kivran-mac";
  TempDir dir;  // the release server's files, on the ordinary disk
  const fs::path marker = dir / "starts.txt";
  const fs::path app = testing::makeScriptBundle(disk / "Apps", ScriptMode::signalsReady, "1.0", marker);

  // Version 2.0 brings 3 MiB of new bytes, more than the small disk holds.
  const fs::path release = testing::makeScriptBundle(dir / "release", ScriptMode::signalsReady, "2.0", marker);
  std::mt19937_64 random(11);
  std::string big(3 << 20, '\0');
  for (char& c : big) c = static_cast<char>(random());
  testing::writeFile(release / "Contents/Resources/big.bin", big);
  UpdateManifest manifest = UpdateManifest::fromFolder(release, product, "2.0", "Contents/MacOS/Quorvelle");
  for (const UpdateFile& file : manifest.files) {
    testing::writeFile(dir / "site" / product / "files" / file.sha256, testing::readFile(release / file.path));
  }
  auto signer = testing::testSigner();
  testing::writeFile(dir / "site" / product / "latest.json", UpdateEnvelope::create(manifest, *signer));

  testing::LoopbackServer server;
  server.serveFolder("/updates/", dir / "site");
  HttpSettings settings;
  settings.idleTimeout = 5s;
  settings.totalTimeout = 30s;
  settings.userAgent = "Quorvelle-test/1.0";
  UpdateClient client(UpdateChannel{product, server.url("/updates/"), app}, signer->asKeys(), makeHttpSession(settings),
                      std::make_shared<testing::PassingCodeCheck>());
  const UpdatePaths paths(app);
  const std::string liveBefore = testing::treeSnapshot(app);

  std::optional<UpdateOffer> offered = client.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offered);
  try {
    client.stage(*offered);
    ADD_FAILURE() << "staging on a full disk succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
  }
  EXPECT_EQ(testing::treeSnapshot(app), liveBefore);
  EXPECT_FALSE(fs::exists(paths.pendingFile()));

  testing::resizeSmallDisk(disk, 16 << 20);
  const fs::path staged = client.stage(*offered);
  EXPECT_EQ(testing::readFile(staged / "Contents/Resources/big.bin"), big);
  EXPECT_TRUE(fs::exists(paths.pendingFile()));
  EXPECT_EQ(testing::treeSnapshot(app), liveBefore);
}

}  // namespace
}  // namespace quorvelle
