// QuorvelleRelease publish and verify --url against a real object store (Swift with its S3 API,
// started once for this executable by scripts/object-store on loopback), and an install that
// updates from the store's public URL.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "releasing/object_store.h"
#include "quorvelle/client/update_client.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_keys.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildResult;
using testing::runChild;
using testing::TempDir;

const std::string testKey = quorvelle::testing::testSigningKeyFile.string();
const std::string testKeys = quorvelle::testing::testKeysFile.string();

// The store of this executable: started before the first test, stopped after the last.
class ObjectStoreEnvironment : public ::testing::Environment {
 public:
  static inline std::map<std::string, std::string> settings;
  static inline std::string missing;  // why there is no store

  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    const std::string script = std::string(QUORVELLE_SOURCE_DIR) + "/scripts/object-store";
    // A free port the script picked may be taken before its server binds it: one more try.
    ChildResult started;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // --while: the store goes with this process, also when it is killed at its time-out.
      started = runChild({"/bin/bash", script, "start", (*dir_ / "store").string(), "--while", std::to_string(::getpid())}, 120s);
      if (started.status == 0) break;
    }
    if (started.status != 0) {
      missing = "scripts/object-store start failed (status " + std::to_string(started.status) + "): " + started.err + started.out;
      return;
    }
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);) {
      size_t equals = line.find('=');
      if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  void TearDown() override {
    const std::string script = std::string(QUORVELLE_SOURCE_DIR) + "/scripts/object-store";
    runChild({"/bin/bash", script, "stop", (*dir_ / "store").string()}, 60s);
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
};

const auto* const storeEnvironment = ::testing::AddGlobalTestEnvironment(new ObjectStoreEnvironment);

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ObjectStoreEnvironment::missing.empty()) {
      // Without root the packages cannot have been installed here; with it, scripts/setup installs
      // them, so a missing store is a failure, never a quiet skip.
      if (geteuid() != 0) GTEST_SKIP() << "no object store (not root, so scripts/setup could not install Swift): "
                                       << ObjectStoreEnvironment::missing;
      FAIL() << ObjectStoreEnvironment::missing;
    }
    // Each test publishes below a prefix of its own.
    static int count = 0;
    prefix_ = "t" + std::to_string(getpid()) + "-" + std::to_string(++count);
  }

  std::string setting(const std::string& name) const { return ObjectStoreEnvironment::settings.at(name); }
  std::string publicURL() const { return setting("public") + "/" + prefix_ + "/"; }
  std::vector<std::string> credentials() const {
    return {"AWS_ACCESS_KEY_ID=" + setting("access_key"), "AWS_SECRET_ACCESS_KEY=" + setting("secret_key")};
  }
  ObjectStore store() const {
    ObjectStoreSettings settings;
    settings.endpoint = setting("endpoint");
    settings.bucket = setting("bucket");
    settings.accessKey = setting("access_key");
    settings.secretKey = setting("secret_key");
    return ObjectStore(settings);
  }

  ChildResult tool(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), exe);
    return runChild(args, 240s, env);
  }

  // A bundle of `version` in `root`'s release folder, signed: a large file (sent in parts when
  // over 5 MiB) that changes in a few places with the version, a text and the program.
  void makeRelease(const fs::path& root, const std::string& version, int seed, size_t largeSize = 300000) {
    const fs::path app = root.parent_path() / ("build-" + version) / "Quorvelle.app";
    fs::remove_all(app);
    testing::writeFile(app / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    testing::writeFile(app / "Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>"
                       "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
    std::string large = testing::randomBytes(largeSize, 7);
    large = testing::changedAt(large, 4, static_cast<unsigned>(seed), 4096);
    testing::writeFile(app / "Contents/Resources/large.bin", large);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * seed) + "\n";
    testing::writeFile(app / "Contents/Resources/notes.txt", text);
    ChildResult stamped = tool(testing::releaseExe, {"channel", "--app", app.string(), "--product", "kivran-mac"});
    ASSERT_EQ(stamped.status, 0) << stamped.err;
    ChildResult made = tool(testing::updaterExe, {"manifest", "--app", app.string(), "--version", version, "--out", root.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ChildResult signedRelease = tool(testing::releaseExe, {"sign", "--key", testKey, "--root", root.string(), "--version", version});
    ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
  }

  // `flags` after the ones every publish here takes.
  std::vector<std::string> publishLine(const fs::path& root, const std::vector<std::string>& flags) const {
    std::vector<std::string> line{testing::releaseExe, "publish", "--root", root.string(), "--endpoint", setting("endpoint"),
                                  "--bucket", setting("bucket"), "--prefix", prefix_, "--keys", testKeys};
    line.insert(line.end(), flags.begin(), flags.end());
    return line;
  }

  ChildResult publish(const fs::path& root, std::vector<std::string> env = {},
                      const std::vector<std::string>& flags = {"--part-mib", "5"}) const {
    std::vector<std::string> all = credentials();
    all.insert(all.end(), env.begin(), env.end());
    return runChild(publishLine(root, flags), 240s, all);
  }

  std::string lockKey() const { return prefix_ + "/kivran-mac/.publish-lock"; }

  // A second checkout of `root`'s release folder: the same release, another publisher.
  fs::path otherCheckout(const fs::path& root, const std::string& name) const {
    const fs::path copy = dir_ / name / "releases";
    fs::create_directories(copy.parent_path());
    fs::copy(root, copy, fs::copy_options::recursive);
    fs::remove(copy / ".publisher-id");
    return copy;
  }

  // A client of the published site for the install at `app`.
  UpdateClient clientOfPublicURL(const fs::path& app) const {
    UpdateChannel channel{"kivran-mac", publicURL(), app};
    HttpSettings settings;
    settings.idleTimeout = 30s;
    return UpdateClient(channel, UpdateKeys::parse(testing::readFile(testKeys)), makeHttpSession(settings),
                        std::make_shared<testing::PassingCodeCheck>());
  }

  ChildResult verifyUrl(const fs::path& root) const {
    return tool(testing::releaseExe, {"verify", "--url", publicURL(), "--keys", testKeys, "--root", root.string()});
  }

  // The version the store's public latest.json offers.
  std::string publishedVersion() const {
    std::optional<std::string> envelope = store().read(prefix_ + "/kivran-mac/latest.json", 1 << 22);
    if (!envelope) return "none";
    return UpdateEnvelope::open(*envelope, *UpdateKeys::parse(testing::readFile(testKeys))).version;
  }

  // Signs `root`'s release again in the form a release too large to list inline has: its files in
  // a store file that the signed manifest names. Returns that file's name.
  std::string listRelease(const fs::path& root) const {
    const fs::path latest = root / "kivran-mac/latest.json";
    const UpdateManifest inline_ = UpdateEnvelope::open(testing::readFile(latest), *UpdateKeys::parse(testing::readFile(testKeys)));
    auto [listed, bytes] = inline_.withFileList();
    testing::writeFile(root / "kivran-mac/files" / listed.fileList->sha256, bytes);
    testing::writeFile(latest, UpdateEnvelope::create(listed, *testing::testSigner()));
    return listed.fileList->sha256;
  }

  TempDir dir_;
  std::string prefix_;
};

TEST_F(PublishTest, PublishedReleasesUpdateAnInstallFromThePublicURL) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1, 12 << 20);
  ChildResult first = publish(root);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("latest.json was nothing"), std::string::npos) << first.out;
  ChildResult checked = verifyUrl(root);
  ASSERT_EQ(checked.status, 0) << checked.err;

  // The 1.0 install reads the store's public URL.
  const fs::path app = dir_ / "Applications/Quorvelle.app";
  fs::create_directories(app.parent_path());
  fs::copy(dir_ / "build-1.0/Quorvelle.app", app, fs::copy_options::recursive);

  makeRelease(root, "1.1", 2, 12 << 20);
  ChildResult second = publish(root);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("latest.json was 1.0"), std::string::npos) << second.out;
  checked = verifyUrl(root);
  ASSERT_EQ(checked.status, 0) << checked.err;

  // Publishing again finds everything there and changes nothing.
  ChildResult again = publish(root);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(" 0 uploaded"), std::string::npos) << again.out;

  UpdateClient client = clientOfPublicURL(app);
  auto offer = client.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.version, "1.1");
  fs::path staged = client.stage(*offer);
  EXPECT_EQ(testing::readFile(staged / "Contents/Resources/large.bin"),
            testing::readFile(dir_ / "build-1.1/Quorvelle.app/Contents/Resources/large.bin"));
}

TEST_F(PublishTest, APublishKilledAnywhereLeavesTheOldReleaseAndASecondRunCompletesIt) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  makeRelease(root, "1.1", 2);
  // 1.0 signed again stands for the old release of every round.
  ChildResult older = tool(testing::releaseExe, {"sign", "--key", testKey, "--root", root.string(), "--version", "1.0", "--allow-older"});
  ASSERT_EQ(older.status, 0) << older.err;
  const std::string old = testing::readFile(root / "kivran-mac/latest.json");

  const char* points[] = {"publish_object_put", "publish_object_put#3", "publish_object_put#6", "publish_locked",
                          "publish_latest_put"};
  for (const char* point : points) {
    prefix_ += "x";
    testing::writeFile(root / "kivran-mac/latest.json", old);
    ChildResult first = publish(root);
    ASSERT_EQ(first.status, 0) << first.err;

    // 1.1 is signed after 1.0's second signing: sign it again, as a release engineer would.
    ChildResult resigned = tool(testing::releaseExe, {"sign", "--key", testKey, "--root", root.string(), "--version", "1.1"});
    ASSERT_EQ(resigned.status, 0) << resigned.err;
    ChildResult killed = publish(root, {std::string("QUORVELLE_CRASH_AT=") + point});
    EXPECT_EQ(killed.status, 128 + 9) << point << ": " << killed.err;
    const std::string shown = publishedVersion();
    // Killed before latest.json moved, clients stay on 1.0; after, 1.1 is whole.
    EXPECT_EQ(shown, std::string(point) == "publish_latest_put" ? "1.1" : "1.0") << point;
    ChildResult whole = verifyUrl(root);
    EXPECT_EQ(whole.status, 0) << point << ": " << whole.err;

    ChildResult rerun = publish(root);
    ASSERT_EQ(rerun.status, 0) << point << ": " << rerun.err;
    EXPECT_EQ(publishedVersion(), "1.1") << point;
    EXPECT_FALSE(store().exists(prefix_ + "/kivran-mac/.publish-lock")) << point;
  }
}

TEST_F(PublishTest, TwoPublishersRacingLeaveAConsistentSite) {
  // Two release folders with their own 1.1 and 1.2, both over the same published 1.0.
  const fs::path a = dir_ / "a/releases";
  const fs::path b = dir_ / "b/releases";
  makeRelease(a, "1.0", 1);
  ChildResult first = publish(a);
  ASSERT_EQ(first.status, 0) << first.err;
  fs::create_directories(b.parent_path());
  fs::copy(a, b, fs::copy_options::recursive);
  fs::remove(b / ".publisher-id");
  makeRelease(a, "1.1", 2);
  makeRelease(b, "1.2", 3);

  ChildResult ra;
  ChildResult rb;
  std::thread one([&] { ra = publish(a); });
  std::thread two([&] { rb = publish(b); });
  one.join();
  two.join();

  ChildResult site = verifyUrl(a);
  EXPECT_EQ(site.status, 0) << site.err;
  const std::string shown = publishedVersion();
  ASSERT_TRUE(shown == "1.1" || shown == "1.2") << shown;
  const ChildResult& winner = shown == "1.1" ? ra : rb;
  const ChildResult& other = shown == "1.1" ? rb : ra;
  EXPECT_EQ(winner.status, 0) << winner.err;
  // The other either failed saying why, or finished before the winner read latest.json (then the
  // winner replaced it knowingly; its output says so).
  if (other.status != 0) {
    EXPECT_TRUE(other.err.find("publish_busy") != std::string::npos || other.err.find("publish_conflict") != std::string::npos)
        << other.err;
  } else {
    EXPECT_NE(winner.out.find(shown == "1.1" ? "latest.json was 1.2" : "latest.json was 1.1"), std::string::npos)
        << winner.out;
  }
}

TEST_F(PublishTest, APublisherWhoseLockWasReplacedAfterItReadItBackStops) {
  // The store cannot put the lock only where there is none: a second publisher that found it free
  // too may put its own just after this one read its lock back. Here that second put comes in at
  // that moment; the first publisher must see it and stop, not publish as well.
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  ChildResult first = publish(root);
  ASSERT_EQ(first.status, 0) << first.err;
  makeRelease(root, "1.1", 2);

  const fs::path pause = dir_ / "pause";
  ChildResult raced;
  std::thread run([&] { raced = publish(root, {"QUORVELLE_FAULT_PAUSE_AT=publish_lock_confirmed=" + pause.string()}); });
  for (int waited = 0; waited < testing::scaledTries(12000) && !fs::exists(pause.string() + ".reached"); ++waited) std::this_thread::sleep_for(10ms);
  const bool reached = fs::exists(pause.string() + ".reached");
  if (reached) {
    const std::string other = R"({"owner":"another-release-folder","token":"another-token","at":)" +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch()).count()) + "}";
    store().put(prefix_ + "/kivran-mac/.publish-lock", other, {"Content-Type: application/json"});
  }
  testing::writeFile(pause, "");
  run.join();
  ASSERT_TRUE(reached) << raced.err;
  EXPECT_NE(raced.status, 0) << raced.out;
  EXPECT_NE(raced.err.find("publish_busy"), std::string::npos) << raced.err;
  EXPECT_EQ(publishedVersion(), "1.0");
}

TEST_F(PublishTest, PartSizesBeyondWhatS3AndFourWorkersAllowAreRefused) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  struct Case {
    std::string mib;
    bool accepted;
  };
  const Case cases[] = {{"4", false}, {"5", true}, {"64", true}, {"65", false}, {"9999", false}, {"12x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mib);
    ChildResult run = publish(root, {}, {"--part-mib", c.mib});
    if (c.accepted) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.err, "error: publish_part_size: " + c.mib + " is not a part size in MiB (5 to 64)\n");
    }
  }
}

TEST_F(PublishTest, APublishThatFailsOrIsStoppedGivesItsLockUp) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  const fs::path other = otherCheckout(root, "other");
  struct Case {
    const char* name;
    int signal;  // 0: the store's latest.json changes under the run, which then fails
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"an error", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefix_ += "x";
    ChildResult first = publish(root);
    ASSERT_EQ(first.status, 0) << first.err;

    // Stopped while it holds the lock.
    const fs::path pause = dir_ / (std::string("pause-") + c.name);
    std::atomic<int> pid{0};
    ChildResult stopped;
    std::thread run([&] {
      std::vector<std::string> env = credentials();
      env.push_back("QUORVELLE_FAULT_PAUSE_AT=publish_locked=" + pause.string());
      stopped = runChild(publishLine(root, {"--part-mib", "5"}), 240s, env, [&](int started) { pid = started; });
    });
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(120s);
    while (!fs::exists(pause.string() + ".reached") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const bool reached = fs::exists(pause.string() + ".reached");
    if (reached && c.signal != 0) {
      ::kill(pid, c.signal);
    } else if (reached) {
      store().put(prefix_ + "/kivran-mac/latest.json", "{}", {"Content-Type: application/json"});
    }
    testing::writeFile(pause, "");
    run.join();
    ASSERT_TRUE(reached) << stopped.err;
    if (c.signal != 0) {
      EXPECT_EQ(stopped.status, 128 + c.signal) << stopped.err;
    } else {
      EXPECT_EQ(stopped.status, 1);
      EXPECT_NE(stopped.err.find("publish_conflict"), std::string::npos) << stopped.err;
    }
    EXPECT_FALSE(store().exists(lockKey()));

    // Another checkout publishes at once.
    ChildResult next = publish(other);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(publishedVersion(), "1.0");
  }
}

TEST_F(PublishTest, ALockLeftByAKilledPublishOrUnreadableIsTakenOverWhenAsked) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  const fs::path other = otherCheckout(root, "other");
  struct Case {
    const char* name;
    std::string lock;  // put by hand; empty: left by a publish of `root` killed while it held it
    const char* busy;  // what the refusal says of it
  };
  const Case cases[] = {
      {"killed publisher", "", "is held by another release folder since "},
      {"owner no string", R"({"owner":5,"token":"t","at":1})", "holds no lock this tool can read (\"owner\" is no string)"},
      {"time no number", R"({"owner":"o","token":"t","at":"yesterday"})", "holds no lock this tool can read (\"at\" is no whole number)"},
      {"no object", "[1,2]", "holds no lock this tool can read (no JSON object)"},
      {"too large", R"({"owner":"o","token":"t","at":1,"pad":")" + std::string(5000, 'x') + "\"}",
       "holds no lock this tool can read (more than 4096 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefix_ += "x";
    if (c.lock.empty()) {
      ChildResult killed = publish(root, {"QUORVELLE_CRASH_AT=publish_locked"});
      ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    } else {
      store().put(lockKey(), c.lock, {"Content-Type: application/json"});
    }
    const std::optional<std::string> left = store().read(lockKey(), 1 << 16);
    ASSERT_TRUE(left);

    ChildResult busy = publish(other);
    EXPECT_EQ(busy.status, 1) << busy.out;
    EXPECT_NE(busy.err.find("error: publish_busy: " + lockKey() + " " + c.busy), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("if no publish runs, take it over with --take-over-lock"), std::string::npos) << busy.err;
    EXPECT_EQ(store().read(lockKey(), 1 << 16), left) << "a refused run leaves the lock alone";
    EXPECT_EQ(publishedVersion(), "none");

    ChildResult taken = publish(other, {}, {"--part-mib", "5", "--take-over-lock"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(publishedVersion(), "1.0");
    EXPECT_FALSE(store().exists(lockKey()));
  }
}

TEST_F(PublishTest, VerifyUrlNamesEveryDamagedObject) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  ChildResult first = publish(root);
  ASSERT_EQ(first.status, 0) << first.err;

  const UpdateManifest release =
      UpdateEnvelope::open(testing::readFile(root / "kivran-mac/latest.json"), *UpdateKeys::parse(testing::readFile(testKeys)));
  const std::string base = prefix_ + "/kivran-mac/files/";
  std::string large;
  std::string notes;
  for (const UpdateFile& file : release.files) {
    if (file.path.ends_with("large.bin")) large = file.sha256;
    if (file.path.ends_with("notes.txt")) notes = file.sha256;
  }
  ObjectStore objects = store();
  // Same size, other bytes; the cache header lost; a copy without its Content-Encoding.
  std::string bytes = testing::readFile(root / "kivran-mac/files" / notes);
  bytes[100] ^= 1;
  objects.put(base + notes, bytes, {"Cache-Control: public, max-age=31536000, immutable"});
  objects.put(base + large, testing::readFile(root / "kivran-mac/files" / large), {});
  objects.put(base + notes + ".br", testing::readFile(root / "kivran-mac/files" / (notes + ".br")),
              {"Cache-Control: public, max-age=31536000, immutable"});

  ChildResult checked = verifyUrl(root);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("files/" + notes + ": "), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("files/" + large + ": Cache-Control"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("files/" + notes + ".br: Content-Encoding"), std::string::npos) << checked.err;
  // The copy that comes unannounced is also the wrong bytes once a client decodes nothing.
  EXPECT_NE(checked.err.find("4 faults"), std::string::npos) << checked.err;

  // Publishing again puts back what the store holds wrong.
  ChildResult repaired = publish(root);
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  checked = verifyUrl(root);
  EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST_F(PublishTest, AListedReleaseIsPublishedWithItsListAndStagedFromThePublicURL) {
  const fs::path root = dir_ / "releases";
  makeRelease(root, "1.0", 1);
  const fs::path app = dir_ / "Applications/Quorvelle.app";
  fs::create_directories(app.parent_path());
  fs::copy(dir_ / "build-1.0/Quorvelle.app", app, fs::copy_options::recursive);
  makeRelease(root, "1.1", 2);
  const std::string list = listRelease(root);

  ChildResult published = publish(root);
  ASSERT_EQ(published.status, 0) << published.err;
  ChildResult checked = verifyUrl(root);
  ASSERT_EQ(checked.status, 0) << checked.err;

  UpdateClient client = clientOfPublicURL(app);
  auto offer = client.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.version, "1.1");
  fs::path staged = client.stage(*offer);
  for (const char* file : {"Contents/Resources/large.bin", "Contents/Resources/notes.txt"}) {
    EXPECT_EQ(testing::readFile(staged / file), testing::readFile(dir_ / "build-1.1/Quorvelle.app" / file)) << file;
  }

  // A site that lost the list serves latest.json alone: nothing a client could stage.
  store().remove(prefix_ + "/kivran-mac/files/" + list);
  checked = verifyUrl(root);
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_NE(checked.err.find("files/" + list + ": HTTP 404"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("files/" + list + " is the file list"), std::string::npos) << checked.err;

  // Back without its cache header: named, but its bytes are right, so the files are checked.
  store().put(prefix_ + "/kivran-mac/files/" + list, testing::readFile(root / "kivran-mac/files" / list), {});
  checked = verifyUrl(root);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("files/" + list + ": Cache-Control"), std::string::npos) << checked.err;
  EXPECT_EQ(checked.err.find("is the file list"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("1 fault at"), std::string::npos) << checked.err;
}

}  // namespace
}  // namespace quorvelle::cli
