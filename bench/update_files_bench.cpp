// Compares UpdateFiles::hash with `openssl dgst -sha256` and UpdateFiles::copyData with `cp` on
// one large file, each run as a process of its own, as a command-line tool meets them: a cost the
// first call in a process pays (buffers, page faults) counts. Prints throughput ratios (reference
// time / ours; above 1.0 we are faster) from the median of runs taken in turn, ours then theirs.
//
// Usage: update_files_bench [MiB] [runs]   (defaults 512 and 7; the file goes to $TMPDIR or /tmp)
//        update_files_bench hash FILE      (one hash, printed)
//        update_files_bench copy FROM TO   (one copy, its hash printed)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "release/update_files.h"

namespace fs = std::filesystem;

namespace {

double timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs the two commands in turn `runs` times after one warm-up of each and reports the medians.
void compare(const char* what, size_t bytes, int runs, const std::string& ours, const std::string& theirs) {
  timed(ours);
  timed(theirs);
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timed(ours));
    b.push_back(timed(theirs));
  }
  double mib = static_cast<double>(bytes) / 1048576.0;
  std::printf("%-8s ours %8.1f MiB/s   reference %8.1f MiB/s   ratio %.3f\n", what, mib / median(a), mib / median(b),
              median(b) / median(a));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "hash") {
    std::printf("%s\n", quorvelle::UpdateFiles::hash(argv[2]).c_str());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "copy") {
    std::printf("%s\n", quorvelle::UpdateFiles::copyData(argv[2], argv[3]).c_str());
    return 0;
  }
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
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

  const std::string self = quoted(fs::read_symlink("/proc/self/exe"));
  compare("hash", bytes, runs, self + " hash " + quoted(file) + " >/dev/null",
          "openssl dgst -sha256 " + quoted(file) + " >/dev/null");
  compare("copyData", bytes, runs, self + " copy " + quoted(file) + " " + quoted(copy) + " >/dev/null",
          "cp " + quoted(file) + " " + quoted(copy));
  std::printf("(each run a process of its own; ratio = reference time / ours, median of %d pairs)\n", runs);

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
