// Compares UpdateFiles::hash with `openssl dgst -sha256` and UpdateFiles::copyData with `cp` on
// one large file, and prints throughput ratios (ours / reference; 1.0 means as fast).
//
// Usage: update_files_bench [MiB] [runs]   (defaults 256 and 5; the file goes to $TMPDIR or /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "release/update_files.h"

namespace fs = std::filesystem;
using quorvelle::UpdateFiles::copyData;
using quorvelle::UpdateFiles::hash;

namespace {

// Best wall time of `runs` runs, in seconds; the first run also warms the page cache.
double best(int runs, const std::function<void()>& body) {
  double fastest = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fastest = std::min(fastest, seconds);
  }
  return fastest;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void report(const char* what, size_t bytes, double ours, double theirs) {
  double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-8s ours %8.1f MiB/s   reference %8.1f MiB/s   ratio %.3f\n", what, mib / ours, mib / theirs,
              theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / ("update_files_bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::path file = folder / "data.bin";
  fs::path copy = folder / "copy.bin";
  size_t bytes = mib * 1048576;

  {
    std::mt19937_64 random(42);
    std::vector<uint64_t> chunk(1048576 / sizeof(uint64_t));
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), 1048576);
    }
  }

  std::string digest;
  double ours = best(runs, [&] { digest = hash(file); });
  double theirs = best(runs, [&] { run("openssl dgst -sha256 " + quoted(file) + " >/dev/null"); });
  report("hash", bytes, ours, theirs);

  double oursCopy = best(runs, [&] {
    if (copyData(file, copy) != digest) {
      std::fprintf(stderr, "copy hashed differently\n");
      std::exit(1);
    }
  });
  double theirsCopy = best(runs, [&] { run("cp " + quoted(file) + " " + quoted(copy)); });
  report("copyData", bytes, oursCopy, theirsCopy);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
