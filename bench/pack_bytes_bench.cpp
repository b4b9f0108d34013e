// Where a first install's bytes go, for the bundle shaped_link_bench stages: small files sent one
// by one as their store copies against the same files packed together (the store's copy of each
// pack) and against zstd -19 of the packs; large files' store copies against zstd -19 of each; and
// one tar.zst (zstd -19) of the whole bundle, the reference; for the packs' own bound, also
// brotli at its best on the packs and the large files. Sizes only, no network.
//
//   pack_bytes_bench [bundle MiB = 26] [pack MiB = 4]
//
// Needs zstd and tar. Not a test: run by hand.
#include <brotli/encode.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "releasing/store_compress.h"
#include "releasing/store_packs.h"
#include "release/update_files.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;

struct Picked {
  fs::path from;
  int64_t size;
};

// As shaped_link_bench picks its bundle: regular files below `folder` whose names contain `part`,
// up to 4 MiB each, until `budget` bytes.
void pick(const fs::path& folder, const std::string& part, int64_t budget, std::vector<Picked>& into) {
  int64_t taken = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && taken < budget; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (it->path().filename().string().find(part) == std::string::npos) continue;
    auto size = static_cast<int64_t>(it->file_size(ec));
    if (ec || size == 0 || size > 4 * 1048576 || size > budget - taken || access(it->path().c_str(), R_OK) != 0) continue;
    into.push_back({it->path(), size});
    taken += size;
  }
}

// The smallest form the store sends for `file`: its .br, .gz or itself.
int64_t storeCopy(const fs::path& file, const fs::path& scratch) {
  const auto size = static_cast<int64_t>(fs::file_size(file));
  int64_t least = size;
  quorvelle::writeCompressedCopies(file, size, [&](quorvelle::StoreEncoding e) { return scratch / (std::string("copy") + quorvelle::suffixOf(e)); });
  for (const char* suffix : {".br", ".gz"}) {
    const fs::path copy = scratch / (std::string("copy") + suffix);
    if (fs::exists(copy)) {
      least = std::min(least, static_cast<int64_t>(fs::file_size(copy)));
      fs::remove(copy);
    }
  }
  return least;
}

int64_t zstdOf(const fs::path& file) {
  const std::string command = "zstd -q -19 -c '" + file.string() + "' | wc -c";
  FILE* pipe = popen(command.c_str(), "r");
  long long n = 0;
  if (!pipe || std::fscanf(pipe, "%lld", &n) != 1) n = -1;
  if (pipe) pclose(pipe);
  return n;
}

// brotli at its best (11) with the largest window, which the store keeps for files up to 1 MiB.
int64_t brotliBest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 24, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    return -1;
  }
  return std::min<int64_t>(static_cast<int64_t>(size), static_cast<int64_t>(bytes.size()));
}

double mib(int64_t n) { return static_cast<double>(n) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t bundleMiB = argc > 1 ? std::stoll(argv[1]) : 26;
  const int64_t packBytes = (argc > 2 ? std::stoll(argv[2]) : 4) << 20;
  char pattern[] = "/var/tmp/quorvelle-pack-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path scratch = pattern;
  std::vector<Picked> files;
  pick("/usr/lib/x86_64-linux-gnu", ".so", bundleMiB << 19, files);
  pick("/usr/share", "", bundleMiB << 19, files);

  std::vector<int64_t> copies, zstds;
  int64_t raw = 0;
  for (const Picked& file : files) {
    copies.push_back(storeCopy(file.from, scratch));
    raw += file.size;
  }
  {
    std::ofstream list(scratch / "list");
    for (const Picked& file : files) list << file.from.string() << "\n";
  }
  std::system(("tar -cf - -T " + (scratch / "list").string() + " 2>/dev/null | zstd -q -19 -T0 -o " + (scratch / "all.tar.zst").string()).c_str());
  const auto archive = static_cast<int64_t>(fs::file_size(scratch / "all.tar.zst"));
  std::printf("%zu files, %.1f MiB; store copies %.2f MiB; tar.zst %.2f MiB\n", files.size(), mib(raw),
              mib([&] { int64_t s = 0; for (int64_t c : copies) s += c; return s; }()), mib(archive));

  std::printf("%10s %6s %9s | %10s %10s %10s %10s | %10s %10s %10s | %s\n", "below", "files", "raw MiB", "one by one", "packs",
              "packs zstd", "packs q11", "large one", "large zstd", "large q11", "total with packs / tar.zst");
  for (int64_t below : {int64_t{16} << 10, int64_t{64} << 10, int64_t{256} << 10, int64_t{1} << 20, int64_t{4} << 20}) {
    // The best brotli only for the lead's row: it takes minutes.
    const bool best = below == quorvelle::packedBelow;
    int64_t count = 0, smallRaw = 0, oneByOne = 0, packed = 0, packedZstd = 0, packedBest = 0, largeCopies = 0, largeZstd = 0,
            largeBest = 0;
    std::vector<size_t> members;
    int64_t filled = 0;
    auto closePack = [&] {
      if (members.empty()) return;
      const fs::path pack = scratch / "pack";
      {
        std::ofstream out(pack, std::ios::binary | std::ios::trunc);
        for (size_t i : members) out << std::ifstream(files[i].from, std::ios::binary).rdbuf();
      }
      packed += storeCopy(pack, scratch);
      packedZstd += zstdOf(pack);
      if (best) packedBest += brotliBest(pack);
      members.clear();
      filled = 0;
    };
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].size >= below) {
        largeCopies += copies[i];
        if (below == (int64_t{16} << 10)) largeZstd += zstdOf(files[i].from);
        if (best) largeBest += brotliBest(files[i].from);
        continue;
      }
      ++count;
      smallRaw += files[i].size;
      oneByOne += copies[i];
      if (filled + files[i].size > packBytes) closePack();
      members.push_back(i);
      filled += files[i].size;
    }
    closePack();
    auto shown = [](bool when, int64_t n) { return when ? std::to_string(mib(n)).substr(0, 5) : std::string(); };
    std::printf("%9lldK %6lld %9.2f | %10.2f %10.2f %10.2f %10s | %10.2f %10s %10s | %.3f%s\n", static_cast<long long>(below >> 10),
                static_cast<long long>(count), mib(smallRaw), mib(oneByOne), mib(packed), mib(packedZstd),
                shown(best, packedBest).c_str(), mib(largeCopies), shown(below == (int64_t{16} << 10), largeZstd).c_str(),
                shown(best, largeBest).c_str(), static_cast<double>(packed + largeCopies) / static_cast<double>(archive),
                best ? (", all at q11 " + std::to_string(static_cast<double>(packedBest + largeBest) / static_cast<double>(archive)).substr(0, 5)).c_str() : "");
  }
  fs::remove_all(scratch);
  return 0;
}
