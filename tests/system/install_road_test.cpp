// The helper's install road as the built tool runs it: one install at a time under the work
// folder's lock, a work folder no other account controls, a log that cannot be turned against
// the helper, and flushes and renames in the order a power cut needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/script_update.h"
#include "tests/testing/strace.h"
#include "install/install_journal.h"
#include "install/update_args.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "platform/unique_fd.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"
#include "tests/testing/outcome_word.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using quorvelle::testing::readFile;
using quorvelle::testing::ScriptMode;
using quorvelle::testing::scriptStarts;
using quorvelle::testing::TempDir;
using quorvelle::testing::treeSnapshot;
using quorvelle::testing::waitForStarts;
using quorvelle::testing::writeFile;

const std::string kAnotherRun = "failed: another update of this app is running";

// How many lines of the log at `file` read `line` after their time stamp.
size_t logLinesReading(const fs::path& file, const std::string& line) {
  size_t count = 0;
  std::istringstream in(readFile(file));
  for (std::string each; std::getline(in, each);) {
    if (each.size() > 20 && each.substr(20) == line) ++count;
  }
  return count;
}

// What treeSnapshot leaves out: the kind, mode and owner of the item at `path` itself.
std::string itemItself(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "(missing)";
  std::ostringstream text;
  text << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
  if (S_ISLNK(st.st_mode)) text << " -> " << fs::read_symlink(path).string();
  return text.str();
}

// A live script bundle 1.0 in <temp>/Apps and a staged 2.0 in its work folder.
struct Scene {
  TempDir dir;
  fs::path marker = dir / "marker.txt";
  fs::path gate = dir / "gate";
  fs::path live = dir / "Apps" / "Quorvelle.app";
  UpdatePaths paths{live};

  ~Scene() { quorvelle::testing::killStarted(marker); }

  std::vector<std::string> apply(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {testing::updaterExe, "apply", "--live", live.string(), "--version", "2.0",
                                     "--pid", "0", "--args", encodeArgs({})};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // The staged 2.0 says that it is up only once `gate` exists, so the test decides when the helper
  // that started it may finish. It stops waiting after half a minute, so that a failed test leaves
  // no helper behind for long.
  void prepareGated() {
    prepareScriptUpdate(paths, ScriptMode::signalsReady, marker);
    const fs::path program = paths.staged("2.0") / "Contents/MacOS/Quorvelle";
    std::string script = readFile(program);
    size_t signal = script.find("r=\"$QUORVELLE_UPDATE_READY\"");
    ASSERT_NE(signal, std::string::npos) << script;
    script.insert(signal, "i=0\nwhile [ ! -e '" + gate.string() +
                              "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
    writeFile(program, script, fs::perms(0755));
    // The signed manifest must name the program as it now is.
    auto signer = testing::testSigner();
    UpdateManifest manifest = UpdateManifest::fromFolder(paths.staged("2.0"), "kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
    writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *signer));
  }

  std::string liveVersion() const {
    std::string plist = readFile(live / "Contents/Info.plist");
    std::smatch found;
    std::regex_search(plist, found, std::regex("<string>([0-9.]+)</string>"));
    return found.empty() ? "" : found[1].str();
  }
};

// --- One install at a time -------------------------------------------------------------------

TEST(InstallRoadTest, OfTwoHelpersStartedTogetherOneInstallsAndTheOtherTouchesNothing) {
  Scene scene;
  scene.prepareGated();
  if (::testing::Test::HasFatalFailure()) return;
  auto run = [&] { return testing::runChild(scene.apply({"--ready-timeout", "60"})); };
  std::future<ChildResult> first = std::async(std::launch::async, run);
  std::future<ChildResult> second = std::async(std::launch::async, run);
  // The helper that took the lock waits at the gate, so the one that returns first is the other.
  auto ready = [](std::future<ChildResult>& f) {
    return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  };
  const auto giveUp = std::chrono::steady_clock::now() + quorvelle::testing::scaled(std::chrono::seconds(60));
  while (!ready(first) && !ready(second) && std::chrono::steady_clock::now() < giveUp) {
  }
  const bool firstLost = ready(first);
  EXPECT_TRUE(firstLost || ready(second)) << "neither helper returned while the installing one was held";
  writeFile(scene.gate, "");
  ChildResult a = first.get();
  ChildResult b = second.get();
  const ChildResult& loser = firstLost ? a : b;
  const ChildResult& winner = firstLost ? b : a;

  EXPECT_EQ(loser.status, 1) << loser.err;
  EXPECT_EQ(winner.status, 0) << winner.err;
  EXPECT_EQ(loser.err, "");
  const fs::path log = scene.paths.logFile();
  EXPECT_EQ(logLinesReading(log, kAnotherRun), 1u) << readFile(log);
  EXPECT_EQ(logLinesReading(log, "result: failed"), 1u) << readFile(log);
  EXPECT_EQ(logLinesReading(log, "result: ok"), 1u) << readFile(log);

  auto starts = scriptStarts(scene.marker);
  ASSERT_EQ(starts.size(), 1u) << "the new version is started once and nothing else is started";
  EXPECT_EQ(starts[0].version, "2.0");
  UpdateState state = UpdateState::load(scene.paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::ok);
  EXPECT_EQ(state.lastVersion, "2.0");
  EXPECT_EQ(state.madePrevious.size(), 1u);
  EXPECT_EQ(scene.liveVersion(), "2.0");
  EXPECT_FALSE(fs::exists(scene.paths.journalFile()));

  // The new version stays up; the lock must not have gone with it, or no later helper could run.
  ASSERT_EQ(::kill(starts[0].pid, 0), 0) << "the new version is no longer up";
  platform::UniqueFd work(::open(scene.paths.workFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(work.valid());
  EXPECT_EQ(::flock(work.get(), LOCK_EX | LOCK_NB), 0) << "the work folder is still locked: " << std::strerror(errno);
}

TEST(InstallRoadTest, AHelperStartedWhileAnotherWaitsForTheNewVersionLeavesItsRunAlone) {
  Scene scene;
  prepareScriptUpdate(scene.paths, ScriptMode::runsForever, scene.marker);
  // A long wait for readiness, ended by the test: the new version is killed once the second helper
  // is done, so the first goes back without waiting out its time-out.
  std::future<ChildResult> first =
      std::async(std::launch::async, [&] { return testing::runChild(scene.apply({"--ready-timeout", "60"})); });
  auto started = waitForStarts(scene.marker, 1, 60);
  ASSERT_EQ(started.size(), 1u) << "the first helper did not start the new version";
  ASSERT_EQ(started[0].version, "2.0");
  // The journal names the started process once the start has returned.
  for (int i = 0; i < quorvelle::testing::scaledTries(600); ++i) {
    auto journal = InstallJournal::load(scene.paths.journalFile());
    if (journal && journal->started && journal->started->pid == started[0].pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string liveDuring = treeSnapshot(scene.live);
  const std::string journalDuring = readFile(scene.paths.journalFile());

  ChildResult second = testing::runChild(scene.apply({"--ready-timeout", "60"}));
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second helper returned only after the first had finished";
  const fs::path log = scene.paths.logFile();
  EXPECT_EQ(logLinesReading(log, kAnotherRun), 1u) << readFile(log);
  EXPECT_EQ(scriptStarts(scene.marker).size(), 1u) << "the second helper started something";
  EXPECT_FALSE(fs::exists(scene.paths.stateFile())) << "the second helper recorded an outcome";
  EXPECT_EQ(treeSnapshot(scene.live), liveDuring);
  EXPECT_EQ(readFile(scene.paths.journalFile()), journalDuring);

  ::kill(started[0].pid, SIGKILL);
  ChildResult firstResult = first.get();
  EXPECT_EQ(firstResult.status, 1) << firstResult.err;
  UpdateState state = UpdateState::load(scene.paths.stateFile());
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastVersion, "2.0");
  auto starts = waitForStarts(scene.marker, 2, 30);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].version, "1.0") << "the first helper started the old version again";
  EXPECT_EQ(scene.liveVersion(), "1.0");
  EXPECT_EQ(logLinesReading(log, "result: rolled_back"), 1u) << readFile(log);
  EXPECT_EQ(logLinesReading(log, kAnotherRun), 1u) << readFile(log);
}

// --- A work folder another account controls ---------------------------------------------------

TEST(InstallRoadTest, AWorkFolderAnotherAccountControlsIsRefusedWithNothingWrittenThere) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;  // to give a folder to another account
    // Changes the scene and names the folder the helper must refuse, the reason it gives, and the
    // folder whose contents must stay as they are.
    std::function<void(const Scene&)> arrange;
    std::function<fs::path(const Scene&)> refused;
    std::string why;
    std::function<fs::path(const Scene&)> kept;
  };
  auto hidden = [](const Scene& s) { return s.paths.workFolder().parent_path(); };
  auto work = [](const Scene& s) { return s.paths.workFolder(); };
  auto elsewhere = [](const Scene& s) { return s.dir / "elsewhere"; };
  const uid_t nobody = 65534;
  const std::vector<Case> cases = {
      {".quorvelle-update belongs to another account", true,
       [&](const Scene& s) { ASSERT_EQ(::chown(hidden(s).c_str(), nobody, nobody), 0); }, hidden,
       "belongs to another user", hidden},
      {"the work folder belongs to another account", true,
       [&](const Scene& s) { ASSERT_EQ(::chown(work(s).c_str(), nobody, nobody), 0); }, work,
       "belongs to another user", work},
      {"the work folder can be written by everyone", false,
       [&](const Scene& s) { ASSERT_EQ(::chmod(work(s).c_str(), 0777), 0); }, work, "can be written by other users", work},
      {".quorvelle-update can be written by its group", false,
       [&](const Scene& s) { ASSERT_EQ(::chmod(hidden(s).c_str(), 0770), 0); }, hidden,
       "can be written by other users", hidden},
      {"the work folder is a link to a folder elsewhere", false,
       [&](const Scene& s) {
         fs::rename(work(s), elsewhere(s));
         fs::create_directory_symlink(elsewhere(s), work(s));
       },
       work, "is not a folder", elsewhere},
      {".quorvelle-update is a link to a folder elsewhere", false,
       [&](const Scene& s) {
         fs::rename(hidden(s), elsewhere(s));
         fs::create_directory_symlink(elsewhere(s), hidden(s));
       },
       hidden, "is not a folder", elsewhere},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      skipped.push_back(c.name);
      continue;
    }
    Scene scene;
    prepareScriptUpdate(scene.paths, ScriptMode::signalsReady, scene.marker);
    c.arrange(scene);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path refused = c.refused(scene);
    const fs::path kept = c.kept(scene);
    const std::string liveBefore = treeSnapshot(scene.live);
    const std::string keptBefore = treeSnapshot(kept);
    const std::string refusedItself = itemItself(refused);
    const std::string keptItself = itemItself(kept);

    ChildResult result = testing::runChild(scene.apply({"--ready-timeout", "5"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: work_folder_unsafe: " + refused.string() + " " + c.why + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(treeSnapshot(scene.live), liveBefore) << "the live bundle changed";
    EXPECT_EQ(treeSnapshot(kept), keptBefore) << "something was written in the refused folder";
    EXPECT_EQ(itemItself(refused), refusedItself);
    EXPECT_EQ(itemItself(kept), keptItself);
    EXPECT_TRUE(scriptStarts(scene.marker).empty()) << "a version was started";
  }
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) names += (names.empty() ? "" : "; ") + name;
    GTEST_SKIP() << "not root, so no folder can be given to another account; not run: " << names;
  }
}

// --- A log planted to block the helper or to write elsewhere ----------------------------------

TEST(InstallRoadTest, AnUpdateLogThatIsNoRegularFileIsLeftAloneAndTheInstallGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const Scene&)> plant;
    std::function<void(const Scene&)> check;
  };
  auto outside = [](const Scene& s) { return s.dir / "outside.log"; };
  auto reader = std::make_shared<platform::UniqueFd>();
  const std::vector<Case> cases = {
      {"a FIFO nobody reads",
       [](const Scene& s) { ASSERT_EQ(::mkfifo(s.paths.logFile().c_str(), 0600), 0); },
       [](const Scene& s) {
         struct stat st;
         ASSERT_EQ(::lstat(s.paths.logFile().c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
       }},
      {"a FIFO someone reads",
       [reader](const Scene& s) {
         ASSERT_EQ(::mkfifo(s.paths.logFile().c_str(), 0600), 0);
         reader->reset(::open(s.paths.logFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader->valid());
       },
       [reader](const Scene&) {
         char byte;
         EXPECT_LE(::read(reader->get(), &byte, 1), 0) << "a log line went into the FIFO";
         reader->reset();
       }},
      {"a link to a file outside",
       [&](const Scene& s) {
         writeFile(outside(s), "someone else's text\n", fs::perms(0644));
         fs::create_symlink(outside(s), s.paths.logFile());
       },
       [&](const Scene& s) {
         EXPECT_EQ(readFile(outside(s)), "someone else's text\n") << "the helper wrote through the link";
         EXPECT_EQ(fs::read_symlink(s.paths.logFile()), outside(s));
       }},
      {"a link to a file that does not exist yet",
       [&](const Scene& s) { fs::create_symlink(outside(s), s.paths.logFile()); },
       [&](const Scene& s) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(outside(s)))) << "the helper made a file through the link";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    prepareScriptUpdate(scene.paths, ScriptMode::signalsReady, scene.marker);
    c.plant(scene);
    if (::testing::Test::HasFatalFailure()) return;
    // A helper blocked on the log would be killed here and end with 128 + SIGKILL.
    ChildResult result = testing::runChild(scene.apply({"--ready-timeout", "30"}), std::chrono::seconds(90));
    EXPECT_EQ(result.status, 0) << result.err;
    UpdateState state = UpdateState::load(scene.paths.stateFile());
    EXPECT_EQ(state.lastResult, UpdateOutcome::ok);
    EXPECT_EQ(state.lastVersion, "2.0");
    EXPECT_EQ(scene.liveVersion(), "2.0");
    auto starts = scriptStarts(scene.marker);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].version, "2.0");
    c.check(scene);
  }
}

// --- The order of flushes and renames ---------------------------------------------------------

// One successful install's file-system events, in the order the helper made them, with the
// scene's paths in short: "Apps" for the live bundle's folder, "W" for the work folder, "prev-*"
// for the previous bundle's folder and "X.tmp" for the temporary file of X. Only successful calls
// count; the log, the ready file and reads are left out.
class TraceReader {
 public:
  explicit TraceReader(const Scene& scene)
      : apps_(scene.live.parent_path().string()), work_(scene.paths.workFolder().string()), live_(scene.live.string()) {}

  std::vector<std::string> events(const std::string& trace) {
    std::vector<std::string> out;
    std::map<std::string, std::string> unfinished;  // by thread: a call that another one's interrupted
    static const std::string execCounted = "(exec counted)";
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string thread = line.substr(0, space);
      std::string call = line.substr(line.find_first_not_of(' ', space));
      const std::string cut = " <unfinished ...>";
      if (call.ends_with(cut)) {
        unfinished[thread] = call.substr(0, call.size() - cut.size());
        // A start counts where the exec is made: on a loaded machine strace may print its end
        // late or never, and the scene checks that the app came up anyway.
        if (call.starts_with("execve(")) {
          if (std::string event = eventOf(unfinished[thread] + ") = 0"); !event.empty()) out.push_back(event);
          unfinished[thread] = execCounted;
        }
        continue;
      }
      if (call.starts_with("<... ")) {
        size_t resumed = call.find(" resumed>");
        if (resumed == std::string::npos || unfinished[thread] == execCounted) continue;
        call = unfinished[thread] + call.substr(resumed + 9);
      }
      if (std::string event = eventOf(call); !event.empty()) out.push_back(event);
    }
    return out;
  }

 private:
  std::string shortName(const std::string& path) const {
    std::string text;
    if (path == apps_) return "Apps";
    if (path.starts_with(work_ + "/") || path == work_) {
      text = "W" + path.substr(work_.size());
    } else if (path.starts_with(apps_ + "/")) {
      text = "Apps" + path.substr(apps_.size());
    } else {
      return "";
    }
    text = std::regex_replace(text, std::regex("/prev-[0-9-]+"), "/prev-*");
    return std::regex_replace(text, std::regex("/\\.([^/]+)\\.tmp-[0-9a-f]+$"), "/$1.tmp");
  }

  std::string eventOf(const std::string& call) const {
    const std::string name = call.substr(0, call.find('('));
    // strace leaves an execve it detached at "<unfinished ...>" when another thread's call came
    // in between: its end is never written, as the process is no longer traced.
    const bool detached =
        call.ends_with("<detached ...>") || (name == "execve" && call.ends_with("<unfinished ...>"));
    size_t equals = call.rfind(") = ");
    if (!detached && (equals == std::string::npos || call.compare(equals + 4, 2, "-1") == 0 ||
                      call.compare(equals + 4, 1, "?") == 0)) {
      return "";
    }
    std::vector<std::string> strings, descriptors;
    static const std::regex quoted("\"([^\"]*)\"");
    static const std::regex described("[0-9]+<([^>]*)>");
    const std::string args = detached ? call : call.substr(0, equals);
    for (std::sregex_iterator it(args.begin(), args.end(), quoted), end; it != end; ++it) strings.push_back((*it)[1]);
    for (std::sregex_iterator it(args.begin(), args.end(), described), end; it != end; ++it) {
      descriptors.push_back((*it)[1]);
    }
    if ((name == "fsync" || name == "fdatasync" || name == "syncfs") && !descriptors.empty()) {
      std::string what = shortName(descriptors[0]);
      return what.empty() ? "" : (name == "syncfs" ? "syncfs " : "fsync ") + what;
    }
    if (name == "execve" && !strings.empty()) {
      return strings[0] == live_ + "/Contents/MacOS/Quorvelle" ? "start Apps/Quorvelle.app" : "";
    }
    if (name == "openat" && strings.size() >= 1 && args.find("O_CREAT") != std::string::npos) {
      std::string what = shortName(strings[0]);
      return what.ends_with(".tmp") ? "create " + what : "";
    }
    if ((name == "rename" || name == "renameat" || name == "renameat2") && strings.size() == 2) {
      std::string from = shortName(strings[0]), to = shortName(strings[1]);
      if (from.empty() || to.empty()) return "";
      if (args.find("RENAME_EXCHANGE") != std::string::npos) return "exchange " + from + " <-> " + to;
      if (args.find("RENAME_NOREPLACE") != std::string::npos) return "rename " + from + " -> " + to + " (no replace)";
      return "rename " + from + " -> " + to;
    }
    if ((name == "unlink" || name == "unlinkat") && !strings.empty()) {
      std::string what = shortName(strings[0]);
      return what == "W/install.json" || what == "W/state.json" ? "unlink " + what : "";
    }
    return "";
  }

  std::string apps_, work_, live_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(InstallRoadTest, AnInstallFlushesEachStepBeforeTheNextDependsOnIt) {
  REQUIRE_STRACE();
  Scene scene;
  prepareScriptUpdate(scene.paths, ScriptMode::signalsReady, scene.marker);
  const fs::path trace = scene.dir / "trace.txt";
  ChildResult result = testing::traced(trace, "syncfs,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,openat,execve",
                                     scene.apply({"--ready-timeout", "30"}));
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(UpdateState::load(scene.paths.stateFile()).lastResult, UpdateOutcome::ok);

  const std::vector<std::string> expected = {
      // The staged files, written without flushing, are on disk before the journal names them.
      "syncfs W/update-2.0/Quorvelle.app",
      "create W/install.json.tmp",
      "fsync W/install.json.tmp",
      "rename W/install.json.tmp -> W/install.json",
      "fsync W",
      // The journal is on disk before the first bundle moves.
      "exchange W/update-2.0/Quorvelle.app <-> Apps/Quorvelle.app",
      "fsync W/update-2.0",
      "fsync Apps",
      // The new prev- folder is on disk by name before the old bundle moves into it.
      "fsync W",
      "rename W/update-2.0/Quorvelle.app -> W/prev-*/Quorvelle.app (no replace)",
      "fsync W/prev-*",
      "fsync W/update-2.0",
      // The start is in the journal before it happens, so that no later run starts it again;
      // only a new version that is on disk at the live path is started.
      "create W/install.json.tmp",
      "fsync W/install.json.tmp",
      "rename W/install.json.tmp -> W/install.json",
      "fsync W",
      "start Apps/Quorvelle.app",
      // Then which process it is, for a later run to judge.
      "create W/install.json.tmp",
      "fsync W/install.json.tmp",
      "rename W/install.json.tmp -> W/install.json",
      "fsync W",
      // The log says that the new version is up before the state does; its name once per run.
      "fsync W/update.log",
      "fsync W",
      "create W/state.json.tmp",
      "fsync W/state.json.tmp",
      "rename W/state.json.tmp -> W/state.json",
      "fsync W",
      // The journal goes only once the outcome is on disk.
      "unlink W/install.json",
      "fsync W",
      // The log's result line.
      "fsync W/update.log",
  };
  const std::string raw = readFile(trace);
  const std::vector<std::string> events = TraceReader(scene).events(raw);
  std::string ours;  // the trace's lines about the scene, to read when the events differ
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    if (line.find(scene.dir.path().string()) != std::string::npos) ours += line + "\n";
  }
  EXPECT_EQ(joined(events), joined(expected)) << "the trace's calls on the scene:\n" << ours;
}

}  // namespace
}  // namespace quorvelle::cli
