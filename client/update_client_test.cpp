#include "quorvelle/client/update_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "location/work_folder_lock.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LoopbackServer;
using testing::TempDir;

const UpdateVersion running{2, 4, 1};

template <typename Body>
void expectUpdateError(Body body, const std::string& code, const std::optional<std::string>& detail) {
  try {
    body();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), code) << error.what();
    EXPECT_EQ(error.detail(), detail) << error.what();
  }
}

// A release directory on a loopback server, the running app's bundle beside a work folder, and the
// signing key of the tests.
class ReleaseTest : public ::testing::Test {
 protected:
  ReleaseTest()
      : signer_(testing::testSigner()) {
    server_.serveFolder("/updates/", dir_ / "site");
    manifest_ = UpdateManifest("kivran-mac", "2.5.0", "Contents/MacOS/Kivran");
    fs::create_directories(app());
  }

  fs::path app() const { return dir_ / "Kivran.app"; }
  std::string filePath(const UpdateFile& file) const { return "/updates/kivran-mac/files/" + file.sha256; }
  UpdateChannel channel() const { return UpdateChannel{"kivran-mac", server_.url("/updates/"), app()}; }

  // Adds a file to the release (manifest and store) and, when `live` is given, to the running bundle.
  const UpdateFile& add(const std::string& path, const std::string& bytes, bool executable = false,
                        std::optional<std::string> live = std::nullopt) {
    manifest_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), executable});
    testing::writeFile(dir_ / "site/kivran-mac/files" / manifest_.files.back().sha256, bytes);
    if (live) testing::writeFile(app() / path, *live, fs::perms(0600));
    return manifest_.files.back();
  }

  std::string publish(const UpdateManifest& manifest) {
    std::string envelope = UpdateEnvelope::create(manifest, *signer_);
    testing::writeFile(dir_ / "site" / manifest.product / "latest.json", envelope);
    return envelope;
  }

  UpdateClient client(std::shared_ptr<const UpdateCodeCheck> check = std::make_shared<testing::PassingCodeCheck>()) const {
    HttpSettings settings;
    settings.idleTimeout = 5s;
    settings.totalTimeout = 60s;
    settings.userAgent = "Quorvelle-kivran-mac/" + running.shown();
    return UpdateClient(channel(), signer_->asKeys(), makeHttpSession(settings), std::move(check));
  }

  UpdateOffer offer() {
    std::string envelope = publish(manifest_);
    return UpdateOffer{manifest_, envelope, false};
  }

  int fileRequests() const {
    int count = 0;
    for (const auto& record : server_.records()) count += record.path.starts_with("/updates/kivran-mac/files/");
    return count;
  }

  fs::path pendingFile() const { return UpdatePaths(app()).pendingFile(); }

  void expectStaged(const fs::path& staged) const {
    for (const UpdateFile& file : manifest_.files) {
      fs::path path = staged / file.path;
      EXPECT_EQ(base::sha256Hex(testing::readFile(path)), file.sha256) << file.path;
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(file.executable ? 0755 : 0644)) << file.path;
    }
  }

  TempDir dir_;
  LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  UpdateManifest manifest_;
};

// --- release check ---

TEST_F(ReleaseTest, MissingLatestIsNoReleaseNamingTheURL) {
  try {
    client().fetchLatest();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "no_release");
    EXPECT_EQ(error.detail(), channel().latestURL());
    EXPECT_TRUE(error.detail()->ends_with("/updates/kivran-mac/latest.json"));
  }
}

TEST_F(ReleaseTest, OtherStatusesAreCheckFailed) {
  for (int status : {403, 500, 503, 304, 201}) {
    HttpReply reply = HttpReply::withStatus(status, std::string(100000, 'x'));
    server_.reply("/updates/kivran-mac/latest.json", reply);
    if (status == 201) {
      // Success statuses go on to the envelope, which this body is not.
      try {
        client().fetchLatest();
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), "envelope_unreadable");
      }
      continue;
    }
    expectUpdateError([&] { client().fetchLatest(); }, "check_failed", "HTTP " + std::to_string(status));
  }
}

TEST_F(ReleaseTest, BodyLimitIsEnforcedWhileReading) {
  const std::string latest = "/updates/kivran-mac/latest.json";
  server_.reply(latest, HttpReply::withStatus(200, std::string(UpdateClient::maxManifestBytes, ' ')));
  try {
    client().fetchLatest();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "envelope_unreadable") << "a body of exactly the limit is read and opened";
  }

  server_.reply(latest, HttpReply::withStatus(200, std::string(UpdateClient::maxManifestBytes + 1, ' ')));
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_too_large", std::nullopt);

  // Neither an honest nor an endless chunked stream gets past the limit; nor does a short announcement.
  HttpReply endless;
  endless.chunked = true;
  endless.generate = [](uint64_t, std::string& piece) {
    piece.assign(65536, ' ');
    return true;
  };
  server_.reply(latest, endless);
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_too_large", std::nullopt);
}

TEST_F(ReleaseTest, ManifestOfAnotherProductIsRefused) {
  UpdateManifest other("kivran-win", "2.5.0", "Contents/MacOS/Kivran");
  other.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 1, base::sha256Hex("k"), true});
  testing::writeFile(dir_ / "site/kivran-mac/latest.json", UpdateEnvelope::create(other, *signer_));
  expectUpdateError([&] { client().fetchLatest(); }, "manifest_product", "kivran-win is not kivran-mac");
}

TEST_F(ReleaseTest, CheckOffersANewerReleaseWithTheEnvelopeAsReceivedAndWritesNothing) {
  add("Contents/MacOS/Kivran", "binary", true);
  std::string envelope = publish(manifest_);
  std::string before = testing::treeSnapshot(dir_.path());

  std::optional<UpdateOffer> offered = client().check(running);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->envelope, envelope);
  EXPECT_EQ(offered->manifest, manifest_);
  EXPECT_FALSE(offered->mandatory);
  EXPECT_FALSE(client().check(UpdateVersion{2, 5, 0}));
  EXPECT_EQ(testing::treeSnapshot(dir_.path()), before);

  UpdateState state;
  state.skipVersions = {"2.5.0"};
  state.save(UpdatePaths(app()).stateFile());
  EXPECT_FALSE(client().check(running));

  auto records = server_.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.header("User-Agent"), "Quorvelle-kivran-mac/2.4.1");
    EXPECT_EQ(record.header("Cache-Control"), "no-cache");
  }
}

// A release listed in a store file: the signed manifest names the list, the client fetches it.
class ListedReleaseTest : public ReleaseTest {
 protected:
  std::string publishListed() {
    auto [listed, bytes] = manifest_.withFileList();
    list_ = bytes;
    testing::writeFile(dir_ / "site/kivran-mac/files" / listed.fileList->sha256, bytes);
    listPath_ = "/updates/kivran-mac/files/" + listed.fileList->sha256;
    return publish(listed);
  }
  std::string list_;
  std::string listPath_;
};

TEST_F(ListedReleaseTest, TheListIsFetchedCheckedAndKeptBesideThePendingFile) {
  add("Contents/MacOS/Kivran", "binary", true);
  add("Contents/Resources/a.txt", "a");
  const std::string envelope = publishListed();

  auto [manifest, received] = client().fetchLatest();
  EXPECT_EQ(received, envelope);
  EXPECT_EQ(manifest.files, manifest_.files);
  fs::path staged = client().stage(UpdateOffer{manifest, received, false});
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), envelope);
  EXPECT_EQ(testing::readFile(UpdatePaths(app()).pendingFileList()), list_);
}

TEST_F(ListedReleaseTest, HostileListsFromTheServerAreRefused) {
  add("Contents/MacOS/Kivran", "binary", true);
  publishListed();
  std::string other = list_;
  other[other.find("Kivran")] = 'k';
  auto endless = [] {
    HttpReply reply;
    reply.generate = [](uint64_t, std::string& piece) {
      piece.assign(65536, ' ');
      return true;
    };
    reply.chunked = true;
    return reply;
  };
  struct Case {
    const char* name;
    HttpReply reply;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"other bytes", HttpReply::withStatus(200, other), "hash_mismatch", "file list"},
      {"one byte short", HttpReply::withStatus(200, list_.substr(1)), "hash_mismatch", "file list"},
      {"one byte long", HttpReply::withStatus(200, list_ + " "), "size_mismatch", "file list"},
      {"endless", endless(), "size_mismatch", "file list"},
      {"missing", HttpReply::withStatus(404), "download_failed", "file list: HTTP 404"},
  };
  for (const Case& c : cases) {
    server_.reply(listPath_, c.reply);
    expectUpdateError([&] { client().fetchLatest(); }, c.code, c.detail);
  }
}

TEST(UpdateOfferTest, RulesInOrder) {
  struct Case {
    const char* version;
    bool mandatoryFlag;
    const char* minVersion;
    std::vector<std::string> skip;
    bool offered;
    bool mandatory;
  };
  const Case cases[] = {
      {"2.4.1", false, "", {}, false, false},          // same version
      {"2.4", false, "", {}, false, false},            // older
      {"banana", true, "", {}, false, false},          // unparsable reads as 0.0
      {"2.5.0", false, "", {}, true, false},
      {"2.5.0", false, "", {"2.5.0"}, false, false},   // skipped
      {"2.5.0.0", false, "", {"2.5.0"}, true, false},  // the skip list compares text
      {"2.5.0", true, "", {}, true, true},
      {"2.5.0", false, "2.5", {}, true, true},         // running version below the minimum
      {"2.5.0", false, "2.4.1", {}, true, false},
      {"2.5.0", false, "nonsense", {}, true, false},
  };
  for (const Case& c : cases) {
    UpdateManifest manifest("kivran-mac", c.version, "Contents/MacOS/Kivran");
    manifest.mandatory = c.mandatoryFlag;
    manifest.minVersion = c.minVersion;
    UpdateState state;
    state.skipVersions = c.skip;
    std::optional<UpdateOffer> offered = UpdateClient::offer(manifest, "envelope", running, state);
    EXPECT_EQ(offered.has_value(), c.offered) << c.version << " " << c.minVersion;
    if (offered) {
      EXPECT_EQ(offered->mandatory, c.mandatory) << c.version << " " << c.minVersion;
      EXPECT_EQ(offered->envelope, "envelope");
    }
  }
}

// --- staging ---

TEST_F(ReleaseTest, EverythingAlreadyLiveMakesNoRequest) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  add("Contents/Resources/a.txt", "alpha", false, "alpha");
  add("Contents/Resources/empty", "", false, "");
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());

  std::vector<std::pair<int64_t, int64_t>> reports;
  fs::path staged = client().stage(update, [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });

  EXPECT_EQ(staged, UpdatePaths(app()).staged("2.5.0"));
  EXPECT_EQ(fileRequests(), 0);
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
  EXPECT_EQ(testing::treeSnapshot(app()), live);
}

TEST_F(ReleaseTest, OneChangedFileOfAThousandIsTheOnlyTransfer) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 999; ++i) {
    std::string bytes = "resource " + std::to_string(i);
    add("Contents/Resources/r" + std::to_string(i), bytes, false, i == 500 ? "resource 5xx" : bytes);
  }
  UpdateOffer update = offer();
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> reports;
  fs::path staged = client().stage(update, [&](int64_t done, int64_t total) {
    std::lock_guard<std::mutex> hold(lock);
    reports.emplace_back(done, total);
  });
  EXPECT_EQ(fileRequests(), 1);
  EXPECT_EQ(server_.requests(filePath(manifest_.files[501])), 1);
  const int64_t size = manifest_.files[501].size;
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, size}, {size, size}}));
  expectStaged(staged);
}

TEST_F(ReleaseTest, LinksAndWrongContentAreDownloadedInstead) {
  add("Contents/MacOS/Kivran", "binary", true, "binarY");  // same size, other bytes
  add("Contents/Resources/linked", "linked");
  testing::writeFile(dir_ / "elsewhere", "linked");
  fs::create_directories(app() / "Contents/Resources");
  fs::create_symlink(dir_ / "elsewhere", app() / "Contents/Resources/linked");
  UpdateOffer update = offer();
  int64_t total = -1;
  fs::path staged = client().stage(update, [&](int64_t, int64_t t) { total = t; });
  EXPECT_EQ(fileRequests(), 2);
  EXPECT_EQ(total, 12);
  expectStaged(staged);
  EXPECT_FALSE(fs::is_symlink(staged / "Contents/Resources/linked"));
}

// A body of at least UpdateClient::largeBody bytes, ending in `tag`.
std::string largeBytes(const std::string& tag) { return std::string(UpdateClient::largeBody, 'L') + tag; }

TEST_F(ReleaseTest, NeverMoreThanThreeLargeDownloadsInFlightStartedInListOrder) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 5; ++i) add("Contents/Resources/f" + std::to_string(i), largeBytes(std::to_string(i)));
  server_.holdRepliesUntil(3);  // the first three are in flight together however slowly they start
  UpdateOffer update = offer();
  fs::path staged = client().stage(update);
  EXPECT_EQ(fileRequests(), 5);
  EXPECT_EQ(server_.maxInFlight(), 3);
  expectStaged(staged);

  std::vector<std::string> order;
  for (const auto& record : server_.records()) order.push_back(record.path);
  ASSERT_EQ(order.size(), 5u);
  std::set<std::string> firstThree(order.begin(), order.begin() + 3);
  EXPECT_EQ(firstThree, (std::set<std::string>{filePath(manifest_.files[1]), filePath(manifest_.files[2]),
                                               filePath(manifest_.files[3])}));
}

TEST_F(ReleaseTest, SmallFilesGoManyAtATimeBesideAtMostThreeLargeOnes) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 4; ++i) add("Contents/Resources/large" + std::to_string(i), largeBytes(std::to_string(i)));
  for (size_t i = 0; i + 2 < UpdateClient::smallFileWindow; ++i) {
    add("Contents/Resources/small" + std::to_string(i), "small " + std::to_string(i));
  }
  // Three large requests and the small ones of all workers but the one that waits for a fourth
  // large place are in flight together, however slowly they start, as far as this HTTP/1.1
  // server's connections allow.
  const int together = static_cast<int>(std::min<size_t>(UpdateClient::smallFileWindow - 1, HttpSettings{}.connectionsPerHost));
  server_.holdRepliesUntil(together);
  fs::path staged = client().stage(offer());
  expectStaged(staged);
  EXPECT_GE(server_.maxInFlight(), together);

  // The fourth large body was asked for only after one of the first three had ended.
  std::vector<std::string> order;
  for (const auto& record : server_.records()) order.push_back(record.path);
  auto at = [&](size_t file) { return std::find(order.begin(), order.end(), filePath(manifest_.files[file])) - order.begin(); };
  EXPECT_GE(at(4), together);
}

TEST_F(ReleaseTest, FirstFailureCancelsTheOthersAndLeavesNoPendingFile) {
  // Large bodies, three at a time, so that the last two are not asked for before the failure.
  add("Contents/MacOS/Kivran", largeBytes("binary"), true);
  const UpdateFile missing = add("Contents/Resources/missing", largeBytes("gone"));
  add("Contents/Resources/slow1", largeBytes("slow one"));
  add("Contents/Resources/slow2", largeBytes("slow two"));
  add("Contents/Resources/never", largeBytes("never asked"));
  for (size_t i : {0u, 2u, 3u}) {
    HttpReply stalled;
    stalled.file = dir_ / "site/kivran-mac/files" / manifest_.files[i].sha256;
    stalled.stall = 120s;
    server_.reply(filePath(manifest_.files[i]), stalled);
  }
  server_.reply(filePath(missing), HttpReply::withStatus(404, "no"));
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());

  auto started = std::chrono::steady_clock::now();
  expectUpdateError([&] { client().stage(update); }, "download_failed", "Contents/Resources/missing: HTTP 404");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "it did not wait for the stalled downloads";
  EXPECT_EQ(server_.requests(filePath(manifest_.files[3])), 0);
  EXPECT_EQ(server_.requests(filePath(manifest_.files[4])), 0);
  EXPECT_FALSE(fs::exists(pendingFile()));
  EXPECT_EQ(testing::treeSnapshot(app()), live);
  EXPECT_FALSE(fs::exists(UpdatePaths(app()).staged("2.5.0") / "Contents/Resources/missing"));
  // What the stalled downloads got is kept for the next run; none holds more than its entry.
  for (const auto& entry : fs::directory_iterator(UpdatePaths(app()).partialFolder("2.5.0"))) {
    EXPECT_LE(static_cast<int64_t>(fs::file_size(entry.path())), manifest_.files.at(std::stoul(entry.path().filename().string())).size);
  }
}

TEST_F(ReleaseTest, BadBodiesFailWithTheirOwnError) {
  const std::string bytes(200000, 'z');
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> spoil;
    const char* code;  // nullptr: a transport error
  };
  const std::vector<Case> cases = {
      {"one byte long", [&](HttpReply& r) { r.body = bytes + "z"; }, "size_mismatch"},
      {"one byte short", [&](HttpReply& r) { r.body = bytes.substr(1); }, "hash_mismatch"},
      {"wrong bytes", [&](HttpReply& r) { r.body = std::string(bytes.size(), 'y'); }, "hash_mismatch"},
      {"far too long", [&](HttpReply& r) { r.body = bytes + bytes; }, "size_mismatch"},
      {"announces less", [&](HttpReply& r) { r.body = bytes; r.contentLength = bytes.size() - 10; }, "hash_mismatch"},
      {"dropped mid-body", [&](HttpReply& r) { r.body = bytes.substr(0, 100000); r.contentLength = bytes.size(); }, nullptr},
  };
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  const UpdateFile file = add("Contents/Resources/data", bytes);
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    c.spoil(reply);
    server_.reply(filePath(file), reply);
    if (c.code) {
      expectUpdateError([&] { client().stage(update); }, c.code, file.path);
    } else {
      EXPECT_THROW(client().stage(update), TransportError);
    }
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_EQ(testing::treeSnapshot(app()), live);
  }

  // The next run starts from scratch and succeeds.
  server_.reply(filePath(file), HttpReply::withStatus(200, bytes));
  expectStaged(client().stage(update));
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
}

TEST_F(ReleaseTest, ModesPendingFileAndAnEarlierRunsLeftovers) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");    // reused, live mode 0600
  add("Contents/MacOS/tool", "tool", true);                   // downloaded
  add("Contents/Resources/plain", "plain", false, "plain");  // reused
  add("Contents/Resources/fresh", "fresh");                  // downloaded
  add("Contents/Resources/empty", "");                       // downloaded, empty body
  UpdateOffer update = offer();
  const fs::path staged = UpdatePaths(app()).staged("2.5.0");
  testing::writeFile(staged / "Contents/Resources/leftover", "from an earlier run");
  testing::writeFile(pendingFile(), "an older pending release");

  EXPECT_EQ(client().stage(update), staged);
  expectStaged(staged);
  EXPECT_FALSE(fs::exists(staged / "Contents/Resources/leftover"));
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
}

// Downloads in progress are named apart from the bundle's own names and from each other.
TEST_F(ReleaseTest, NamesThatOnlyATemporaryNameCouldClashWithStage) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  add("Contents/Resources/same1", "one content");  // two downloads of one content, in the first window
  add("Contents/Resources/same2", "one content");
  add("Contents/Resources/x", "new x");
  add("Contents/Resources/x.download", "reused", false, "reused");  // reused from the live bundle
  add("Contents/Resources/y", "y new");
  add("Contents/Resources/y.download", "y.download new");
  server_.setDelay(50ms);  // so that the downloads in one window overlap
  UpdateOffer update = offer();

  const fs::path staged = client().stage(update);
  EXPECT_EQ(fileRequests(), 5);
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(staged.parent_path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<fs::path>{staged}) << "the installer finds the bundle alone";
}

// Held by another staging run or by a helper installing: a second run leaves the work folder,
// an earlier run's staged bundle and pending release included, exactly as it is.
TEST_F(ReleaseTest, ARunWhileTheWorkFolderIsHeldIsRefusedAndWritesNothing) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  add("Contents/Resources/fresh", "fresh");
  UpdateOffer update = offer();
  client().stage(update);
  const UpdatePaths paths(app());
  const std::string before = testing::treeSnapshot(dir_.path());
  const int requests = server_.requests();
  {
    std::optional<WorkFolderLock> held = WorkFolderLock::tryTake(paths);
    ASSERT_TRUE(held);
    expectUpdateError([&] { client().stage(update); }, "update_running", paths.workFolder().string());
    EXPECT_EQ(testing::treeSnapshot(dir_.path()), before);
    EXPECT_EQ(server_.requests(), requests);
  }
  // Released, the next run goes ahead, on what the first one staged.
  expectStaged(client().stage(update));
  EXPECT_EQ(fileRequests(), 1);
}

TEST_F(ReleaseTest, FailingCodeCheckLeavesNoPendingFile) {
  add("Contents/MacOS/Kivran", "binary", true);
  UpdateOffer update = offer();
  auto check = std::make_shared<testing::RefusingCodeCheck>();
  expectUpdateError([&] { client(check).stage(update); }, "code_signature", UpdatePaths(app()).staged("2.5.0").string());
  EXPECT_EQ(check->calls, 1);
  EXPECT_FALSE(fs::exists(pendingFile()));
}

TEST_F(ReleaseTest, CancellingTheRunEndsItsDownloads) {
  add("Contents/MacOS/Kivran", "binary", true);
  HttpReply stalled;
  stalled.file = dir_ / "site/kivran-mac/files" / manifest_.files[0].sha256;
  stalled.stall = 30s;
  server_.reply(filePath(manifest_.files[0]), stalled);
  UpdateOffer update = offer();
  Cancellation cancel;
  std::jthread canceller([&] {
    server_.waitForRequests(1, 5s);
    cancel.cancel();
  });
  try {
    client().stage(update, {}, &cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const TransportError& error) {
    EXPECT_TRUE(error.cancelled());
  }
  EXPECT_FALSE(fs::exists(pendingFile()));
}

}  // namespace
}  // namespace quorvelle
