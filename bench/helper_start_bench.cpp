// How long the helper takes from its start until the new version is started, for a bundle of many
// files, against the part it cannot skip: checking every staged file against the manifest. Prints
// both times, their ratio, and when each log line of the install came. No waits are involved: the
// helper waits for no process, and the new version signals at once.
//
//   helper_start_bench [files = 5000]
//
// Not a test: run by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/codesign_check.h"
#include "install/update_app_runner.h"
#include "install/update_installer.h"
#include "quorvelle/location/update_paths.h"
#include "release/staged_check.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_manifest.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Hands every call to a WorkspaceRunner and notes when the new version has been started.
class TimingRunner : public UpdateAppRunner {
 public:
  bool waitExit(pid_t pid, double timeout) override { return inner.waitExit(pid, timeout); }
  pid_t start(const fs::path& app, const std::vector<std::string>& args, const std::optional<fs::path>& readyFile) override {
    pid_t pid = inner.start(app, args, readyFile);
    if (readyFile) started = Clock::now();
    return pid;
  }
  bool waitReady(pid_t pid, const fs::path& readyFile, double timeout) override {
    return inner.waitReady(pid, readyFile, timeout);
  }
  void kill(pid_t pid) override { inner.kill(pid); }

  WorkspaceRunner inner;
  Clock::time_point started;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  testing::TempDir dir;
  const fs::path marker = dir / "marker.txt";
  const fs::path live = dir / "Apps" / "Quorvelle.app";
  const UpdatePaths paths(live);
  testing::makeScriptBundle(live.parent_path(), testing::ScriptMode::signalsReady, "1.0", marker);
  const fs::path staged = paths.staged("2.0");
  testing::makeScriptBundle(staged.parent_path(), testing::ScriptMode::signalsReady, "2.0", marker);
  std::string block(1 << 20, 'x');
  int64_t total = 0;
  for (int i = 0; i < files; ++i) {
    // Sizes from 1 KiB to about 80 KiB, a few large ones: roughly what an app's resources look like.
    size_t size = i % 500 == 0 ? (8u << 20) : static_cast<size_t>(1024 + (i * 7919) % 81920);
    std::string bytes;
    while (bytes.size() < size) bytes += block.substr(0, std::min(block.size(), size - bytes.size()));
    bytes[0] = static_cast<char>(i);
    testing::writeFile(staged / "Contents/Resources" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), bytes);
    total += static_cast<int64_t>(size);
  }
  const UpdateManifest manifest = UpdateManifest::fromFolder(staged, "kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
  testing::writeFile(paths.pendingFile(), UpdateEnvelope::create(manifest, *testing::testSigner()));

  // The reference: the check of every staged file the helper makes before it moves anything.
  const auto checkStart = Clock::now();
  checkStaged(staged, manifest);
  const double check = secondsBetween(checkStart, Clock::now());

  auto runner = std::make_shared<TimingRunner>();
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  UpdateInstaller installer(runner, testing::testSigner()->asKeys(), platformCodeCheck(),
                            [&](const std::string& line) { marks.emplace_back(line.substr(0, 60), Clock::now()); });
  ApplyRequest request(live, "2.0", 0, {});
  request.moveTimeout = 0;
  const auto start = Clock::now();
  const UpdateOutcome result = installer.apply(request);
  testing::killStarted(marker);
  if (result != UpdateOutcome::ok) {
    std::fprintf(stderr, "the install ended with %s\n", std::string(outcomeName(result)).c_str());
    return 1;
  }
  const double toStart = secondsBetween(start, runner->started);
  std::printf("bundle: %d files, %.1f MiB\n", files + 1, static_cast<double>(total) / (1 << 20));
  for (const auto& [line, when] : marks) std::printf("%8.3f s  %s\n", secondsBetween(start, when), line.c_str());
  std::printf("until the new version started: %.3f s; checking the staged files alone: %.3f s; ratio %.2f\n", toStart,
              check, toStart / check);
  return 0;
}
