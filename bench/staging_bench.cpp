// Staging throughput over loopback against curl fetching the same files from the same server,
// three at a time, in the same run; and the peak memory of staging for two file sizes.
//
//   staging_bench [file MiB = 64] [files = 8] [rounds = 3]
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

#include "client/update_client.h"
#include "platform/sha256.h"
#include "release/update_envelope.h"
#include "release/update_signer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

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

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Streams `size` pseudo-random bytes to `file` and returns their SHA-256.
std::string writeRandom(const fs::path& file, size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  platform::Sha256 digest;
  std::ofstream out(file, std::ios::binary);
  for (size_t left = size; left > 0;) {
    for (uint64_t& word : block) word = random();
    size_t n = std::min(left, block.size() * sizeof(uint64_t));
    digest.update(block.data(), n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  auto sum = digest.finish();
  return platform::hexOf(sum.data(), sum.size());
}

struct Release {
  UpdateManifest manifest{"kivran-mac", "9.0", "Contents/MacOS/Kivran"};
  std::vector<std::string> urls;
};

Release makeRelease(const fs::path& root, const std::string& source, const fs::path& app, size_t files, size_t bytes, uint64_t seed) {
  Release release;
  fs::path store = root / "site/kivran-mac/files";
  fs::create_directories(store);
  fs::create_directories(app / "Contents/MacOS");
  // The executable is unchanged and reused; everything else is new.
  {
    std::ofstream(app / "Contents/MacOS/Kivran") << "#!/bin/sh\n";
    auto sum = platform::Sha256::of("#!/bin/sh\n");
    release.manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 10, platform::hexOf(sum.data(), sum.size()), true});
  }
  for (size_t i = 0; i < files; ++i) {
    fs::path temporary = store / "incoming";
    std::string sha = writeRandom(temporary, bytes, seed + i);
    fs::rename(temporary, store / sha);
    release.manifest.files.push_back(UpdateFile{"Contents/Resources/data" + std::to_string(i), static_cast<int64_t>(bytes), sha, false});
    release.urls.push_back(source + "kivran-mac/files/" + sha);
  }
  return release;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t fileMiB = argc > 1 ? std::stoul(argv[1]) : 64;
  const size_t files = argc > 2 ? std::stoul(argv[2]) : 8;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  char pattern[] = "/var/tmp/quorvelle-staging-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "logs");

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
  for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto session = makeHttpSession(HttpSettings{});
  auto signer = UpdateSigner::generate();
  int status = 0;
  try {
    // Peak memory first with small files, then with the full size: it must not grow with size.
    std::printf("file size  files  peak RSS after staging\n");
    long rssBefore = peakRssKiB();
    for (size_t mib : {std::max<size_t>(fileMiB / 8, 1), fileMiB}) {
      fs::path work = root / ("run-" + std::to_string(mib));
      fs::path app = work / "Kivran.app";
      Release release = makeRelease(root, source, app, files, mib << 20, mib * 1000);
      UpdateClient client(UpdateChannel{"kivran-mac", source, app}, signer->asKeys(), session, platformCodeCheck());
      UpdateOffer offer{release.manifest, UpdateEnvelope::create(release.manifest, *signer), false};

      if (mib != fileMiB) {
        client.stage(offer);
        std::printf("%5zu MiB  %5zu  %ld KiB (before: %ld KiB)\n", mib, files, peakRssKiB(), rssBefore);
        continue;
      }

      std::vector<double> stageTimes, downloadTimes, curlTimes, curlsTimes;
      for (int round = 0; round < rounds; ++round) {
        Clock::time_point first, last;
        auto started = Clock::now();
        client.stage(offer, [&](int64_t done, int64_t total) {
          if (done == 0) first = Clock::now();
          if (done == total) last = Clock::now();
        });
        stageTimes.push_back(seconds(Clock::now() - started));
        downloadTimes.push_back(seconds(last - first));

        fs::path out = work / "curl";
        fs::remove_all(out);
        fs::create_directories(out);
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
        for (size_t lane = 0; lane < 3; ++lane) {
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
      std::printf("%5zu MiB  %5zu  %ld KiB\n\n", mib, files, peakRssKiB());

      const double megabytes = static_cast<double>(files * (mib << 20)) / (1 << 20);
      auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
      std::printf("payload: %.0f MiB in %zu files, %d rounds, best of each\n", megabytes, files, rounds);
      std::printf("curl --parallel-max 3      : %.3f s  %7.0f MiB/s\n", best(curlTimes), megabytes / best(curlTimes));
      std::printf("3 curl processes side by side: %.3f s  %7.0f MiB/s\n", best(curlsTimes), megabytes / best(curlsTimes));
      std::printf("stage, downloads only      : %.3f s  %7.0f MiB/s  ratio %.2f / %.2f\n", best(downloadTimes),
                  megabytes / best(downloadTimes), best(curlTimes) / best(downloadTimes), best(curlsTimes) / best(downloadTimes));
      std::printf("stage, whole (with checks) : %.3f s  %7.0f MiB/s  ratio %.2f / %.2f\n", best(stageTimes),
                  megabytes / best(stageTimes), best(curlTimes) / best(stageTimes), best(curlsTimes) / best(stageTimes));
      std::printf("(ratio = curl time / staging time, against curl --parallel / three curl processes)\n");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    status = 1;
  }
  kill(nginx, SIGTERM);
  waitFor(nginx);
  fs::remove_all(root);
  return status;
}
