// What the release side's patches cost and save, with the real tools on a real binary of this
// machine: release 1.0 holds it, release 1.1 the same file with about 3 % of its bytes changed in
// scattered blocks (the same blocks every run). Prints, as ratios:
//   - the patch files/<new>.from-<old> that sign writes against the store's brotli copy of the
//     whole new file, what a client would fetch without it (target <= 0.1);
//   - the time of `QuorvelleRelease sign` that makes the patch against one with --patches-back 0,
//     and of a re-signing that finds the patch in the store (it checks it only).
//
//   sign_patch_bench [file = the largest shared library of /usr/lib/x86_64-linux-gnu up to 64 MiB]
//
// The two manifest runs compress the file with brotli at quality 11 and take a minute or two for
// tens of MiB. Not a test: run by hand.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/patch_sample.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "releasing/store_patch.h"
#include "quorvelle/location/update_channel.h"
#include "platform/files.h"
#include "base/sha256.h"
#include "tests/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

const std::string signingKey = std::string(QUORVELLE_SOURCE_DIR) + "/tests/fixtures/test-signing-key.pem";

double mib(double bytes) { return bytes / 1048576.0; }

using bench::changed;
using bench::largestLibrary;

// Runs one tool command; throws with its standard error unless it succeeds. Returns the seconds.
double run(std::vector<std::string> argv) {
  auto start = Clock::now();
  auto result = testing::runChild(argv, std::chrono::seconds(3600));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.status != 0) throw std::runtime_error(argv[1] + " failed: " + result.err);
  return took;
}

void makeRelease(const fs::path& app, const fs::path& root, const std::string& version, const std::string& library) {
  fs::remove_all(app);
  testing::writeFile(app / "Contents/MacOS/Quorvelle", "#!/bin/sh\n", fs::perms(0755));
  testing::writeFile(app / "Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict>\n</plist>\n");
  testing::writeFile(app / "Contents/Frameworks/library.so", library);
  run({testing::releaseExe, "channel", "--app", app.string(), "--product", UpdateChannel::macProduct});
  run({testing::updaterExe, "manifest", "--app", app.string(), "--version", version, "--out", root.string()});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const fs::path file = argc > 1 ? fs::path(argv[1]) : largestLibrary();
    const std::string old = platform::readFile(file);
    const std::string updated = changed(old);
    size_t differing = 0;
    for (size_t i = 0; i < old.size(); ++i) differing += old[i] != updated[i];
    std::printf("file: %s, %.1f MiB; 1.1 changes %.1f %% of its bytes\n", file.c_str(), mib(static_cast<double>(old.size())),
                100.0 * static_cast<double>(differing) / static_cast<double>(old.size()));

    testing::TempDir dir;
    const fs::path root = dir / "releases";
    const fs::path store = root / UpdateChannel::macProduct / "files";
    std::printf("manifest 1.0 and 1.1 (brotli at quality 11 over the whole file) ...\n");
    std::fflush(stdout);
    makeRelease(dir / "Q.app", root, "1.0", old);
    makeRelease(dir / "Q.app", root, "1.1", updated);

    auto sign = [&](std::vector<std::string> more) {
      std::vector<std::string> args{testing::releaseExe, "sign", "--key", signingKey, "--root", root.string(), "--version", "1.1"};
      args.insert(args.end(), more.begin(), more.end());
      return run(args);
    };
    const double without = sign({"--patches-back", "0"});
    const double with = sign({});
    const double again = sign({});

    const std::string to = base::sha256Hex(updated);
    const fs::path patch = store / patchName(to, base::sha256Hex(old));
    if (!fs::exists(patch)) throw std::runtime_error("sign made no patch");
    const double patchSize = static_cast<double>(fs::file_size(patch));
    const double brotliSize = static_cast<double>(fs::file_size(store / (to + ".br")));
    std::printf("\n%-44s %10.2f MiB\n", "whole file, plain", mib(static_cast<double>(updated.size())));
    std::printf("%-44s %10.2f MiB\n", "whole file, the store's .br (quality 11)", mib(brotliSize));
    std::printf("%-44s %10.3f MiB\n", "patch files/<new>.from-<old>", mib(patchSize));
    std::printf("%-44s %10.3f   (target <= 0.1)\n", "patch / .br", patchSize / brotliSize);
    // The changed bytes are random, so no patch can be smaller than they are.
    std::printf("%-44s %10.3f\n", "changed bytes themselves / .br", static_cast<double>(differing) / brotliSize);
    std::printf("\n%-44s %10.2f s\n", "sign --patches-back 0", without);
    std::printf("%-44s %10.2f s   x %.1f\n", "sign, making the patch", with, with / without);
    std::printf("%-44s %10.2f s   x %.1f\n", "sign again, the patch already in the store", again, again / without);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sign_patch_bench: %s\n", e.what());
    return 1;
  }
}
