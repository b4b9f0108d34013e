// Staging throughput over loopback against curl fetching the same files from the same server,
// three at a time, in the same run; and the peak memory of staging for two file sizes.
//
//   staging_bench [file MiB = 64] [files = 8] [rounds = 3]
//
// Every round stages from scratch (the earlier round's staged copy is removed first, as a fresh
// install has none), and fails when it fetched nothing, so that its time is a download's. It also
// prints what the checks after the last byte cost, as a share of the stage.
//
// With "encoded", staging a bundle of this machine's shared libraries and /usr/share data from a
// store with the release tool's .br and .gz copies (nginx brotli_static and gzip_static) against
// the same store served plain: time and bytes on the wire, each as a ratio.
//
//   staging_bench encoded [bundle MiB = 32] [rounds = 3]
//
// The server is a private nginx on 127.0.0.1 (sendfile, so the server costs both sides the same).
// Not a test: run by hand.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "releasing/store_compress.h"
#include "client/codesign_check.h"
#include "quorvelle/client/update_client.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_files.h"
#include "release/update_signer.h"

// posix_spawnp hands this environment to nginx and curl, so they are found and run with the same
// PATH and settings as the bench.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

// Fractional seconds from a steady-clock span, used for every printed time and ratio.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// On Linux ru_maxrss is the process's high-water mark in KiB since start; it never falls, so each
// later reading also covers every earlier stage.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Binds to port 0 on loopback so the kernel picks an unused port, reads the chosen number back,
// then closes the socket so nginx can bind it.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// True once a TCP connect to the loopback port succeeds; the callers poll it until nginx listens.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The char pointers point into `args`, which outlives the call; posix_spawnp searches PATH, so
// plain names like "nginx" and "curl" work. The caller must reap the returned pid.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Exit code for a normal exit, else 128 plus the signal number as shells report it, e.g. a SIGTERM
// (15) gives 143.
int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Streams `size` pseudo-random bytes to `file` and returns their SHA-256.
std::string writeRandom(const fs::path& file, size_t size, uint64_t seed) {
  // The same seed gives the same bytes and hash on every run. The hash is taken while writing, so
  // the file is never read back.
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  base::Sha256 digest;
  std::ofstream out(file, std::ios::binary);
  for (size_t left = size; left > 0;) {
    for (uint64_t& word : block) word = random();
    // Each pass fills the whole 1 MiB block but writes only what is left: 2.5 MiB takes three
    // passes, the last writing 0.5 MiB.
    size_t n = std::min(left, block.size() * sizeof(uint64_t));
    digest.update(block.data(), n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  auto sum = digest.finish();
  return base::hexOf(sum.data(), sum.size());
}

// A manifest plus the direct store URL of each random file, so curl can fetch exactly the bytes
// staging fetches.
struct Release {
  UpdateManifest manifest{"kivran-mac", "9.0", "Contents/MacOS/Kivran"};
  std::vector<std::string> urls;
};

// Each random file goes to store/incoming and is renamed to its SHA-256, so its store name is its
// content hash. Seeds seed, seed+1, … keep the files distinct. The executable is written only into
// the app, not the store, and gets no URL.
Release makeRelease(const fs::path& root, const std::string& source, const fs::path& app, size_t files, size_t bytes, uint64_t seed) {
  Release release;
  fs::path store = root / "site/kivran-mac/files";
  fs::create_directories(store);
  fs::create_directories(app / "Contents/MacOS");
  // The executable is unchanged and reused; everything else is new.
  {
    std::ofstream(app / "Contents/MacOS/Kivran") << "#!/bin/sh\n";
    auto sum = base::Sha256::of("#!/bin/sh\n");
    release.manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 10, base::hexOf(sum.data(), sum.size()), true});
  }
  // Reusing the single "incoming" name is fine because each file is renamed away before the next
  // is written.
  for (size_t i = 0; i < files; ++i) {
    fs::path temporary = store / "incoming";
    std::string sha = writeRandom(temporary, bytes, seed + i);
    fs::rename(temporary, store / sha);
    release.manifest.files.push_back(UpdateFile{"Contents/Resources/data" + std::to_string(i), static_cast<int64_t>(bytes), sha, false});
    release.urls.push_back(source + "kivran-mac/files/" + sha);
  }
  return release;
}

// Regular files below `folder` (links skipped) whose names contain `part`, in walk order, until
// `budget` bytes; each is copied into the store and the bundle and added to `manifest`.
int64_t addTree(const fs::path& folder, const std::string& part, const std::string& into, int64_t budget,
                const fs::path& store, UpdateManifest& manifest) {
  // Each file is copied to store/incoming and hashed; content already in the store is dropped, so
  // every manifest entry has distinct content and only new bytes count against the budget.
  int64_t taken = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && taken < budget; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path& from = it->path();
    if (from.filename().string().find(part) == std::string::npos) continue;
    int64_t size = static_cast<int64_t>(it->file_size(ec));
    // A file that would overrun the budget is skipped, but the walk goes on: with 16 MiB budget
    // and 15 MiB taken, a 2 MiB file is passed over while a later 0.5 MiB one is taken.
    if (ec || size == 0 || size > budget - taken || access(from.c_str(), R_OK) != 0) continue;
    fs::path temporary = store / "incoming";
    std::string sha = UpdateFiles::copyData(from, temporary);
    if (fs::exists(store / sha)) {
      fs::remove(temporary);
      continue;
    }
    fs::rename(temporary, store / sha);
    manifest.files.push_back(UpdateFile{into + fs::relative(from, folder).string(), size, sha, false});
    taken += size;
  }
  return taken;
}

// With the `wire` log format each line is one response's $body_bytes_sent; the lines are summed,
// then the file is truncated so the next call counts only later responses.
int64_t sumLog(const fs::path& log) {
  std::ifstream in(log);
  int64_t sum = 0;
  for (int64_t bytes; in >> bytes;) sum += bytes;
  std::ofstream(log, std::ios::trunc);
  return sum;
}

// One nginx serves the same store on two ports: one with gzip_static and brotli_static, so .br and
// .gz copies are sent where the client accepts them, one serving plain files only. Each port logs
// its body bytes to its own file.
int encodedBench(const fs::path& root, size_t bundleMiB, int rounds) {
  const int encodedPort = freePort();
  // The first port's socket is already closed, so freePort may hand out the same number again; the
  // loop draws until the two differ.
  int plainPort = freePort();
  while (plainPort == encodedPort) plainPort = freePort();
  const fs::path logs = root / "logs";
  {
    std::ofstream conf(root / "nginx.conf");
    conf << "load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;\n"
         << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 4;\ndaemon off;\npid " << (root / "nginx.pid").string()
         << ";\nerror_log " << (logs / "error.log").string() << ";\nevents { worker_connections 256; }\n"
         << "http {\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 10000;\n"
         << "  log_format wire '$body_bytes_sent';\n"
         << "  default_type application/octet-stream;\n  client_body_temp_path " << logs.string() << ";\n"
         << "  proxy_temp_path " << logs.string() << ";\n  fastcgi_temp_path " << logs.string() << ";\n"
         << "  uwsgi_temp_path " << logs.string() << ";\n  scgi_temp_path " << logs.string() << ";\n"
         << "  server { listen 127.0.0.1:" << encodedPort << "; root " << (root / "site").string()
         << "; gzip_static on; brotli_static on; access_log " << (logs / "encoded.log").string() << " wire; }\n"
         << "  server { listen 127.0.0.1:" << plainPort << "; root " << (root / "site").string()
         << "; access_log " << (logs / "plain.log").string() << " wire; }\n}\n";
  }

  // The bundle: shared libraries and data of this machine, half and half, and their store copies.
  auto signer = UpdateSigner::generate();
  UpdateManifest manifest("kivran-mac", "9.0", "Contents/MacOS/Kivran");
  const fs::path store = root / "site/kivran-mac/files";
  fs::create_directories(store);
  // Half the bundle in bytes: 32 << 19 is 16 MiB, so libraries and data each get up to 16 MiB.
  const int64_t half = static_cast<int64_t>(bundleMiB << 19);
  int64_t libraries = addTree("/usr/lib/x86_64-linux-gnu", ".so", "Contents/Frameworks/", half, store, manifest);
  int64_t data = addTree("/usr/share", "", "Contents/Resources/", half, store, manifest);
  {
    // The executable, the one file the manifest must have.
    std::ofstream(store / "incoming") << "#!/bin/sh\n";
    // The executable is stored under its hash like every other file, so staging can fetch it.
    std::string sha = UpdateFiles::hash(store / "incoming");
    fs::rename(store / "incoming", store / sha);
    manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 10, sha, true});
  }
  // The clock covers only the making of compressed copies.
  auto started = Clock::now();
  int64_t br = 0, gz = 0, plainOnly = 0;
  for (const UpdateFile& file : manifest.files) {
    // The callback names the store path for each encoding; the returned list holds what was
    // written, and an empty list is counted as a file without a smaller copy.
    std::vector<quorvelle::StoreEncoding> written = quorvelle::writeCompressedCopies(store / file.sha256, file.size, [&](quorvelle::StoreEncoding e) {
      return store / (file.sha256 + quorvelle::suffixOf(e));
    });
    for (quorvelle::StoreEncoding e : written) (e == quorvelle::StoreEncoding::brotli ? br : gz) += 1;
    plainOnly += written.empty();
  }
  std::printf("bundle: %zu files, %.1f MiB libraries + %.1f MiB data; store copies made in %.1f s: %lld .br, %lld .gz, "
              "%lld files without a smaller copy\n",
              manifest.files.size(), libraries / 1048576.0, data / 1048576.0, seconds(Clock::now() - started),
              static_cast<long long>(br), static_cast<long long>(gz), static_cast<long long>(plainOnly));
  int64_t payload = 0;
  for (const UpdateFile& file : manifest.files) payload += file.size;

  // nginx runs in the foreground (daemon off), so this pid is the master process that SIGTERM
  // stops at the end.
  pid_t nginx = spawn({"nginx", "-p", root.string(), "-c", (root / "nginx.conf").string(), "-e", (logs / "error.log").string()});
  // Polls both ports up to 500 × 10 ms, 5 s in all. It goes on even if nginx never listens, and
  // the first stage then fails.
  for (int i = 0; i < 500 && !(accepts(encodedPort) && accepts(plainPort)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int status = 0;
  try {
    // One HTTP session serves both roads and every round.
    auto session = makeHttpSession(HttpSettings{});
    UpdateOffer offer{manifest, UpdateEnvelope::create(manifest, *signer), false};
    struct Road {
      const char* name;
      int port;
      fs::path log;
      std::vector<double> times;
      int64_t wire = 0;
    };
    // Each round stages plain first, then br/gz, each into a fresh app folder, so neither can
    // reuse what the other fetched.
    Road roads[] = {{"plain", plainPort, logs / "plain.log", {}, 0}, {"br/gz", encodedPort, logs / "encoded.log", {}, 0}};
    for (int round = 0; round < rounds; ++round) {
      for (Road& road : roads) {
        const std::string source = "http://127.0.0.1:" + std::to_string(road.port) + "/";
        const fs::path app = root / "work" / "Kivran.app";
        fs::remove_all(root / "work");
        fs::create_directories(app);
        UpdateClient client(UpdateChannel{"kivran-mac", source, app}, signer->asKeys(), session, platformCodeCheck());
        // Drops log lines from any earlier requests, so the sum after staging holds only this
        // stage's bytes.
        sumLog(road.log);
        auto begun = Clock::now();
        client.stage(offer);
        road.times.push_back(seconds(Clock::now() - begun));
        // nginx writes its log line once the response is sent, which is before the client is done.
        road.wire = sumLog(road.log);
      }
    }
    // The best time is the smallest.
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("payload %.1f MiB, %d rounds over loopback, best of each\n", payload / 1048576.0, rounds);
    for (const Road& road : roads) {
      std::printf("%-6s: %.3f s  %.1f MiB on the wire\n", road.name, best(road.times), road.wire / 1048576.0);
    }
    // Ratios below 1 mean the compressed store was faster, or sent fewer bytes, than the plain
    // one.
    std::printf("time br/gz against plain: %.2f; bytes on the wire br/gz against plain: %.3f\n",
                best(roads[1].times) / best(roads[0].times), static_cast<double>(roads[1].wire) / static_cast<double>(roads[0].wire));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    status = 1;
  }
  // Stops nginx and reaps it before the caller removes the folder.
  kill(nginx, SIGTERM);
  waitFor(nginx);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // "encoded" shifts the arguments: the bundle MiB comes second and the rounds third.
  if (argc > 1 && std::string(argv[1]) == "encoded") {
    char folder[] = "/var/tmp/quorvelle-staging-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    fs::create_directories(fs::path(folder) / "logs");
    // Defaults: a 32 MiB bundle and three rounds. The whole temporary folder is removed
    // afterwards.
    int status = encodedBench(folder, argc > 2 ? std::stoul(argv[2]) : 32, argc > 3 ? std::stoi(argv[3]) : 3);
    fs::remove_all(folder);
    return status;
  }
  // Defaults: 64 MiB files, 8 of them, three rounds.
  const size_t fileMiB = argc > 1 ? std::stoul(argv[1]) : 64;
  const size_t files = argc > 2 ? std::stoul(argv[2]) : 8;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  char pattern[] = "/var/tmp/quorvelle-staging-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "logs");

  // This server has no compressed copies and logs nothing: it only serves the random files
  // plainly.
  const int port = freePort();
  const std::string source = "http://127.0.0.1:" + std::to_string(port) + "/";
  {
    std::ofstream conf(root / "nginx.conf");
    conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 4;\ndaemon off;\npid " << (root / "nginx.pid").string()
         << ";\nerror_log " << (root / "logs/error.log").string() << ";\nevents { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 10000;\n"
         << "  default_type application/octet-stream;\n  client_body_temp_path " << (root / "logs").string() << ";\n"
         << "  proxy_temp_path " << (root / "logs").string() << ";\n  fastcgi_temp_path " << (root / "logs").string() << ";\n"
         << "  uwsgi_temp_path " << (root / "logs").string() << ";\n  scgi_temp_path " << (root / "logs").string() << ";\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << (root / "site").string() << "; }\n}\n";
  }
  pid_t nginx = spawn({"nginx", "-p", root.string(), "-c", (root / "nginx.conf").string(), "-e", (root / "logs/error.log").string()});
  // Same 5 s poll for nginx to accept.
  for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto session = makeHttpSession(HttpSettings{});
  auto signer = UpdateSigner::generate();
  int status = 0;
  try {
    // Peak memory first with small files, then with the full size: it must not grow with size.
    std::printf("file size  files  peak RSS after staging\n");
    // Peak before any staging, the baseline for the small-file reading.
    long rssBefore = peakRssKiB();
    // Two sizes, fileMiB/8 but at least 1, then fileMiB: 64 gives 8 then 64. With fileMiB 1 both
    // are 1, and both then go through the timed rounds.
    for (size_t mib : {std::max<size_t>(fileMiB / 8, 1), fileMiB}) {
      fs::path work = root / ("run-" + std::to_string(mib));
      fs::path app = work / "Kivran.app";
      // Seeds mib × 1000 give each size its own content, so the second run cannot reuse the first
      // run's files in the shared store.
      Release release = makeRelease(root, source, app, files, mib << 20, mib * 1000);
      UpdateClient client(UpdateChannel{"kivran-mac", source, app}, signer->asKeys(), session, platformCodeCheck());
      UpdateOffer offer{release.manifest, UpdateEnvelope::create(release.manifest, *signer), false};

      // The small size is staged once, only to read the peak memory.
      if (mib != fileMiB) {
        client.stage(offer);
        std::printf("%5zu MiB  %5zu  %ld KiB (before: %ld KiB)\n", mib, files, peakRssKiB(), rssBefore);
        continue;
      }

      std::vector<double> stageTimes, downloadTimes, afterTimes, curlTimes, curlsTimes;
      // The folder holding the staged version, removed before each round.
      const fs::path stagingRoot = client.paths().staged(release.manifest.version).parent_path();
      for (int round = 0; round < rounds; ++round) {
        // From scratch: what an earlier round staged would be kept, and nothing fetched again.
        fs::remove_all(stagingRoot);
        Clock::time_point first, last;
        int64_t fetched = 0;
        auto started = Clock::now();
        // Progress reports mark the first byte (done 0) and the last (done equal to total);
        // `fetched` keeps the largest count seen.
        client.stage(offer, [&](int64_t done, int64_t total) {
          if (done == 0) first = Clock::now();
          if (done == total) last = Clock::now();
          fetched = std::max(fetched, done);
        });
        const auto ended = Clock::now();
        // A round that fetched nothing reused earlier data, so its time would not be a download's.
        if (fetched == 0) throw std::runtime_error("round " + std::to_string(round + 1) + " fetched nothing");
        stageTimes.push_back(seconds(ended - started));
        // Download time runs from the first report to the last byte; the rest of the stage, up to
        // its return, is the checks after the last byte.
        downloadTimes.push_back(seconds(last - first));
        afterTimes.push_back(seconds(ended - last));

        fs::path out = work / "curl";
        fs::remove_all(out);
        fs::create_directories(out);
        // One curl fetching every URL with up to three transfers at once.
        std::vector<std::string> args = {"curl", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "3"};
        for (size_t i = 0; i < release.urls.size(); ++i) {
          args.push_back("-o");
          args.push_back((out / ("f" + std::to_string(i))).string());
          args.push_back(release.urls[i]);
        }
        started = Clock::now();
        if (waitFor(spawn(args)) != 0) throw std::runtime_error("curl failed");
        curlTimes.push_back(seconds(Clock::now() - started));

        // Three curl processes side by side, each fetching every third file in turn.
        fs::remove_all(out);
        fs::create_directories(out);
        started = Clock::now();
        std::vector<pid_t> lanes;
        // Lane k fetches files k, k+3, k+6, …; with 8 files the three lanes get 3, 3 and 2. With
        // fewer than three files there are fewer lanes.
        for (size_t lane = 0; lane < std::min<size_t>(3, release.urls.size()); ++lane) {
          std::vector<std::string> laneArgs = {"curl", "--no-progress-meter", "--fail"};
          for (size_t i = lane; i < release.urls.size(); i += 3) {
            laneArgs.push_back("-o");
            laneArgs.push_back((out / ("f" + std::to_string(i))).string());
            laneArgs.push_back(release.urls[i]);
          }
          lanes.push_back(spawn(laneArgs));
        }
        for (pid_t lane : lanes) {
          if (waitFor(lane) != 0) throw std::runtime_error("curl failed");
        }
        curlsTimes.push_back(seconds(Clock::now() - started));
      }
      // Read after all full-size rounds; as a high-water mark it also covers the small-size
      // staging.
      std::printf("%5zu MiB  %5zu  %ld KiB\n\n", mib, files, peakRssKiB());

      // Payload in MiB: 8 files of 64 MiB give 512.
      const double megabytes = static_cast<double>(files * (mib << 20)) / (1 << 20);
      auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
      // For an even count this takes the upper of the two middle values; three rounds give index
      // 1.
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf("payload: %.0f MiB in %zu files, %d rounds, best of each\n", megabytes, files, rounds);
      std::printf("curl --parallel-max 3      : %.3f s  %7.0f MiB/s\n", best(curlTimes), megabytes / best(curlTimes));
      std::printf("3 curl processes side by side: %.3f s  %7.0f MiB/s\n", best(curlsTimes), megabytes / best(curlsTimes));
      // A ratio above 1 means staging beat curl.
      std::printf("stage, downloads only      : %.3f s  %7.0f MiB/s  ratio %.2f / %.2f\n", best(downloadTimes),
                  megabytes / best(downloadTimes), best(curlTimes) / best(downloadTimes), best(curlsTimes) / best(downloadTimes));
      std::printf("stage, whole (with checks) : %.3f s  %7.0f MiB/s  ratio %.2f / %.2f\n", best(stageTimes),
                  megabytes / best(stageTimes), best(curlTimes) / best(stageTimes), best(curlsTimes) / best(stageTimes));
      std::printf("checks after the last byte : %.3f s  %.1f %% of the stage (median)\n", median(afterTimes),
                  100.0 * median(afterTimes) / median(stageTimes));
      std::printf("(ratio = curl time / staging time, against curl --parallel / three curl processes)\n");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    status = 1;
  }
  // Stops and reaps nginx, then removes every file the bench made.
  kill(nginx, SIGTERM);
  waitFor(nginx);
  fs::remove_all(root);
  return status;
}
