// A release server and a work folder that misbehave on purpose: each case checks the refusal and
// that the live bundle and everything outside the work folder stay byte-for-byte as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/client/update_client.h"
#include "install/update_app_runner.h"
#include "install/update_installer.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ScriptMode;
using testing::TempDir;

class HostileReleaseTest : public ::testing::Test {
 protected:
  HostileReleaseTest()
      : signer_(testing::testSigner()),
        app_(testing::makeScriptBundle(dir_ / "Apps", ScriptMode::signalsReady, "1.0", marker_)) {
    server_.serveFolder("/updates/", dir_ / "site");
    testing::writeFile(dir_ / "elsewhere/unrelated.txt", "not ours");
  }
  ~HostileReleaseTest() override { testing::killStarted(marker_); }

  // The script bundle of version 2.0 as a release, its files in the server's store; `extra` files
  // are added to the manifest and the store only.
  UpdateManifest release(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    fs::path folder = testing::makeScriptBundle(dir_ / "release", ScriptMode::signalsReady, "2.0", marker_);
    for (const auto& [path, bytes] : extra) testing::writeFile(folder / path, bytes);
    UpdateManifest manifest = UpdateManifest::fromFolder(folder, product, "2.0", "Contents/MacOS/Quorvelle");
    for (const UpdateFile& file : manifest.files) {
      testing::writeFile(dir_ / "site" / product / "files" / file.sha256, testing::readFile(folder / file.path));
    }
    fs::remove_all(dir_ / "release");
    return manifest;
  }

  UpdateOffer publish(const UpdateManifest& manifest) {
    std::string envelope = UpdateEnvelope::create(manifest, *signer_);
    testing::writeFile(dir_ / "site" / product / "latest.json", envelope);
    return UpdateOffer{manifest, envelope, false};
  }

  UpdateClient client(std::chrono::milliseconds idle = 5s, std::chrono::milliseconds total = 30s,
                      std::chrono::milliseconds lowSpeedTime = 30s) const {
    HttpSettings settings;
    settings.idleTimeout = idle;
    settings.totalTimeout = total;
    settings.lowSpeedTime = lowSpeedTime;
    settings.userAgent = "Quorvelle-test/1.0";
    return UpdateClient(UpdateChannel{product, server_.url("/updates/"), app_}, signer_->asKeys(),
                        makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
  }

  // Runs the installer as the helper would; returns its result and keeps its log lines.
  UpdateOutcome apply() {
    UpdateInstaller installer(std::make_shared<WorkspaceRunner>(), signer_->asKeys(),
                              std::make_shared<testing::PassingCodeCheck>(),
                              [this](const std::string& line) { log_.push_back(line); });
    return installer.apply(ApplyRequest(app_, "2.0", 0, {}));
  }

  std::string applySpoiled(const std::function<void(const fs::path& staged)>& spoil);

  // The live bundle and everything else in the temporary folder except the work folder.
  std::string outside() const {
    std::string snapshot;
    for (const fs::path& folder : {dir_.path(), dir_ / "Apps"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        if (path == paths_.workFolder().parent_path() || path == dir_ / "Apps") continue;
        snapshot += path.string() + "\n" + testing::treeSnapshot(path) + "\n";
      }
    }
    return snapshot;
  }

  const std::string product = "kivran-mac";
  TempDir dir_;
  TempDir markerDir_;  // the old version is started again after a refusal; its starts are noted here
  fs::path marker_ = markerDir_ / "starts.txt";
  testing::LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  fs::path app_;
  UpdatePaths paths_{app_};
  std::vector<std::string> log_;
};

TEST_F(HostileReleaseTest, AnHtmlPageIsNoEnvelope) {
  server_.reply("/updates/kivran-mac/latest.json",
                HttpReply::withStatus(200, "<!DOCTYPE html>\n<html><body>Welcome</body></html>\n"));
  const std::string before = outside();
  try {
    client().check(UpdateVersion(1, 0));
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "envelope_unreadable") << error.what();
  }
  EXPECT_FALSE(fs::exists(paths_.workFolder()));
  EXPECT_EQ(outside(), before);
}

TEST_F(HostileReleaseTest, MisbehavingTransfersAreRefusedAndTouchNothingOutsideTheWorkFolder) {
  const UpdateOffer offered = publish(release());
  const std::string latest = "/updates/" + product + "/latest.json";
  std::string sha256;  // of a file that differs from the live bundle's, so staging downloads it
  for (const UpdateFile& candidate : offered.manifest.files) {
    if (candidate.path == "Contents/Info.plist") sha256 = candidate.sha256;
  }
  ASSERT_FALSE(sha256.empty());
  const std::string file = "/updates/" + product + "/files/" + sha256;
  const std::string envelope = offered.envelope;
  const std::string plist = testing::readFile(dir_ / "site" / product / "files" / sha256);
  const std::string here = "127.0.0.1:" + std::to_string(server_.port());

  HttpReply endless;
  endless.chunked = true;
  endless.generate = [](uint64_t, std::string& piece) {
    piece.assign(65536, '{');
    return true;
  };
  auto announcing = [](std::string body, uint64_t length) {
    HttpReply reply = HttpReply::withStatus(200, std::move(body));
    reply.contentLength = length;
    return reply;
  };
  HttpReply stalled = HttpReply::withStatus(200, plist);
  stalled.stall = testing::scaled(3s);
  HttpReply drip = HttpReply::withStatus(200, plist);
  drip.piece = 1;
  drip.pause = 1s;

  struct Case {
    const char* name;
    std::string path;  // latest.json: the check fails; a file: staging fails
    HttpReply reply;
    const char* code;  // an UpdateError's code, or nullptr for a TransportError
  };
  const std::vector<Case> cases = {
      {"endless latest.json", latest, endless, "manifest_too_large"},
      {"latest.json announces more than it sends", latest, announcing(envelope, envelope.size() + 100), nullptr},
      {"latest.json announces less than it sends", latest, announcing(envelope, envelope.size() - 100),
       "envelope_unreadable"},
      {"a file announces more and is cut off", file, announcing(plist, plist.size() + 100), nullptr},
      {"a file announces less than it sends", file, announcing(plist, plist.size() - 10), "hash_mismatch"},
      {"a file stalls after its head", file, stalled, nullptr},
      {"a file drips a byte per second", file, drip, nullptr},
      {"latest.json redirected to an IPv4-mapped address", latest,
       HttpReply::redirect("http://[::ffff:127.0.0.1]:" + std::to_string(server_.port()) + latest), nullptr},
      {"a file redirected to another scheme", file, HttpReply::redirect("ftp://" + here + file), nullptr},
  };
  const std::string before = outside();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply(c.path, c.reply);
    // Short limits (times the time scale, as the stall above): a stall ends after 300 ms of
    // silence; a drip, which a file may outlast the total limit with, once it stays under 1 KiB/s
    // for 2 s. Each case starts without the bytes an earlier one left for a resume.
    fs::remove_all(paths_.staged("2.0").parent_path());
    UpdateClient quick = client(testing::scaled(std::chrono::milliseconds(c.reply.pause > 0s ? 1500 : 300)),
                                testing::scaled(2500ms), testing::scaled(2s));
    try {
      std::optional<UpdateOffer> offer = quick.check(UpdateVersion(1, 0));
      ASSERT_TRUE(offer);
      quick.stage(*offer);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(c.code ? c.code : "a transport error", error.code()) << error.what();
    } catch (const TransportError& error) {
      EXPECT_EQ(c.code ? c.code : "a transport error", std::string("a transport error")) << error.what();
    }
    EXPECT_FALSE(fs::exists(paths_.pendingFile()));
    EXPECT_EQ(outside(), before);
    server_.reply(c.path, c.path == latest ? HttpReply::withStatus(200, envelope) : HttpReply::withStatus(200, plist));
  }
  // The same release through a well-behaved server stages.
  EXPECT_NO_THROW(client().stage(*client().check(UpdateVersion(1, 0))));
}

TEST_F(HostileReleaseTest, AFileAndAFolderOfTheSameNameAreRefusedBeforeStaging) {
  // "b/c" renamed to "a/b": the signed manifest needs "a" as a file and as a folder. The signer
  // refuses such a manifest, so it is signed by hand, as a hostile release engineer would.
  UpdateManifest manifest = release({{"a", "a file"}, {"b/c", "a file in a folder"}});
  for (UpdateFile& file : manifest.files) {
    if (file.path == "b/c") file.path = "a/b";
  }
  const std::string bytes = manifest.toBytes();
  UpdateEnvelope envelope(signer_->keyId(), base::base64Encode(signer_->sign(UpdateEnvelope::signedPayload(bytes))),
                          base::base64Encode(bytes));
  testing::writeFile(dir_ / "site" / product / "latest.json", envelope.toJSON());
  const std::string before = outside();
  try {
    client().check(UpdateVersion(1, 0));
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "manifest_path");
    EXPECT_EQ(error.detail(), "a/b");
  }
  EXPECT_FALSE(fs::exists(paths_.workFolder()));
  EXPECT_EQ(outside(), before);
}

// The folder that holds the bundle may be shared with other accounts: a work folder someone else
// owns, can write into, or has pointed elsewhere is refused before anything is written into it.
TEST_F(HostileReleaseTest, AWorkFolderOthersControlIsRefusedAndNothingIsWrittenInIt) {
  const UpdateOffer offered = publish(release());
  const fs::path top = paths_.workFolder().parent_path();
  const fs::path work = paths_.workFolder();
  // An earlier run's leftovers, which a run that went ahead would remove.
  auto plant = [this](const fs::path& folder) {
    testing::writeFile(folder / "update-2.0" / paths_.bundleName() / "Contents/Info.plist", "earlier");
    testing::writeFile(folder / "pending.json", "earlier");
  };
  auto makeWork = [&] {
    fs::create_directories(work);
    fs::permissions(top, fs::perms(0700));
    fs::permissions(work, fs::perms(0700));
    plant(work);
  };
  struct Case {
    const char* name;
    bool needsRoot;  // to give a folder to another account
    std::function<void()> spoil;
    fs::path refused;
  };
  const std::vector<Case> cases = {
      {"the top folder belongs to another account", true,
       [&] {
         makeWork();
         ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
       },
       top},
      {"the work folder belongs to another account", true,
       [&] {
         makeWork();
         ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
       },
       work},
      {"the top folder is open to everyone", false,
       [&] {
         makeWork();
         fs::permissions(top, fs::perms(0777));
       },
       top},
      {"the work folder is open to everyone", false,
       [&] {
         makeWork();
         fs::permissions(work, fs::perms(0777));
       },
       work},
      {"the top folder is a link to a folder", false,
       [&] {
         fs::create_directories(dir_ / "elsewhere/top");
         plant(dir_ / "elsewhere/top" / work.filename());
         fs::create_directory_symlink(dir_ / "elsewhere/top", top);
       },
       top},
      {"the work folder is a link to a folder", false,
       [&] {
         fs::create_directories(top);
         fs::permissions(top, fs::perms(0700));
         plant(dir_ / "elsewhere/work");
         fs::create_directory_symlink(dir_ / "elsewhere/work", work);
       },
       work},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      skipped.push_back(c.name);
      continue;
    }
    fs::remove_all(top);
    fs::remove_all(dir_ / "elsewhere");
    c.spoil();
    const std::string before = testing::treeSnapshot(dir_.path());
    const int requests = server_.requests();
    try {
      client().stage(offered);
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "work_folder_unsafe") << error.what();
      ASSERT_TRUE(error.detail());
      EXPECT_EQ(error.detail()->rfind(c.refused.string() + " ", 0), 0u) << *error.detail();
    }
    EXPECT_EQ(testing::treeSnapshot(dir_.path()), before);
    EXPECT_EQ(server_.requests(), requests);
  }
  if (!skipped.empty()) GTEST_SKIP() << "not root, so no folder can be given to another account: " << skipped.size()
                                     << " cases not run";
}

// Adds `count` small files of distinct content under Contents/Resources/many/ to `manifest`, and
// to the live bundle and the server's store when `everywhere`, so that staging reuses them.
void addMany(UpdateManifest& manifest, int count, const fs::path& live, const fs::path& store, bool everywhere) {
  for (int i = 0; i < count; ++i) {
    char name[16];
    snprintf(name, sizeof name, "%05d", i);
    const std::string bytes = std::string(name) + "\n";
    const base::Sha256::Digest digest = base::Sha256::of(bytes);
    UpdateFile file{"Contents/Resources/many/" + std::string(name), static_cast<int64_t>(bytes.size()),
                    base::hexOf(digest.data(), digest.size()), false};
    if (everywhere) {
      testing::writeFile(live / file.path, bytes);
      testing::writeFile(store / file.sha256, bytes);
    }
    manifest.files.push_back(std::move(file));
  }
}

TEST_F(HostileReleaseTest, AManifestOf30000FilesIsRefusedAtTheSizeLimit) {
  UpdateManifest manifest = release();
  addMany(manifest, 30000, app_, dir_ / "site" / product / "files", false);
  const std::string envelope = publish(manifest).envelope;
  ASSERT_GT(envelope.size(), static_cast<size_t>(UpdateClient::maxManifestBytes));
  std::printf("envelope of 30,000 files: %zu bytes\n", envelope.size());
  const std::string before = outside();
  try {
    client().check(UpdateVersion(1, 0));
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "manifest_too_large");
  }
  EXPECT_FALSE(fs::exists(paths_.workFolder()));
  EXPECT_EQ(outside(), before);
}

TEST_F(HostileReleaseTest, TheLargestManifestsThatFitAreCheckedAndStaged) {
  // 15,000 files is about the most an envelope of 4 MiB holds with paths of this length. How the
  // time grows from a tenth of them is bench/manifest_scale_bench's figure.
  for (int count : {1500, 15000}) {
    fs::remove_all(paths_.workFolder());
    fs::remove_all(app_ / "Contents/Resources/many");
    UpdateManifest manifest = release();
    addMany(manifest, count, app_, dir_ / "site" / product / "files", true);
    ASSERT_LE(publish(manifest).envelope.size(), static_cast<size_t>(UpdateClient::maxManifestBytes));
    const int requestsBefore = server_.requests();

    std::optional<UpdateOffer> offered = client().check(UpdateVersion(1, 0));
    ASSERT_TRUE(offered);
    const fs::path staged = client().stage(*offered);

    EXPECT_TRUE(fs::exists(staged / "Contents/Resources/many" / "00000"));
    EXPECT_TRUE(fs::exists(paths_.pendingFile()));
    // latest.json and the files of the script bundle that differ from 1.0; the many are reused.
    EXPECT_LE(server_.requests() - requestsBefore, 4);
  }
}

// Stages the release, spoils the staged folder as a hostile party would after staging checked it,
// then runs the installer: it must refuse before anything is moved. Returns the recorded detail.
std::string HostileReleaseTest::applySpoiled(const std::function<void(const fs::path& staged)>& spoil) {
  const fs::path staged = client().stage(publish(release()));
  spoil(staged);
  const std::string before = outside();
  const std::string stagedBefore = testing::treeSnapshot(staged);

  EXPECT_EQ(apply(), UpdateOutcome::failed);
  EXPECT_EQ(outside(), before);
  EXPECT_EQ(testing::treeSnapshot(staged), stagedBefore) << "nothing was moved";
  const UpdateState state = UpdateState::load(paths_.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::failed);
  EXPECT_TRUE(state.madePrevious.empty());
  for (const auto& entry : fs::directory_iterator(paths_.workFolder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("prev-")) << entry.path();
  }
  return state.lastDetail;
}

TEST_F(HostileReleaseTest, TheInstallerRechecksBytesSwappedAfterStaging) {
  std::string detail = applySpoiled([](const fs::path& staged) {
    const fs::path plist = staged / "Contents/Info.plist";
    std::string bytes = testing::readFile(plist);
    bytes.back() = bytes.back() == 'x' ? 'y' : 'x';  // same size, other bytes
    testing::writeFile(plist, bytes);
  });
  EXPECT_EQ(detail.rfind("the downloaded release does not check: hash_mismatch", 0), 0u) << detail;
}

// A link would otherwise be checked where it points and then moved into the live path as a link,
// leaving the live bundle outside the work folder's control.
TEST_F(HostileReleaseTest, TheInstallerRefusesAStagedFolderReplacedByALink) {
  std::string detail = applySpoiled([this](const fs::path& staged) {
    fs::copy(staged, dir_ / "elsewhere/Quorvelle.app", fs::copy_options::recursive);
    fs::remove_all(staged);
    fs::create_directory_symlink(dir_ / "elsewhere/Quorvelle.app", staged);
  });
  EXPECT_EQ(detail.rfind("the downloaded release does not check: ", 0), 0u) << detail;
}

}  // namespace
}  // namespace quorvelle
