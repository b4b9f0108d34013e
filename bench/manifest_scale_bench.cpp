// Checking and staging a release of many small files (all unchanged, so staging reuses every one)
// against a tenth of it, over loopback: linear work grows ten times, quadratic a hundred. A release
// too large for an envelope lists its files in the store, as the release tool signs it. Prints
// both times, their ratio and the peak memory of the process after each; then the same for the
// helper (the built QuorvelleUpdater apply, a child of its own) installing what was staged, up to
// the moment the new version said it is up.
//
//   manifest_scale_bench [files = 100000]
//
// Not a test: run by hand.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "install/update_args.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_envelope.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace fs = std::filesystem;
using namespace quorvelle;

namespace {

const std::string product = "kivran-mac";

struct Run {
  double stageSeconds = 0;
  double helperSeconds = 0;
  long helperPeakKiB = 0;
};

// Starts programs for the benchmark from a process forked while this one was still small: a child
// counts the peak memory of the process it was forked from as its own, and this one grows large.
class Starter {
 public:
  Starter() {
    int toStarter[2], fromStarter[2];
    if (pipe(toStarter) != 0 || pipe(fromStarter) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(toStarter[1]);
      close(fromStarter[0]);
      serve(toStarter[0], fromStarter[1]);
      _exit(0);
    }
    close(toStarter[0]);
    close(fromStarter[1]);
    to_ = fdopen(toStarter[1], "w");
    from_ = fdopen(fromStarter[0], "r");
  }
  ~Starter() {
    fclose(to_);
    fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  // Runs `args` and waits for it; its wall time and peak resident memory in KiB.
  std::pair<double, long> run(const std::vector<std::string>& args) {
    for (const std::string& arg : args) std::fprintf(to_, "%s%c", arg.c_str(), '\0');
    std::fputc('\n', to_);
    std::fflush(to_);
    double seconds = 0;
    long peak = 0;
    int status = -1;
    if (std::fscanf(from_, "%lf %ld %d", &seconds, &peak, &status) != 3 || status != 0) {
      throw std::runtime_error(args[0] + " failed");
    }
    return {seconds, peak};
  }

 private:
  // One command a line: its arguments, each ended by a NUL; answers "seconds peakKiB status".
  static void serve(int in, int out) {
    FILE* commands = fdopen(in, "r");
    FILE* answers = fdopen(out, "w");
    std::vector<std::string> args(1);
    for (int c; (c = std::fgetc(commands)) != EOF;) {
      if (c == '\n') {
        args.pop_back();
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        rusage usage{};
        pid_t pid = fork();
        if (pid == 0) {
          execv(argv[0], argv.data());
          _exit(127);
        }
        if (pid > 0) wait4(pid, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(answers, "%f %ld %d\n", seconds, usage.ru_maxrss,
                     pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::fflush(answers);
        args.assign(1, {});
      } else if (c == '\0') {
        args.emplace_back();
      } else {
        args.back().push_back(static_cast<char>(c));
      }
    }
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Checks for and stages a release of the script bundle with `count` small files added, each
// present in the live bundle and the store, then installs it with the helper.
Run checkStageAndApply(int count, Starter& starter) {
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
                    base::sha256Hex(bytes), false};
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
  Run run;
  const auto start = std::chrono::steady_clock::now();
  std::optional<UpdateOffer> offered = client.check(UpdateVersion(1, 0));
  if (!offered) throw std::runtime_error("no offer");
  client.stage(*offered);
  run.stageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The test build trusts the test key that signed pending.json.
  std::tie(run.helperSeconds, run.helperPeakKiB) =
      starter.run({testing::updaterExe, "apply", "--live", app.string(), "--version", "2.0", "--pid", "0", "--args",
                 encodeArgs({}), "--ready-timeout", "60"});
  testing::killStarted(marker);
  return run;
}

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::stoi(argv[1]) : 100000;
  Starter starter;
  const Run small = checkStageAndApply(large / 10, starter);
  const long smallPeak = peakKiB();
  const Run big = checkStageAndApply(large, starter);
  std::printf("check and stage: %d files %.2f s (peak %ld MiB), %d files %.2f s (peak %ld MiB), ratio %.1f "
              "(linear 10, quadratic 100)\n",
              large / 10, small.stageSeconds, smallPeak / 1024, large, big.stageSeconds, peakKiB() / 1024,
              big.stageSeconds / small.stageSeconds);
  std::printf("helper (apply until the new version is up): %d files %.2f s (peak %ld MiB), %d files %.2f s (peak %ld MiB), "
              "ratio %.1f (linear 10, quadratic 100)\n",
              large / 10, small.helperSeconds, small.helperPeakKiB / 1024, large, big.helperSeconds, big.helperPeakKiB / 1024,
              big.helperSeconds / small.helperSeconds);
  return 0;
}
