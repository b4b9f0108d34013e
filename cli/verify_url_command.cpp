// verify --url: the published site read as a client reads it, every fault named.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/publish_command.h"
#include "cli/release_folder.h"
#include "cli/store_compress.h"
#include "cli/store_patch.h"
#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "base/ordered_work.h"
#include "base/sha256.h"
#include "base/url.h"
#include "release/store_names.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"
#include "quorvelle/release/update_keys.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t fetchWorkers = 6;
// What a cache may keep a content-named file at least, and latest.json at most, in seconds.
constexpr long storeMaxAgeLeast = 86400;
constexpr long latestMaxAgeMost = 60;

// max-age of a Cache-Control value; -1 when it names none. no-cache and no-store count as 0.
long maxAge(const std::string& value) {
  if (value.find("no-cache") != std::string::npos || value.find("no-store") != std::string::npos) return 0;
  size_t at = value.find("max-age=");
  if (at == std::string::npos) return -1;
  long seconds = 0;
  for (size_t i = at + 8; i < value.size() && value[i] >= '0' && value[i] <= '9' && seconds < 1000000000; ++i) {
    seconds = seconds * 10 + (value[i] - '0');
  }
  return seconds;
}

class Faults {
 public:
  void add(const std::string& what) {
    std::lock_guard hold(lock_);
    lines_.push_back(what);
  }
  std::vector<std::string> sorted() {
    std::lock_guard hold(lock_);
    std::sort(lines_.begin(), lines_.end());
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

struct Fetched {
  long status = 0;
  int64_t size = 0;
  std::string sha256;
  HttpHead head;
  std::string error;  // a transport failure
};

// GET `url` as a client does (the encodings it accepts decoded), hashing the body; into `keep`
// too when given, whose reading stops past `keepAtMost` bytes.
Fetched fetch(HttpSession& session, const std::string& url, const std::vector<std::string>& headers = {},
              std::string* keep = nullptr, int64_t keepAtMost = 0) {
  Fetched got;
  base::Sha256 hasher;
  HttpGetOptions options{headers};
  options.largeFile = true;
  try {
    session.get(
        url, options, [&](const HttpHead& head) { got.head = head; got.status = head.status; },
        [&](const char* data, size_t size) {
          if (keep && static_cast<int64_t>(size) > keepAtMost - got.size) {
            throw UpdateError(UpdateErrorCode::sizeMismatch, "more than " + std::to_string(keepAtMost) + " bytes");
          }
          hasher.update(data, size);
          got.size += static_cast<int64_t>(size);
          if (keep) keep->append(data, size);
        });
  } catch (const std::exception& error) {
    got.error = base::describe(error);
    return got;
  }
  auto sum = hasher.finish();
  got.sha256 = base::hexOf(sum.data(), sum.size());
  return got;
}

// The faults of one store object that must decode to `size` bytes with `sha256`.
void judgeStoreObject(const std::string& name, const Fetched& got, int64_t size, const std::string& sha256,
                      const std::optional<std::string>& wantEncoding, Faults& faults) {
  if (!got.error.empty()) return faults.add(name + ": " + got.error);
  if (got.status != 200) return faults.add(name + ": HTTP " + std::to_string(got.status));
  auto type = got.head.header("content-type");
  if (type && type->find("text/html") != std::string::npos) faults.add(name + ": served as " + *type + " (a block or error page?)");
  if (got.size != size || got.sha256 != sha256) {
    faults.add(name + ": " + std::to_string(got.size) + " bytes with SHA-256 " + got.sha256 + ", not " + std::to_string(size) +
               " bytes with " + sha256);
  }
  const std::string cache = got.head.header("cache-control").value_or("");
  if (maxAge(cache) < storeMaxAgeLeast) {
    faults.add(name + ": Cache-Control \"" + cache + "\"; a content-named file is kept a year (" + storeCacheControl + ")");
  }
  const std::string encoding = got.head.header("content-encoding").value_or("");
  if (wantEncoding && encoding != *wantEncoding) {
    faults.add(name + ": Content-Encoding \"" + encoding + "\", not \"" + *wantEncoding + "\"");
  }
  // A cache that keeps one encoded answer must know it depends on what the client accepts.
  if (!wantEncoding && !encoding.empty() && encoding != "identity") {
    const std::string vary = got.head.header("vary").value_or("");
    if (vary.find("ccept-") == std::string::npos) faults.add(name + ": sent as " + encoding + " without Vary: Accept-Encoding");
  }
}

}  // namespace

int verifyUrl(const Arguments& args) {
  const std::string url = need(args, "--url");
  if (!UpdateChannel::isAllowedSource(url)) {
    throw UpdateError(UpdateErrorCode::verifyUrl, base::redactedUrl(url) + " is not an https URL (or http to a loopback host) without user, password or query");
  }
  std::optional<std::string> keysFile = argument(args, "--keys");
  std::shared_ptr<const UpdateKeys> keys = keysFile ? UpdateKeys::parse(platform::readFile(*keysFile)) : UpdateKeys::builtIn();
  UpdateChannel channel{UpdateChannel::macProduct, url};
  channel.releaseChannel = argument(args, "--channel").value_or(UpdateChannel::stableChannel);
  // Checks the name as the release tool's other commands do.
  (void)ReleaseFolder::of("/", channel.releaseChannel);
  HttpSettings settings;
  settings.userAgent = "QuorvelleRelease-verify";
  if (auto ca = argument(args, "--ca-file")) settings.extraCAFile = *ca;
  std::shared_ptr<HttpSession> session = makeHttpSession(settings);

  Faults faults;
  const std::string latestURL = channel.latestURL();
  std::string envelope;
  std::optional<HttpHead> latestHead;
  try {
    session->get(
        latestURL, HttpGetOptions{{"Cache-Control: no-cache"}},
        [&](const HttpHead& head) {
          latestHead = head;
          if (head.status != 200) throw UpdateError(UpdateErrorCode::checkFailed, "HTTP " + std::to_string(head.status));
        },
        [&](const char* data, size_t size) {
          if (envelope.size() + size > static_cast<size_t>(UpdateEnvelope::maxBytes)) throw UpdateError(UpdateErrorCode::manifestTooLarge);
          envelope.append(data, size);
        });
  } catch (const std::exception& error) {
    printError("latest.json: " + base::describe(error));
    return 1;
  }
  const std::string cache = latestHead->header("cache-control").value_or("");
  long age = maxAge(cache);
  if (age < 0 || age > latestMaxAgeMost) {
    faults.add("latest.json: Cache-Control \"" + cache + "\"; caches may offer a replaced release (no-cache, or max-age=60 at most)");
  }
  UpdateManifest release;
  try {
    release = UpdateEnvelope::open(envelope, *keys);
    if (release.product != channel.product) throw UpdateError(UpdateErrorCode::manifestProduct, release.product + " is not " + channel.product);
  } catch (const UpdateError& error) {
    for (const std::string& line : faults.sorted()) printError(line);
    printError("latest.json: " + std::string(error.what()));
    return 1;
  }

  // A listed release: its files are known only once the list the manifest names is fetched.
  if (release.awaitsFileList()) {
    const UpdateFileList list = *release.fileList;
    const std::string name = "files/" + list.sha256;
    std::string bytes;
    const Fetched got = fetch(*session, channel.fileURL(list.sha256), {}, &bytes, list.size);
    // Every fault of the list is named; only one that keeps its bytes from a client stops the check.
    judgeStoreObject(name, got, list.size, list.sha256, std::nullopt, faults);
    bool attached = false;
    if (got.error.empty() && got.status == 200 && got.size == list.size && got.sha256 == list.sha256) {
      try {
        release.attachFileList(bytes);
        attached = true;
      } catch (const UpdateError& error) {
        faults.add(name + ": " + error.what());
      }
    }
    if (!attached) {
      std::vector<std::string> found = faults.sorted();
      for (const std::string& line : found) printError(line);
      printError(name + " is the file list; the files it lists were not checked");
      printError(std::to_string(found.size()) + (found.size() == 1 ? " fault" : " faults") + " at " + base::redactedUrl(latestURL));
      return 1;
    }
  }

  // Each content once, then every copy a server may offer for it, then the patches a local
  // release folder says the site holds.
  struct Probe {
    std::string name;
    int64_t size;
    std::string sha256;
    std::optional<std::string> encoding;  // a copy: its own Content-Encoding
    bool optional = false;                // absent is fine
  };
  std::vector<Probe> probes;
  std::set<std::string> contents;
  for (const UpdateFile& file : release.files) {
    if (!contents.insert(file.sha256).second) continue;
    probes.push_back({file.sha256, file.size, file.sha256, std::nullopt, false});
    probes.push_back({file.sha256 + ".br", file.size, file.sha256, std::string("br"), true});
    probes.push_back({file.sha256 + ".gz", file.size, file.sha256, std::string("gzip"), true});
  }
  if (auto rootFlag = argument(args, "--root")) {
    const ReleaseFolder folder = ReleaseFolder::of(standardised(*rootFlag), channel.releaseChannel);
    std::error_code error;
    for (platform::disk::directory_iterator it(folder.store(), error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      auto patch = parsePatchName(name);
      if (!patch || !contents.contains(patch->first)) continue;
      // A patch is sent as it is stored: the site must hold exactly the local bytes.
      probes.push_back({name, static_cast<int64_t>(platform::disk::file_size(it->path())), UpdateFiles::hash(it->path()), std::nullopt, false});
    }
  }

  base::forEachInOrder(probes.size(), fetchWorkers, [&](size_t i) {
    const Probe& probe = probes[i];
    Fetched got = fetch(*session, channel.fileURL(probe.name));
    if (probe.optional && got.error.empty() && got.status == 404) return true;
    judgeStoreObject("files/" + probe.name, got, probe.size, probe.sha256, probe.encoding, faults);
    if (!probe.encoding && !probe.optional && got.error.empty() && got.status == 200 && probe.name.size() == 64) {
      // Asked for no encoding, the plain file must come plain: some clients and tools accept none.
      Fetched plainOnly = fetch(*session, channel.fileURL(probe.name), {"Accept-Encoding: identity"});
      auto encoding = plainOnly.head.header("content-encoding");
      if (encoding && *encoding != "identity") {
        faults.add("files/" + probe.name + ": sent as " + *encoding + " to a client that accepts none");
      }
    }
    return true;
  });

  std::vector<std::string> found = faults.sorted();
  for (const std::string& line : found) printError(line);
  if (!found.empty()) {
    printError(std::to_string(found.size()) + (found.size() == 1 ? " fault" : " faults") + " at " + base::redactedUrl(latestURL));
    return 1;
  }
  std::cout << releaseSummary(release) << "\n" << std::flush;
  return 0;
}

}  // namespace quorvelle::cli
