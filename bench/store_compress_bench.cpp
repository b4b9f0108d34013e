// Bytes on the wire with the content store's precompressed copies, for a release made of real
// files from this machine: shared libraries from /usr/lib/x86_64-linux-gnu (a stand-in for an
// app's binaries and frameworks) and resources from /usr/share (strings, images, fonts, web and
// text files). A client that accepts brotli gets the smallest copy there is; the ratio is that
// against the plain files (target <= 0.5). Then a signed latest.json of 5,000 files, plain and
// compressed: what every check for updates costs.
//
// Usage: store_compress_bench [MIB]   (MIB: size of the sample release, default 48)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "releasing/store_compress.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_manifest.h"
#include "release/update_signer.h"

namespace fs = std::filesystem;
using quorvelle::StoreEncoding;

namespace {

struct Sample {
  std::string kind;
  fs::path path;
  int64_t size;
};

// Regular files below `folder` in name order whose name passes `wanted`, up to `budget` bytes.
std::vector<Sample> pick(const std::string& kind, const fs::path& folder, int64_t budget,
                         const std::function<bool(const fs::path&)>& wanted) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && !it->is_symlink(error) && wanted(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<Sample> picked;
  int64_t total = 0;
  for (const fs::path& path : found) {
    auto size = static_cast<int64_t>(fs::file_size(path, error));
    if (error || size < 4096 || size > budget / 4 || total + size > budget) continue;
    picked.push_back({kind, path, size});
    total += size;
  }
  return picked;
}

bool named(const fs::path& path, const std::vector<const char*>& endings) {
  std::string name = path.filename().string();
  return std::any_of(endings.begin(), endings.end(), [&](const char* e) { return name.ends_with(e); });
}

struct Sizes {
  int64_t plain = 0, brotli = 0, gzip = 0, best = 0, files = 0;
  double seconds = 0;
};

// The copy sizes of `file`; a copy not written travels as the plain file.
Sizes measure(const fs::path& file, int64_t size, const fs::path& work) {
  for (StoreEncoding e : quorvelle::storeEncodings) fs::remove(work / (std::string("copy") + quorvelle::suffixOf(e)));
  auto start = std::chrono::steady_clock::now();
  auto written = quorvelle::writeCompressedCopies(
      file, size, [&](StoreEncoding e) { return work / (std::string("copy") + quorvelle::suffixOf(e)); });
  Sizes sizes;
  sizes.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sizes.plain = sizes.brotli = sizes.gzip = size;
  sizes.files = 1;
  for (StoreEncoding e : written) {
    auto copy = static_cast<int64_t>(fs::file_size(work / (std::string("copy") + quorvelle::suffixOf(e))));
    (e == StoreEncoding::brotli ? sizes.brotli : sizes.gzip) = copy;
  }
  sizes.best = std::min({sizes.plain, sizes.brotli, sizes.gzip});
  return sizes;
}

void add(Sizes& into, const Sizes& more) {
  into.plain += more.plain;
  into.brotli += more.brotli;
  into.gzip += more.gzip;
  into.best += more.best;
  into.files += more.files;
  into.seconds += more.seconds;
}

void row(const std::string& label, const Sizes& s) {
  std::printf("  %-12s %5lld files %9.2f MiB  br %.3f  gz %.3f  best %.3f  (%.1f s, %.2f MiB/s)\n", label.c_str(),
              static_cast<long long>(s.files), s.plain / 1048576.0, double(s.brotli) / s.plain, double(s.gzip) / s.plain,
              double(s.best) / s.plain, s.seconds, s.plain / 1048576.0 / std::max(s.seconds, 1e-9));
}

// 5,000 files as an app's bundle lists them: paths in a few folders, sizes and hashes of their own.
quorvelle::UpdateManifest manifestOf5000() {
  quorvelle::UpdateManifest manifest("kivran-mac", "2.4.1", "Contents/MacOS/Quorvelle");
  std::mt19937_64 generator(42);
  auto hex = [&] {
    static const char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (char& c : text) c = digits[generator() % 16];
    return text;
  };
  manifest.files.push_back({"Contents/MacOS/Quorvelle", 48000000, hex(), true});
  const char* folders[] = {"Contents/Resources/icons/", "Contents/Resources/en.lproj/", "Contents/Resources/web/assets/",
                           "Contents/Frameworks/QuorvelleCore.framework/Versions/A/Resources/", "Contents/Resources/fonts/"};
  const char* endings[] = {".png", ".strings", ".js", ".json", ".ttf"};
  for (int i = 1; i < 5000; ++i) {
    std::string path = std::string(folders[i % 5]) + "item-" + std::to_string(i) + endings[i % 5];
    manifest.files.push_back({path, static_cast<int64_t>(generator() % 400000), hex(), false});
  }
  std::sort(manifest.files.begin(), manifest.files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  manifest.issued = 1700000000000;
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t budget = (argc > 1 ? std::atoll(argv[1]) : 48) << 20;
  char pattern[] = "/tmp/quorvelle-compress-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;

  // Half binaries, half resources, as an app bundle roughly is.
  std::vector<Sample> samples = pick("libraries", "/usr/lib/x86_64-linux-gnu", budget / 2, [](const fs::path& p) {
    return p.filename().string().find(".so") != std::string::npos;
  });
  const std::pair<const char*, std::vector<const char*>> resources[] = {
      {"strings", {".mo"}}, {"images", {".png", ".jpg"}}, {"vector", {".svg"}}, {"fonts", {".ttf", ".otf"}},
      {"web", {".js", ".css", ".html"}}, {"text", {".txt", ".xml", ".json", ".py", ".md"}},
  };
  for (const auto& [kind, endings] : resources) {
    for (Sample& s : pick(kind, "/usr/share", budget / 2 / 6, [&](const fs::path& p) { return named(p, endings); })) {
      samples.push_back(std::move(s));
    }
  }

  std::map<std::string, Sizes> byKind;
  Sizes total;
  for (const Sample& sample : samples) {
    Sizes sizes = measure(sample.path, sample.size, work);
    add(byKind[sample.kind], sizes);
    add(total, sizes);
  }
  std::printf("release of files from this machine (brotli quality 11, gzip level 9; ratios against plain):\n");
  for (const auto& [kind, sizes] : byKind) row(kind, sizes);
  row("all", total);
  std::printf("bytes on the wire, best copy against plain: %.3f (target <= 0.5)\n\n", double(total.best) / total.plain);

  const std::string keyFile = std::string(QUORVELLE_SOURCE_DIR) + "/tests/fixtures/test-signing-key.pem";
  std::ifstream keyStream(keyFile);
  std::string pem((std::istreambuf_iterator<char>(keyStream)), std::istreambuf_iterator<char>());
  auto signer = quorvelle::UpdateSigner::fromPEM(pem);
  const std::string envelope = quorvelle::UpdateEnvelope::create(manifestOf5000(), *signer);
  const fs::path latest = work / "latest.json";
  std::ofstream(latest, std::ios::binary) << envelope;
  Sizes sizes = measure(latest, static_cast<int64_t>(envelope.size()), work);
  std::printf("latest.json of 5,000 files: plain %lld bytes, brotli %lld (%.3f), gzip %lld (%.3f)\n",
              static_cast<long long>(sizes.plain), static_cast<long long>(sizes.brotli), double(sizes.brotli) / sizes.plain,
              static_cast<long long>(sizes.gzip), double(sizes.gzip) / sizes.plain);

  fs::remove_all(work);
  return 0;
}
