// A first install and an update staged over a shaped link, against one tar.zst of the same bundle
// fetched with curl, unpacked by zstd -d and tar over the same link, in the same run; the ratios
// are what matters. The link: a network namespace made here, joined by a veth pair whose both ends
// are limited by tbf to the rate, with a 40 ms round trip from netem, or, on a kernel without
// netem, from a relay here that holds every piece 20 ms each way. nginx serves the release folder
// inside the namespace over TLS with HTTP/2, with the release tool's .br and .gz store copies.
// Each is staged twice in the same run: from a release without packs, every file on its own as
// older release tools made it, and from the same release with packs of its small files.
//
//   shaped_link_bench [rate = 20mbit] [bundle MiB = 26] [rounds = 1]
//
// Needs root (ip netns, tc), nginx, openssl, curl, zstd and tar. Not a test: run by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "releasing/store_compress.h"
#include "releasing/store_packs.h"
#include "client/codesign_check.h"
#include "quorvelle/client/update_client.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_files.h"
#include "release/update_signer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run(const std::string& command) { return std::system(command.c_str()); }
void must(const std::string& command) {
  if (run(command) != 0) throw std::runtime_error("failed: " + command);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Holds every piece `delay` before passing it on, each way, like a long cable.
class DelayRelay {
 public:
  DelayRelay(std::string host, int port, std::chrono::milliseconds delay) : host_(std::move(host)), port_(port), delay_(delay) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 64);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    localPort_ = ntohs(address.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return localPort_; }

 private:
  void acceptLoop() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(server);
        continue;
      }
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pump(client, server);
      pump(server, client);
    }
  }

  void pump(int from, int to) {
    struct Queue {
      std::mutex lock;
      std::condition_variable ready;
      std::deque<std::pair<Clock::time_point, std::string>> pieces;
      bool ended = false;
    };
    auto queue = std::make_shared<Queue>();
    std::thread([=, this] {
      char buffer[65536];
      for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        std::lock_guard hold(queue->lock);
        if (n <= 0) {
          queue->ended = true;
          queue->ready.notify_one();
          return;
        }
        queue->pieces.emplace_back(Clock::now() + delay_, std::string(buffer, static_cast<size_t>(n)));
        queue->ready.notify_one();
      }
    }).detach();
    std::thread([=] {
      for (;;) {
        std::unique_lock hold(queue->lock);
        queue->ready.wait(hold, [&] { return queue->ended || !queue->pieces.empty(); });
        if (queue->pieces.empty()) {
          shutdown(to, SHUT_WR);
          return;
        }
        auto [due, piece] = std::move(queue->pieces.front());
        queue->pieces.pop_front();
        hold.unlock();
        std::this_thread::sleep_until(due);
        for (size_t sent = 0; sent < piece.size();) {
          ssize_t n = write(to, piece.data() + sent, piece.size() - sent);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
    }).detach();
  }

  std::string host_;
  int port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int localPort_ = 0;
};

// Regular files below `folder` whose names contain `part`, until `budget` bytes: copied into the
// store and the bundle, and added to `manifest`.
int64_t addTree(const fs::path& folder, const std::string& part, const std::string& into, int64_t budget,
                const fs::path& store, const fs::path& bundle, UpdateManifest& manifest) {
  int64_t taken = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && taken < budget; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path& from = it->path();
    if (from.filename().string().find(part) == std::string::npos) continue;
    int64_t size = static_cast<int64_t>(it->file_size(ec));
    // Files of all sizes up to a few MiB, as an app bundle holds them.
    if (ec || size == 0 || size > 4 * 1048576 || size > budget - taken || access(from.c_str(), R_OK) != 0) continue;
    const std::string path = into + fs::relative(from, folder).string();
    if (!UpdateManifest::isSafePath(path)) continue;
    fs::create_directories((bundle / path).parent_path());
    std::string sha = UpdateFiles::copyData(from, bundle / path);
    if (!fs::exists(store / sha)) fs::copy_file(bundle / path, store / sha);
    manifest.files.push_back(UpdateFile{path, size, sha, false});
    taken += size;
  }
  return taken;
}

struct Link {
  std::string ns, hostEnd, nsEnd;
  bool netem = false;
  ~Link() {
    run("ip link del " + hostEnd + " 2>/dev/null");
    run("ip netns del " + ns + " 2>/dev/null");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string rate = argc > 1 ? argv[1] : "20mbit";
  const int64_t bundleMiB = argc > 2 ? std::stoll(argv[2]) : 26;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 1;
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for ip netns and tc\n");
    return 77;
  }
  char pattern[] = "/var/tmp/quorvelle-shaped-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  int status = 0;
  pid_t nginx = 0;
  try {
    const std::string id = std::to_string(getpid() % 100000);
    Link link{"qvbench" + id, "qvb" + id + "h", "qvb" + id + "n"};
    const std::string in = "ip netns exec " + link.ns + " ";
    must("ip netns add " + link.ns);
    must("ip link add " + link.hostEnd + " type veth peer name " + link.nsEnd);
    must("ip link set " + link.nsEnd + " netns " + link.ns);
    must("ip addr add 10.231.7.1/24 dev " + link.hostEnd + " && ip link set " + link.hostEnd + " up");
    must(in + "ip addr add 10.231.7.2/24 dev " + link.nsEnd + " && " + in + "ip link set " + link.nsEnd + " up && " + in +
         "ip link set lo up");
    // 20 ms each way from netem where the kernel has it, the rate from tbf below it.
    link.netem = run("tc qdisc add dev " + link.hostEnd + " root handle 1: netem delay 20ms 2>/dev/null") == 0 &&
                 run(in + "tc qdisc add dev " + link.nsEnd + " root handle 1: netem delay 20ms 2>/dev/null") == 0;
    const std::string parent = link.netem ? " parent 1: handle 2: " : " root ";
    must("tc qdisc add dev " + link.hostEnd + parent + "tbf rate " + rate + " burst 32kbit latency 400ms");
    must(in + "tc qdisc add dev " + link.nsEnd + parent + "tbf rate " + rate + " burst 32kbit latency 400ms");

    // TLS for 10.231.7.2 and the relay's 127.0.0.1, from a private CA.
    const fs::path tls = root / "tls";
    fs::create_directories(tls);
    const std::string t = tls.string();
    must("cd " + t + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
         "-days 2 -subj /CN=bench-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
         "-keyout server.key -out server.csr -subj /CN=bench 2>/dev/null && printf 'subjectAltName=IP:10.231.7.2,IP:127.0.0.1\\n' "
         "> ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
         "-extfile ext 2>/dev/null");

    // The bundle: shared libraries and data of this machine, half and half.
    auto signer = UpdateSigner::generate();
    UpdateManifest manifest("kivran-mac", "9.0", "Contents/MacOS/Kivran");
    const fs::path store = root / "site/kivran-mac/files";
    const fs::path bundle = root / "bundle/Kivran.app";
    fs::create_directories(store);
    fs::create_directories(bundle / "Contents/MacOS");
    const int64_t half = bundleMiB << 19;
    addTree("/usr/lib/x86_64-linux-gnu", ".so", "Contents/Frameworks/", half, store, bundle, manifest);
    addTree("/usr/share", "", "Contents/Resources/", half, store, bundle, manifest);
    std::ofstream(bundle / "Contents/MacOS/Kivran") << "#!/bin/sh\n";
    std::string exeSha = UpdateFiles::hash(bundle / "Contents/MacOS/Kivran");
    fs::copy_file(bundle / "Contents/MacOS/Kivran", store / exeSha, fs::copy_options::overwrite_existing);
    manifest.files.push_back(UpdateFile{"Contents/MacOS/Kivran", 10, exeSha, true});
    int64_t payload = 0;
    std::set<std::string> copied;
    for (const UpdateFile& file : manifest.files) {
      payload += file.size;
      if (copied.insert(file.sha256).second)
        quorvelle::writeCompressedCopies(store / file.sha256, file.size,
                                 [&](quorvelle::StoreEncoding e) { return store / (file.sha256 + quorvelle::suffixOf(e)); });
    }
    // What staging moves: each distinct content once, in its smallest stored form.
    int64_t stored = 0;
    for (const std::string& sha : copied) {
      int64_t least = static_cast<int64_t>(fs::file_size(store / sha));
      for (const char* suffix : {".br", ".gz"}) {
        if (fs::exists(store / (sha + suffix))) least = std::min(least, static_cast<int64_t>(fs::file_size(store / (sha + suffix))));
      }
      stored += least;
    }
    // The same release with its small files also in packs, which new clients fetch on a first install.
    UpdateManifest packed = manifest;
    quorvelle::writeStorePacks(store, packed, std::max(1u, std::thread::hardware_concurrency()));
    int64_t packedStored = 0;
    {
      std::set<std::string> inPacks;
      for (const UpdatePack& pack : packed.packs) {
        for (int64_t index : pack.files) inPacks.insert(manifest.files[static_cast<size_t>(index)].sha256);
      }
      auto least = [&](const std::string& sha) {
        int64_t smallest = static_cast<int64_t>(fs::file_size(store / sha));
        for (const char* suffix : {".br", ".gz"}) {
          if (fs::exists(store / (sha + suffix))) smallest = std::min(smallest, static_cast<int64_t>(fs::file_size(store / (sha + suffix))));
        }
        return smallest;
      };
      for (const std::string& sha : copied) {
        if (!inPacks.contains(sha)) packedStored += least(sha);
      }
      for (const UpdatePack& pack : packed.packs) packedStored += least(pack.sha256);
    }
    must("tar -C " + bundle.parent_path().string() + " -cf - Kivran.app | zstd -q -19 -T0 -o " + (root / "site/bundle.tar.zst").string());
    const int64_t archive = static_cast<int64_t>(fs::file_size(root / "site/bundle.tar.zst"));

    {
      std::ofstream conf(root / "nginx.conf");
      const std::string logs = (root / "logs").string();
      fs::create_directories(root / "logs");
      conf << "load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;\nuser root;\nworker_processes 2;\n"
           << "daemon off;\npid " << (root / "nginx.pid").string() << ";\nerror_log " << logs << "/error.log;\n"
           << "events { worker_connections 512; }\nhttp {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
           << "  default_type application/octet-stream;\n  client_body_temp_path " << logs << ";\n  proxy_temp_path " << logs
           << ";\n  fastcgi_temp_path " << logs << ";\n  uwsgi_temp_path " << logs << ";\n  scgi_temp_path " << logs << ";\n"
           << "  server { listen 10.231.7.2:8443 ssl http2; ssl_certificate " << t << "/server.pem; ssl_certificate_key " << t
           << "/server.key; root " << (root / "site").string() << "; brotli_static on; gzip_static on; }\n}\n";
    }
    nginx = spawn({"ip", "netns", "exec", link.ns, "nginx", "-p", root.string(), "-c", (root / "nginx.conf").string(), "-e",
                   (root / "logs/error.log").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::optional<DelayRelay> relay;
    std::string host = "10.231.7.2:8443";
    if (!link.netem) {
      relay.emplace("10.231.7.2", 8443, std::chrono::milliseconds(20));
      host = "127.0.0.1:" + std::to_string(relay->port());
    }
    const std::string base = "https://" + host + "/";
    std::printf("bundle: %zu files, %.1f MiB; store copies %.2f MiB, tar.zst %.2f MiB (ratio %.3f); with %zu packs %.2f MiB "
                "(ratio %.3f); link %s, 40 ms round trip by %s\n",
                manifest.files.size(), payload / 1048576.0, stored / 1048576.0, archive / 1048576.0,
                static_cast<double>(stored) / static_cast<double>(archive), packed.packs.size(), packedStored / 1048576.0,
                static_cast<double>(packedStored) / static_cast<double>(archive), rate.c_str(),
                link.netem ? "netem" : "a delaying relay");

    HttpSettings settings;
    settings.extraCAFile = tls / "ca.pem";
    // Before: the release as older tools made it, every file on its own; after: with packs.
    const UpdateOffer offers[2] = {{manifest, UpdateEnvelope::create(manifest, *signer), false},
                                   {packed, UpdateEnvelope::create(packed, *signer), false}};
    double tarBest = 1e9, firstBest[2] = {1e9, 1e9}, updateBest[2] = {1e9, 1e9};
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(root / "unpacked");
      fs::create_directories(root / "unpacked");
      auto begun = Clock::now();
      must("curl -sf --cacert " + t + "/ca.pem " + base + "bundle.tar.zst | zstd -dq | tar -x -C " + (root / "unpacked").string());
      tarBest = std::min(tarBest, seconds(Clock::now() - begun));

      for (int form = 0; form < 2; ++form) {
        // First install: nothing to reuse.
        const fs::path app = root / "work/Kivran.app";
        fs::remove_all(root / "work");
        fs::create_directories(app);
        {
          UpdateClient client(UpdateChannel{"kivran-mac", base, app}, signer->asKeys(), makeHttpSession(settings), platformCodeCheck());
          begun = Clock::now();
          client.stage(offers[form]);
          firstBest[form] = std::min(firstBest[form], seconds(Clock::now() - begun));
        }
        // An update: the live bundle holds nine files in ten of the release.
        fs::remove_all(root / "work");
        fs::create_directories(app.parent_path());
        fs::copy(bundle, app, fs::copy_options::recursive);
        for (size_t i = 0; i < manifest.files.size(); i += 10) fs::remove(app / manifest.files[i].path);
        {
          UpdateClient client(UpdateChannel{"kivran-mac", base, app}, signer->asKeys(), makeHttpSession(settings), platformCodeCheck());
          begun = Clock::now();
          client.stage(offers[form]);
          updateBest[form] = std::min(updateBest[form], seconds(Clock::now() - begun));
        }
      }
    }
    std::printf("tar.zst (curl | zstd -d | tar -x): %.2f s\n", tarBest);
    for (int form = 0; form < 2; ++form) {
      std::printf("%s: first install (staging, nothing to reuse): %.2f s, ratio %.2f; update (staging, 9 in 10 files live): "
                  "%.2f s, ratio %.2f\n",
                  form == 0 ? "files one by one" : "with packs", firstBest[form], firstBest[form] / tarBest, updateBest[form],
                  updateBest[form] / tarBest);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    status = 1;
  }
  if (nginx > 0) {
    kill(nginx, SIGTERM);
    int ignored = 0;
    waitpid(nginx, &ignored, 0);
  }
  fs::remove_all(root);
  return status;
}
