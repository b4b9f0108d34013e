// The release tool's patch of one file, made as sign makes it (writeStorePatches on a store that
// holds both contents): prints the patch's size, the seconds it took and its form. Run by
// bench/patch_size_bench.sh, which measures its peak memory and sets it against bsdiff and zstd.
//
//   patch_size_bench OLD NEW
//   patch_size_bench --synthetic MIB OLD NEW   writes a pseudo-random OLD of MIB MiB and NEW with a
//                                              new random 2 KiB block at a random place in every 64 KiB
//
// Not a test: run by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "releasing/store_patch.h"
#include "client/update_patch_approx.h"
#include "base/sha256.h"
#include "release/update_files.h"
#include "release/update_signer.h"
#include "tests/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void synthetic(size_t mib, const fs::path& oldPath, const fs::path& newPath) {
  std::string bytes(mib << 20, '\0');
  std::mt19937_64 random(mib);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  writeBytes(oldPath, bytes);
  for (size_t start = 0; start + 65536 <= bytes.size(); start += 65536) {
    const size_t at = start + random() % (65536 - 2048);
    for (size_t i = at; i < at + 2048; ++i) bytes[i] = static_cast<char>(random());
  }
  writeBytes(newPath, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--synthetic") {
      synthetic(static_cast<size_t>(std::atol(argv[2])), argv[3], argv[4]);
      return 0;
    }
    if (argc != 3) throw std::runtime_error("usage: patch_size_bench OLD NEW | --synthetic MIB OLD NEW");
    testing::TempDir dir;
    const fs::path store = dir / "files";
    fs::create_directories(store);
    UpdateManifest earlier{"kivran-mac", "1.0", "Contents/MacOS/Kivran"};
    UpdateManifest release{"kivran-mac", "1.1", "Contents/MacOS/Kivran"};
    const std::string from = UpdateFiles::copyData(argv[1], store / "old");
    const std::string to = UpdateFiles::copyData(argv[2], store / "new");
    fs::rename(store / "old", store / from);
    fs::rename(store / "new", store / to);
    earlier.files.push_back(UpdateFile{"Contents/Frameworks/program", static_cast<int64_t>(fs::file_size(store / from)), from, false});
    release.files.push_back(UpdateFile{"Contents/Frameworks/program", static_cast<int64_t>(fs::file_size(store / to)), to, false});
    const auto signer = UpdateSigner::generate();
    const auto started = std::chrono::steady_clock::now();
    const auto written = quorvelle::writeStorePatches(store, release, {earlier}, *signer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (written.empty()) throw std::runtime_error("no patch that pays");
    std::ifstream patch(store / written[0], std::ios::binary);
    std::string head(approximatePatchMagic.size(), '\0');
    patch.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::printf("%llu %.2f %s\n", static_cast<unsigned long long>(fs::file_size(store / written[0])), seconds,
                isApproximatePatch(head) ? "approximate" : "zstd");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "patch_size_bench: %s\n", error.what());
    return 1;
  }
}
