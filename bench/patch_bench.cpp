// What patches save and cost, on a real binary of this machine with a few per cent of its bytes
// changed in scattered blocks (the same blocks every run):
//   - bytes on the wire: the patch against the whole file brotli-compressed at quality 9;
//   - staging time over loopback: patched from the live copy against the whole file sent plain;
//   - peak memory of staging a 256 MiB file from a patch, in a child of its own (ru_maxrss),
//     against a child that does nothing, and printed against the file's size.
//
//   patch_bench [file = the largest shared library of /usr/lib/x86_64-linux-gnu up to 64 MiB]
//               [zstd level = 19] [rounds = 3] [memory MiB = 256, 0 leaves it out]
//
// Not a test: run by hand.
#include <brotli/encode.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/patch_sample.h"
#include "quorvelle/client/update_client.h"
#include "client/update_patch.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/zstd_patch.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(double bytes) { return bytes / 1048576.0; }

using bench::changed;
using bench::largestLibrary;

size_t brotliSize(const std::string& bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 24, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  return size;
}

// A release of one changed file whose old version is live, in a release folder on disk.
struct Release {
  testing::TempDir dir;
  std::shared_ptr<UpdateSigner> signer = testing::testSigner();
  UpdateManifest manifest{"kivran-mac", "9.0", "Contents/MacOS/Kivran"};
  fs::path patchFile;

  Release(const std::string& old, const std::string& fresh, const std::string& patch) {
    add("Contents/MacOS/Kivran", "binary", "binary");
    add("Contents/Frameworks/lib.so", fresh, old);
    patchFile = dir / "site/kivran-mac/files" / patchName(base::sha256Hex(fresh), base::sha256Hex(old));
    testing::writeFile(patchFile, patch);
  }

  void add(const std::string& path, const std::string& bytes, const std::string& live) {
    manifest.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), false});
    testing::writeFile(dir / "site/kivran-mac/files" / manifest.files.back().sha256, bytes);
    testing::writeFile(dir / "Kivran.app" / path, live);
  }

  // Stages from scratch from `server`, which serves dir/site; returns the seconds it took.
  double stage(const testing::LoopbackServer& server, const UpdateClient::Progress& progress = {}) const {
    UpdatePaths paths(dir / "Kivran.app");
    fs::remove_all(paths.workFolder());
    UpdateClient client(UpdateChannel{"kivran-mac", server.url("/updates/"), dir / "Kivran.app"}, signer->asKeys(),
                        makeHttpSession(HttpSettings{}), std::make_shared<testing::PassingCodeCheck>());
    std::string envelope = UpdateEnvelope::create(manifest, *signer);
    auto started = Clock::now();
    client.stage(UpdateOffer{manifest, envelope, false}, progress);
    return seconds(Clock::now() - started);
  }
};

// The child's peak resident size in KiB.
long peakKiB(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
      ::_exit(1);
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a child failed");
  }
  return usage.ru_maxrss;
}

// "RssAnon" or "RssFile" of this process now, in KiB.
long rssKiB(const std::string& kind) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(kind + ":")) return std::atol(line.c_str() + kind.size() + 1);
  }
  return 0;
}

// The child stages a release whose one file of `bytes` is patched from its live copy; the file is
// pseudo-random, so that neither it nor its patch compresses away.
void memory(size_t bytes, int level) {
  std::string old(bytes, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= old.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(old.data() + i, &word, 8);
  }
  std::string fresh = changed(old);
  // One byte longer, as a rebuilt program seldom keeps its size: the live copy is then not hashed by
  // the reuse pass, and the patch's reference is hashed where it is mapped.
  fresh.push_back('\x5a');
  auto started = Clock::now();
  std::string patch = testing::zstdPatch(old, fresh, {.level = std::min(level, 9)});
  std::printf("\npeak memory: staging a %.0f MiB file from a %.2f MiB patch (made in %.1f s)\n", mib(bytes), mib(patch.size()),
              seconds(Clock::now() - started));
  Release release(old, fresh, patch);
  // Nothing of the parent's copies may count in the child.
  std::string().swap(old);
  std::string().swap(fresh);
  std::string().swap(patch);
  ::malloc_trim(0);

  const long floor = peakKiB([] {});
  long anon = 0, file = 0;
  int64_t fetched = 0;
  const long peak = peakKiB([&] {
    testing::LoopbackServer server;  // started in the child: no thread runs when it forks
    server.serveFolder("/updates/", release.dir / "site");
    release.stage(server, [&](int64_t, int64_t total) {
      anon = std::max(anon, rssKiB("RssAnon"));
      file = std::max(file, rssKiB("RssFile"));
      fetched = total;
    });
    std::printf("  fetched %.2f MiB (the patch); largest seen while patching: %.0f MiB on the heap, %.0f MiB of mapped files\n",
                mib(static_cast<double>(fetched)), anon / 1024.0, file / 1024.0);
  });
  std::printf("  peak: %.0f MiB (a child that does nothing: %.0f MiB); above that, %.2f times the file's size\n", peak / 1024.0,
              floor / 1024.0, static_cast<double>(peak - floor) * 1024 / static_cast<double>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path file = argc > 1 && *argv[1] ? fs::path(argv[1]) : largestLibrary();
  const int level = argc > 2 ? std::atoi(argv[2]) : 19;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const size_t memoryBytes = static_cast<size_t>(argc > 4 ? std::atol(argv[4]) : 256) << 20;

  // First, while no thread runs yet, so that the children fork from a single thread.
  if (memoryBytes > 0) memory(memoryBytes, level);

  const std::string old = testing::readFile(file);
  std::printf("\n%s: %.1f MiB\n", file.c_str(), mib(old.size()));
  std::string fresh, patch;
  for (size_t block : {640, 1280, 2048}) {
    fresh = changed(old, block);
    size_t differ = 0;
    for (size_t i = 0; i < old.size(); ++i) differ += old[i] != fresh[i];
    auto started = Clock::now();
    patch = testing::zstdPatch(old, fresh, {.level = level});
    const double patchSeconds = seconds(Clock::now() - started);
    started = Clock::now();
    const size_t brotli = brotliSize(fresh, 9);
    std::printf("  %.1f %% of its bytes changed in scattered %zu-byte blocks: patch (zstd %d, %.1f s) %.2f MiB, whole file "
                "brotli 9 (%.1f s) %.2f MiB: ratio %.3f (target at most 0.1)\n",
                100.0 * static_cast<double>(differ) / static_cast<double>(old.size()), block, level, patchSeconds,
                mib(patch.size()), seconds(Clock::now() - started), mib(brotli),
                static_cast<double>(patch.size()) / static_cast<double>(brotli));
  }

  Release release(old, fresh, patch);
  testing::LoopbackServer server;
  server.serveFolder("/updates/", release.dir / "site");
  const std::string patchPath = "/updates/kivran-mac/files/" + release.patchFile.filename().string();
  const std::string wholePath = "/updates/kivran-mac/files/" + release.manifest.files[1].sha256;
  std::vector<double> patched, whole;
  for (int round = 0; round < rounds; ++round) {
    fs::rename(release.patchFile, release.patchFile.string() + ".off");
    whole.push_back(release.stage(server));
    fs::rename(release.patchFile.string() + ".off", release.patchFile);
    patched.push_back(release.stage(server));
  }
  std::sort(patched.begin(), patched.end());
  std::sort(whole.begin(), whole.end());
  std::printf("staging the last over loopback (median of %d): patched %.3f s, whole file plain %.3f s: ratio %.2f\n", rounds,
              patched[patched.size() / 2], whole[whole.size() / 2], patched[patched.size() / 2] / whole[whole.size() / 2]);
  std::printf("  sent: patch %.2f MiB in %d requests, whole %.2f MiB in %d requests\n", mib(server.bytesSent(patchPath)),
              server.requests(patchPath), mib(server.bytesSent(wholePath)), server.requests(wholePath));
  return 0;
}
