// Power cuts at every step of the install road, of `sign` and of staging. The work folder, the
// app's folder and the release folder sit on a FUSE file system that keeps only what was flushed
// (tests/powercut): the process is killed at a step, the power is cut, so that every byte and name
// that was not flushed is lost, and then the next run or the app's next start must leave a whole,
// runnable bundle at the live path and a state file that loads. A kill alone leaves the page cache
// in place and cannot show a missing flush; the cut can. Each table printed at the end says what
// the cut dropped and what the next run made of it. Needs root and /dev/fuse; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "quorvelle/client/http_session.h"
#include "quorvelle/client/update_client.h"
#include "install/interrupted_install.h"
#include "install/update_args.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "platform/crash_point.h"
#include "platform/files.h"
#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/system/install_road_steps.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/script_update.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::TempDir;

// The power-cut file system mounted on `folder`/disk for one test, with its control socket beside
// the mount. Unmounted and stopped with the object.
class PowerCutDisk {
 public:
  explicit PowerCutDisk(const fs::path& folder) : mount_(folder / "disk"), control_(folder / "control.sock") {
    if (geteuid() != 0) {
      skipReason_ = "mounting a FUSE file system needs root";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skipReason_ = "no /dev/fuse to mount the power-cut file system with";
      return;
    }
    fs::create_directories(mount_);
    struct stat outside {};
    stat(folder.c_str(), &outside);
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies takes its file system with it: no mount outlives it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl(QUORVELLE_POWERCUT_FS_EXE, QUORVELLE_POWERCUT_FS_EXE, mount_.c_str(), control_.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < quorvelle::testing::scaledTries(500); ++i) {
      struct stat inside {};
      if (stat(mount_.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev && fs::exists(control_)) return;
      std::this_thread::sleep_for(10ms);
    }
    skipReason_ = "the power-cut file system did not mount";
  }

  // SIGTERM makes the file system unmount itself; a lazy unmount covers one that does not stop.
  ~PowerCutDisk() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < quorvelle::testing::scaledTries(200) && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    umount2(mount_.c_str(), MNT_DETACH);
  }

  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  const fs::path& path() const { return mount_; }

  // Makes everything on the disk durable, as the scene a test sets up.
  void sync() { EXPECT_EQ(send("sync"), "ok\n"); }

  // Cuts the power; returns what was flushed since the last sync and what the cut dropped.
  std::vector<std::string> cut() {
    std::istringstream answer(send("cut"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(answer, line);) {
      if (line != "ok") lines.push_back(line);
    }
    return lines;
  }

  // The environment the programs run on this disk need, so that a flush of the whole file
  // system reaches it.
  std::vector<std::string> environment() const {
    const std::string first = QUORVELLE_PRELOAD_FIRST;
    return {"LD_PRELOAD=" + (first.empty() ? "" : first + " ") + QUORVELLE_SYNCFS_RELAY,
            "QUORVELLE_POWERCUT_CONTROL=" + control_.string()};
  }

 private:
  std::string send(const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", control_.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string line = command + "\n";
      if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
      }
    }
    close(fd);
    return answer;
  }

  fs::path mount_;
  fs::path control_;
  pid_t pid_ = -1;
  std::string skipReason_;
};

#if QUORVELLE_CRASH_POINTS
constexpr bool kCrashPoints = true;
#else
constexpr bool kCrashPoints = false;
#endif

#define QUORVELLE_NEEDS_POWER_CUTS(disk)                                 \
  if (!(disk).skipReason().empty()) GTEST_SKIP() << (disk).skipReason(); \
  if (!kCrashPoints) GTEST_SKIP() << "this build has no crash points; configure with -DQUORVELLE_CRASH_POINTS=ON"

// The cut's report in a table cell: how many flushes and what was lost.
std::string summary(const std::vector<std::string>& report) {
  std::vector<std::string> dropped;
  size_t flushed = 0;
  for (const std::string& line : report) {
    if (line.rfind("flushed", 0) == 0) {
      ++flushed;
    } else {
      dropped.push_back(line.substr(8));
    }
  }
  std::string text = std::to_string(flushed) + " flushes; ";
  if (dropped.empty()) return text + "nothing dropped";
  for (size_t i = 0; i < dropped.size(); ++i) text += (i ? ", " : "dropped ") + dropped[i];
  return text;
}

class InstallPowerCutTest : public ::testing::TestWithParam<RoadStep> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "\nstep | road | the cut (after the kill) | after the next apply | after the app's start instead\n"
              << table_.str();
  }
  void TearDown() override { quorvelle::testing::killStarted(marker_); }

  testing::ChildResult apply(std::vector<std::string> env) {
    const std::vector<std::string> disk = disk_.environment();
    env.insert(env.end(), disk.begin(), disk.end());
    if (!GetParam().exchange) env.push_back(std::string(platform::kNoExchangeVariable) + "=1");
    return testing::runChild({testing::updaterExe, "apply", "--live", live_.string(), "--version", "2.0", "--pid", "0",
                              "--args", encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"},
                             std::chrono::seconds(60), env);
  }

  // Sets the scene (durable, as after a staging that finished), kills the helper at the step, stops
  // what it started and cuts the power. Returns the cut's report.
  std::string killAndCut() {
    const RoadStep& step = GetParam();
    prepareScriptUpdate(paths_, step.newVersion, marker_);
    oldBundle_ = quorvelle::testing::treeSnapshot(live_);
    newBundle_ = quorvelle::testing::treeSnapshot(paths_.staged("2.0"));
    disk_.sync();
    testing::ChildResult killed = apply({std::string(platform::kCrashPointVariable) + "=" + step.point});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << "the step was not reached: " << killed.err;
    quorvelle::testing::killStarted(marker_);
    return summary(disk_.cut());
  }

  std::string whereIs(const std::string& snapshot) const { return cli::whereIs(live_, paths_.workFolder(), snapshot); }

  // A whole, runnable bundle at the live path that agrees with the state, which loads; neither
  // bundle is lost or misplaced.
  std::string expectWholeAndAgreed() {
    if (fs::exists(paths_.stateFile())) {
      EXPECT_NO_THROW(base::parseJsonObject(quorvelle::testing::readFile(paths_.stateFile())));
    }
    const UpdateState state = UpdateState::load(paths_.stateFile());
    const std::string oldAt = whereIs(oldBundle_);
    const std::string newAt = whereIs(newBundle_);
    EXPECT_TRUE(oldAt == "live" || newAt == "live") << "no whole bundle at the live path";
    // Each bundle is where the next run looks for it: the old one live or kept as a previous one,
    // the new one live, staged or kept as a failed one. An old bundle left in the staging folder
    // would be taken for the new version; a new one in a prev- folder for an older one.
    EXPECT_TRUE(oldAt == "live" || oldAt == "prev-") << "the old bundle is " << oldAt;
    EXPECT_TRUE(newAt == "live" || newAt == "update-" || newAt == "failed-") << "the new bundle is " << newAt;
    EXPECT_TRUE(platform::mayExecute(live_ / "Contents/MacOS/Quorvelle"));
    if (state.lastResult == UpdateOutcome::ok) {
      EXPECT_EQ(newAt, "live");
    } else if (state.lastResult == UpdateOutcome::rolledBack) {
      EXPECT_EQ(oldAt, "live");
    }
    return (state.lastResult ? std::string(outcomeName(*state.lastResult)) : "nothing") + ": old " + oldAt + ", new " + newAt;
  }

  // The version Info.plist at the live path names, "" when there is none.
  std::string liveVersion() const {
    if (!fs::exists(live_ / "Contents/Info.plist")) return "";
    std::string plist = quorvelle::testing::readFile(live_ / "Contents/Info.plist");
    size_t key = plist.find("CFBundleShortVersionString");
    size_t open = plist.find("<string>", key);
    size_t close = plist.find("</string>", open);
    if (key == std::string::npos || open == std::string::npos || close == std::string::npos) return "";
    return plist.substr(open + 8, close - open - 8);
  }

  void clearDisk() {
    quorvelle::testing::killStarted(marker_);
    fs::remove_all(disk_.path() / "Apps");
    fs::remove(marker_);
  }

  static inline std::ostringstream table_;
  TempDir dir_;
  PowerCutDisk disk_{dir_.path()};
  fs::path marker_ = dir_ / "marker.txt";  // off the disk: the test must find what the helper started
  fs::path live_ = disk_.path() / "Apps" / "Quorvelle.app";
  UpdatePaths paths_{live_};
  std::string oldBundle_, newBundle_;
};

TEST_P(InstallPowerCutTest, TheNextRunAndTheAppsNextStartLeaveAWholeBundle) {
  QUORVELLE_NEEDS_POWER_CUTS(disk_);
  const RoadStep& step = GetParam();

  const std::string cut = killAndCut();
  testing::ChildResult second = apply({});
  EXPECT_TRUE(second.status == 0 || second.status == 1) << second.err;
  const std::string afterApply = expectWholeAndAgreed();

  // The same cut again, this time followed by the app's start; a new version that starts says that
  // it is up, as the app does, and a helper judges it.
  clearDisk();
  killAndCut();
  const std::string running = liveVersion();
  auto judgement = recoverAtStart(paths_, running, [](const std::string&) {});
  if (judgement) {
    EXPECT_TRUE(UpdateReady::signal({{UpdateReady::variable, judgement->readyFile.string()}}, false,
                                    quorvelle::testing::makeHelperOnlyBundle(dir_ / "self")));
    testing::ChildResult judged = apply({});
    EXPECT_EQ(judged.status, 0) << judged.err;
  }
  const std::string afterStart = expectWholeAndAgreed();

  table_ << step.point << " | " << (step.newVersion == up ? "success" : "roll-back")
         << (step.exchange ? "" : ", two moves") << " | " << cut << " | " << afterApply << " | " << afterStart << "\n";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InstallPowerCutTest, ::testing::ValuesIn(kRoadSteps),
                         [](const ::testing::TestParamInfo<RoadStep>& param) { return stepName(param.param); });


// The lines of update.log that say how an install ended, or why it went back, survive a cut right
// after them, and so does every line before them; the other lines are not flushed one by one.
class UpdateLogPowerCutTest : public InstallPowerCutTest {
 protected:
  static void TearDownTestSuite() {}
};

const RoadStep kLogSteps[] = {
    {"state_saved", up, true},          // right after "2.0 is up"
    {"new_version_stopped", down, true},  // right after the decision to go back
    {"result_logged", up, true},
    {"result_logged", down, true},
};

TEST_P(UpdateLogPowerCutTest, TheOutcomeAndWhyItWentBackSurviveACutRightAfterThem) {
  QUORVELLE_NEEDS_POWER_CUTS(disk_);
  const RoadStep& step = GetParam();
  const std::string cut = killAndCut();
  std::vector<std::string> kept = {"apply 2.0 to " + live_.string()};
  if (step.newVersion == up) {
    kept.push_back("2.0 is up (PID ");
  } else {
    kept.push_back("2.0 did not say it is up (it closed, or 5 s passed); going back");
  }
  if (std::string(step.point) == "result_logged") kept.push_back(step.newVersion == up ? "result: ok" : "result: rolled_back");
  const std::string log = fs::exists(paths_.logFile()) ? quorvelle::testing::readFile(paths_.logFile()) : "";
  for (const std::string& line : kept) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << cut << "\n" << log;
}

// A release that does not check fails before anything flushes the disk as a whole: the log's
// failure line and its result survive a cut through their own flushes, the file's name included.
TEST(UpdateLogPowerCutFailureTest, AFailureBeforeAnyOtherFlushSurvivesACutRightAfterIt) {
  TempDir dir;
  PowerCutDisk disk(dir.path());
  QUORVELLE_NEEDS_POWER_CUTS(disk);
  const fs::path marker = dir / "marker.txt";
  const fs::path live = disk.path() / "Apps" / "Quorvelle.app";
  const UpdatePaths paths(live);
  prepareScriptUpdate(paths, up, marker);
  quorvelle::testing::writeFile(paths.staged("2.0") / "Contents/MacOS/Quorvelle", "#!/bin/sh\nexit 0\n");
  disk.sync();
  std::vector<std::string> env = disk.environment();
  env.push_back(std::string(platform::kCrashPointVariable) + "=result_logged");
  testing::ChildResult killed =
      testing::runChild({testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0", "--pid", "0", "--args",
                         encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"},
                        std::chrono::seconds(60), env);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  const std::string cut = summary(disk.cut());
  const std::string log = fs::exists(paths.logFile()) ? quorvelle::testing::readFile(paths.logFile()) : "";
  for (const std::string line : {"failed: the downloaded release does not check", "result: failed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << cut << "\n" << log;
  }
  quorvelle::testing::killStarted(marker);
}

INSTANTIATE_TEST_SUITE_P(OutcomeLines, UpdateLogPowerCutTest, ::testing::ValuesIn(kLogSteps),
                         [](const ::testing::TestParamInfo<RoadStep>& param) { return stepName(param.param); });

// The steps of `sign` for a release 1.1 that changes one file of 1.0: the patch made, then each
// file written in place of another (the kept manifest with its notes, latest.json), then the end.
struct SignStep {
  const char* point;  // "" for a run that finishes
};

const SignStep kSignSteps[] = {
    {"sign_patch_made"},
    {"atomic_write_before_rename#1"},
    {"atomic_write_before_rename#2"},
    {""},
};

// A release folder on the power-cut disk, and the tools that write it.
class ReleaseFolderOnDisk : public ::testing::Test {
 protected:
  testing::ChildResult run(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), exe);
    const std::vector<std::string> disk = disk_.environment();
    env.insert(env.end(), disk.begin(), disk.end());
    return testing::runChild(args, std::chrono::seconds(120), env);
  }

  // The bundle of `version` with one resource, and its unsigned release in the folder.
  void makeRelease(const std::string& version, const std::string& data) {
    makeBundle(version, data);
    auto made = manifest(version);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  testing::ChildResult manifest(const std::string& version, std::vector<std::string> env = {}) {
    return run(testing::updaterExe, {"manifest", "--app", app_.string(), "--version", version, "--out", root_.string()},
               env);
  }

  // The bundle of `version` with one resource and its channel file.
  void makeBundle(const std::string& version, const std::string& data) {
    fs::remove_all(app_);
    quorvelle::testing::writeFile(app_ / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho quorvelle\n", fs::perms(0755));
    quorvelle::testing::writeFile(app_ / "Contents/Info.plist",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                  "  <key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>\n"
                                  "  <key>CFBundleShortVersionString</key><string>" +
                                      version + "</string>\n</dict>\n</plist>\n");
    quorvelle::testing::writeFile(app_ / "Contents/Resources/data.bin", data);
    ASSERT_EQ(run(testing::releaseExe, {"channel", "--app", app_.string(), "--product", "kivran-mac"}).status, 0);
  }

  testing::ChildResult sign(const std::string& version, std::vector<std::string> env = {}) {
    return run(testing::releaseExe, {"sign", "--key", quorvelle::testing::testSigningKeyFile.string(), "--root",
                                     root_.string(), "--version", version, "--notes", "en=" + notes_.string()},
               env);
  }

  // The version latest.json offers, opened with the test keys; "" when it does not open.
  std::string served() const {
    try {
      auto keys = UpdateKeys::parse(quorvelle::testing::readFile(quorvelle::testing::testKeysFile));
      return UpdateEnvelope::open(quorvelle::testing::readFile(root_ / "kivran-mac/latest.json"), *keys).version;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "latest.json does not open: " << error.what();
      return "";
    }
  }

  int verify() {
    auto verified = run(testing::updaterExe, {"verify", "--root", root_.string(), "--keys", quorvelle::testing::testKeysFile.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    return verified.status;
  }

  TempDir dir_;
  PowerCutDisk disk_{dir_.path()};
  fs::path app_ = dir_ / "Quorvelle.app";  // the bundle released, off the disk
  fs::path notes_ = dir_ / "en.txt";
  fs::path root_ = disk_.path() / "releases";
};

class SignPowerCutTest : public ReleaseFolderOnDisk, public ::testing::WithParamInterface<SignStep> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "\nstep of sign | the cut | served after the cut | after the next sign\n" << table_.str();
  }

  static inline std::ostringstream table_;
};

TEST_P(SignPowerCutTest, TheReleaseFolderVerifiesAndTheNextSignSucceeds) {
  QUORVELLE_NEEDS_POWER_CUTS(disk_);
  const SignStep& step = GetParam();
  const std::string old = quorvelle::testing::randomBytes(200 * 1024, 9);
  makeRelease("1.0", old);
  quorvelle::testing::writeFile(notes_, "Smaller updates.\n");
  ASSERT_EQ(sign("1.0").status, 0);
  makeRelease("1.1", quorvelle::testing::changedAt(old, 10, 10, 32));
  disk_.sync();

  std::string cut = "no kill";
  if (*step.point) {
    auto killed = sign("1.1", {std::string(platform::kCrashPointVariable) + "=" + step.point});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << "the step was not reached: " << killed.err;
  } else {
    auto finished = sign("1.1");
    EXPECT_EQ(finished.status, 0) << finished.err;
  }
  cut = summary(disk_.cut());
  const std::string servedAfterCut = served();
  EXPECT_TRUE(servedAfterCut == "1.0" || servedAfterCut == "1.1") << servedAfterCut;
  verify();

  auto again = sign("1.1");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(served(), "1.1");
  verify();
  table_ << (*step.point ? step.point : "finished") << " | " << cut << " | " << servedAfterCut << " | "
         << served() << "\n";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, SignPowerCutTest, ::testing::ValuesIn(kSignSteps),
                         [](const ::testing::TestParamInfo<SignStep>& param) {
                           std::string name = *param.param.point ? param.param.point : "finished";
                           for (char& c : name) {
                             if (c == '#') c = '_';
                           }
                           return name;
                         });

// The steps of staging 2.0 over a live 1.0: killed while a large file is half downloaded (the
// small ones done), and a run that finished with pending.json written. Once pending.json is on the
// disk, the bundle it names is too, so an install from it must succeed.
struct StageStep {
  const char* name;
  bool kill;
  bool installs;
};

const StageStep kStageSteps[] = {
    {"a_file_half_downloaded", true, false},
    {"finished", false, true},
};

class StagePowerCutTest : public ::testing::TestWithParam<StageStep> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "\nstep of staging | the cut | pending.json after the cut | after the next staging\n" << table_.str();
  }

  std::unique_ptr<UpdateClient> client() const {
    HttpSettings settings;
    settings.idleTimeout = 5s;
    settings.totalTimeout = 30s;
    settings.userAgent = "Quorvelle-test/1.0";
    return std::make_unique<UpdateClient>(UpdateChannel{product_, server_.url("/updates/"), live_}, signer_->asKeys(),
                                          makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
  }

  // Stages in a child process, so that it can be killed at the step; returns its exit status.
  int stageInAChild(bool kill) {
    const pid_t child = fork();
    if (child == 0) {
      // So that staging's flush of the whole file system reaches the power-cut disk.
      const std::string control = "QUORVELLE_POWERCUT_CONTROL=";
      for (const std::string& variable : disk_.environment()) {
        if (variable.starts_with(control)) setenv("QUORVELLE_POWERCUT_CONTROL", variable.c_str() + control.size(), 1);
      }
      try {
        auto staging = client();
        std::optional<UpdateOffer> offer = staging->check(UpdateVersion(1, 0));
        if (!offer) _exit(2);
        staging->stage(*offer);
        _exit(0);
      } catch (...) {
        _exit(1);
      }
    }
    if (kill) {
      for (int i = 0; i < quorvelle::testing::scaledTries(3000) && server_.bytesSent(bigPath_) < (256 << 10); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GE(server_.bytesSent(bigPath_), 256u << 10) << "the large file never started";
      ::kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  static inline std::ostringstream table_;
  TempDir dir_;
  PowerCutDisk disk_{dir_.path()};
  const std::string product_ = "kivran-mac";
  fs::path marker_ = dir_ / "marker.txt";
  fs::path live_ = disk_.path() / "Apps" / "Quorvelle.app";
  std::shared_ptr<UpdateSigner> signer_ = quorvelle::testing::testSigner();
  testing::LoopbackServer server_;
  std::string bigPath_;
};

TEST_P(StagePowerCutTest, TheNextStagingSucceeds) {
  QUORVELLE_NEEDS_POWER_CUTS(disk_);
  const StageStep& step = GetParam();
  quorvelle::testing::makeScriptBundle(live_.parent_path(), ScriptMode::signalsReady, "1.0", marker_);
  const fs::path release = quorvelle::testing::makeScriptBundle(dir_ / "release", ScriptMode::signalsReady, "2.0", marker_);
  const std::string big = quorvelle::testing::randomBytes(1 << 20, 5);
  quorvelle::testing::writeFile(release / "Contents/Resources/big.bin", big);
  for (int i = 0; i < 8; ++i) {
    quorvelle::testing::writeFile(release / "Contents/Resources" / ("small-" + std::to_string(i)), std::string(100 + i, 'x'));
  }
  UpdateManifest manifest = UpdateManifest::fromFolder(release, product_, "2.0", "Contents/MacOS/Quorvelle");
  const fs::path site = dir_ / "site";
  for (const UpdateFile& file : manifest.files) {
    quorvelle::testing::writeFile(site / product_ / "files" / file.sha256, quorvelle::testing::readFile(release / file.path));
    if (file.path == "Contents/Resources/big.bin") bigPath_ = "/updates/" + product_ + "/files/" + file.sha256;
  }
  quorvelle::testing::writeFile(site / product_ / "latest.json", UpdateEnvelope::create(manifest, *signer_));
  server_.serveFolder("/updates/", site);
  // The large file drips, so that the kill finds it half written.
  testing::HttpReply drip;
  drip.body = big;
  drip.piece = 64 << 10;
  drip.pause = 100ms;
  server_.reply(bigPath_, drip);
  // An app that checked before has its work folder on the disk already.
  const UpdatePaths paths(live_);
  UpdateState earlier;
  earlier.lastResult = UpdateOutcome::ok;
  earlier.save(paths.stateFile());
  const std::string liveBefore = quorvelle::testing::treeSnapshot(live_);
  disk_.sync();

  const int status = stageInAChild(step.kill);
  EXPECT_EQ(status, step.kill ? 128 + SIGKILL : 0);
  const std::string cut = summary(disk_.cut());
  EXPECT_NO_THROW(UpdateState::load(paths.stateFile()));
  // A cut mid-staging may still leave an earlier pending.json; the helper reads every byte before
  // the swap, so an install that fails leaves the live bundle as it was.
  std::string install = "nothing pending";
  EXPECT_TRUE(!step.installs || fs::exists(paths.pendingFile())) << "pending.json did not survive the cut";
  if (fs::exists(paths.pendingFile())) {
    EXPECT_NO_THROW(UpdateEnvelope::open(quorvelle::testing::readFile(paths.pendingFile()), *signer_->asKeys()));
    std::vector<std::string> env = disk_.environment();
    testing::ChildResult applied =
        testing::runChild({testing::updaterExe, "apply", "--live", live_.string(), "--version", "2.0", "--pid", "0",
                           "--args", encodeArgs({}), "--ready-timeout", "5", "--move-timeout", "0"},
                          std::chrono::seconds(60), env);
    quorvelle::testing::killStarted(marker_);
    const std::optional<UpdateOutcome> result = UpdateState::load(paths.stateFile()).lastResult;
    install = "an install from it: " + (result ? std::string(outcomeName(*result)) : std::string());
    if (step.installs) {
      EXPECT_EQ(applied.status, 0) << applied.err;
      EXPECT_EQ(result, UpdateOutcome::ok) << applied.err;
    }
    if (applied.status != 0) {
      EXPECT_EQ(quorvelle::testing::treeSnapshot(live_), liveBefore) << applied.err;
    }
    EXPECT_TRUE(platform::mayExecute(live_ / "Contents/MacOS/Quorvelle"));
  }

  testing::HttpReply whole;
  whole.body = big;
  server_.reply(bigPath_, whole);
  auto staging = client();
  std::optional<UpdateOffer> offer = staging->check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  fs::path staged;
  EXPECT_NO_THROW(staged = staging->stage(*offer));
  EXPECT_EQ(quorvelle::testing::treeSnapshot(staged), quorvelle::testing::treeSnapshot(release));
  EXPECT_NO_THROW(UpdateEnvelope::open(quorvelle::testing::readFile(paths.pendingFile()), *signer_->asKeys()));
  table_ << step.name << " | " << cut << " | " << install << " | staged 2.0 whole\n";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StagePowerCutTest, ::testing::ValuesIn(kStageSteps),
                         [](const ::testing::TestParamInfo<StageStep>& param) { return std::string(param.param.name); });

// The steps of `manifest`: the store's new files published, the manifest's write, the end; for a
// first release into an empty folder and for 1.1 beside a signed 1.0. After the cut the folder
// holds no manifest of the version or a whole one that signs and verifies; a signed release
// still verifies; and the next manifest, sign and verify succeed.
struct ManifestStep {
  const char* point;  // "" for a run that finishes
  bool first;         // the first release in the folder
};

const ManifestStep kManifestSteps[] = {
    {"manifest_store_published", true}, {"atomic_write_before_rename#1", true}, {"", true},
    {"manifest_store_published", false}, {"atomic_write_before_rename#1", false}, {"", false},
};

class ManifestPowerCutTest : public ReleaseFolderOnDisk, public ::testing::WithParamInterface<ManifestStep> {
 protected:
  static void TearDownTestSuite() {
    std::cout << "\nstep of manifest | release | the cut | manifest after the cut\n" << table_.str();
  }

  static inline std::ostringstream table_;
};

TEST_P(ManifestPowerCutTest, NoHalfReleaseAndTheNextManifestSucceeds) {
  QUORVELLE_NEEDS_POWER_CUTS(disk_);
  const ManifestStep& step = GetParam();
  const std::string old = quorvelle::testing::randomBytes(200 * 1024, 9);
  quorvelle::testing::writeFile(notes_, "Smaller updates.\n");
  std::string version = "1.0";
  if (!step.first) {
    makeRelease("1.0", old);
    ASSERT_EQ(sign("1.0").status, 0);
    version = "1.1";
  }
  makeBundle(version, step.first ? old : quorvelle::testing::changedAt(old, 10, 10, 32));
  disk_.sync();

  if (*step.point) {
    auto killed = manifest(version, {std::string(platform::kCrashPointVariable) + "=" + step.point});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << "the step was not reached: " << killed.err;
  } else {
    auto finished = manifest(version);
    EXPECT_EQ(finished.status, 0) << finished.err;
  }
  const std::string cut = summary(disk_.cut());
  if (!step.first) {
    EXPECT_EQ(served(), "1.0");
    verify();
  }
  // A manifest that survived is a whole release: its files are all in the store.
  const bool kept = fs::exists(root_ / ("kivran-mac/manifest-" + version + ".json"));
  if (kept) {
    auto signedKept = sign(version);
    EXPECT_EQ(signedKept.status, 0) << signedKept.err;
    EXPECT_EQ(served(), version);
    verify();
  }

  auto again = manifest(version);
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(sign(version).status, 0);
  EXPECT_EQ(served(), version);
  verify();
  table_ << (*step.point ? step.point : "finished") << " | " << (step.first ? "first" : "beside a signed one") << " | "
         << cut << " | " << (kept ? "kept, signs and verifies" : "none") << "\n";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ManifestPowerCutTest, ::testing::ValuesIn(kManifestSteps),
                         [](const ::testing::TestParamInfo<ManifestStep>& param) {
                           std::string name = *param.param.point ? param.param.point : "finished";
                           for (char& c : name) {
                             if (c == '#') c = '_';
                           }
                           return name + (param.param.first ? "_first" : "_beside_a_signed_one");
                         });

}  // namespace
}  // namespace quorvelle::cli
