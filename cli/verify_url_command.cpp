// verify --url: the published site read as a client reads it, every fault named.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/publish_command.h"
#include "releasing/release_folder.h"
#include "releasing/store_compress.h"
#include "releasing/store_packs.h"
#include "releasing/store_patch.h"
#include "cli/verify_url_command.h"
#include "location/release_acceptance.h"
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

// Stops a transfer whose status says all there is to judge: its body is never read.
struct StatusOnly {};

// The Content-Length of `head` when it is a number; nothing otherwise.
std::optional<int64_t> contentLength(const HttpHead& head) {
  const std::optional<std::string> text = head.header("content-length");
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t length = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return length;
}

// GET `url` as a client does (the encodings it accepts decoded), hashing the body and handing it
// to `each` when given. Only a 200's body is read, and no further than `atMost` bytes, which its
// signed size is: more is "size_mismatch", at once when a body sent as it is stored announces more
// (an encoded body's length is not the file's), so that an endless body ends the check of it.
Fetched fetch(HttpSession& session, const std::string& url, int64_t atMost, const std::vector<std::string>& headers = {},
              const std::function<void(const char* data, size_t size)>& each = {}) {
  Fetched got;
  base::Sha256 hasher;
  HttpGetOptions options{headers};
  options.largeFile = true;
  const std::string tooMany = "more than " + std::to_string(atMost) + " bytes";
  try {
    session.get(
        url, options,
        [&](const HttpHead& head) {
          got.head = head;
          got.status = head.status;
          if (head.status != 200) throw StatusOnly{};
          const std::string encoding = head.header("content-encoding").value_or("");
          const std::optional<int64_t> announced = contentLength(head);
          if ((encoding.empty() || encoding == "identity") && announced && *announced > atMost) {
            throw UpdateError(UpdateErrorCode::sizeMismatch, "Content-Length " + std::to_string(*announced) + ", " + tooMany);
          }
        },
        [&](const char* data, size_t size) {
          if (static_cast<int64_t>(size) > atMost - got.size) throw UpdateError(UpdateErrorCode::sizeMismatch, tooMany);
          hasher.update(data, size);
          got.size += static_cast<int64_t>(size);
          if (each) each(data, size);
        });
  } catch (const StatusOnly&) {
    return got;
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

// A pack's body cut into its members by the sizes the release lists, as a client splits it, each
// member hashed as it ends.
class PackSplit {
 public:
  PackSplit(const UpdateManifest& release, const UpdatePack* pack) : release_(release), pack_(pack) { settle(); }

  void take(const char* data, size_t size) {
    while (size > 0 && member_ < pack_->files.size()) {
      const int64_t left = file().size - taken_;
      const size_t now = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
      one_->update(data, now);
      taken_ += static_cast<int64_t>(now);
      data += now;
      size -= now;
      settle();
    }
  }

  // The path of the first member whose bytes are not its file's, or that the body ended before.
  std::optional<std::string> wrongMember() const {
    if (wrong_) return wrong_;
    if (pack_ && member_ < pack_->files.size()) return file().path;
    return std::nullopt;
  }

 private:
  const UpdateFile& file() const { return release_.files[static_cast<size_t>(pack_->files[member_])]; }

  // Closes every member whose bytes have all come (an empty one at once).
  void settle() {
    if (!pack_) return;
    while (member_ < pack_->files.size()) {
      if (!one_) one_.emplace();
      if (taken_ < file().size) return;
      const base::Sha256::Digest sum = one_->finish();
      if (base::hexOf(sum.data(), sum.size()) != file().sha256 && !wrong_) wrong_ = file().path;
      one_.reset();
      taken_ = 0;
      ++member_;
    }
  }

  const UpdateManifest& release_;
  const UpdatePack* pack_;
  size_t member_ = 0;
  int64_t taken_ = 0;
  std::optional<base::Sha256> one_;
  std::optional<std::string> wrong_;
};

}  // namespace

HttpSettings verifyUrlSettings() {
  HttpSettings settings;
  settings.userAgent = "QuorvelleRelease-verify";
  // Only latest.json is read under it: a site that trickles it would hold the check for as long as
  // the limit of a whole release file.
  settings.totalTimeout = std::chrono::seconds(60);
  return settings;
}

int verifyUrl(const Arguments& args) { return verifyUrl(args, verifyUrlSettings()); }

int verifyUrl(const Arguments& args, HttpSettings settings) {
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
          const std::string encoding = head.header("content-encoding").value_or("");
          const std::optional<int64_t> announced = contentLength(head);
          if ((encoding.empty() || encoding == "identity") && announced && *announced > UpdateEnvelope::maxBytes) {
            throw UpdateError(UpdateErrorCode::manifestTooLarge, "Content-Length " + std::to_string(*announced));
          }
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
    // Judged as the apps of the channel judge it: a release they refuse is refused here.
    release = judgeRelease(envelope, *keys, ReleaseTarget::of(channel)).accepted();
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
    const Fetched got =
        fetch(*session, channel.fileURL(list.sha256), list.size, {}, [&](const char* data, size_t size) { bytes.append(data, size); });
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

  // Each content once, then every copy a server may offer for it, then the packs of the small
  // files with theirs, then the patches a local release folder says the site holds.
  struct Probe {
    std::string name;
    int64_t size;
    std::string sha256;
    std::optional<std::string> encoding;  // a copy: its own Content-Encoding
    bool optional = false;                // absent is fine
    std::string which;                    // a pack's " (pack 2 of 3)"
    const UpdatePack* pack = nullptr;     // the plain pack, whose members are checked in it
  };
  std::vector<Probe> probes;
  std::set<std::string> contents;
  auto withCopies = [&](const std::string& sha256, int64_t size, const std::string& which, const UpdatePack* pack) {
    probes.push_back({sha256, size, sha256, std::nullopt, false, which, pack});
    probes.push_back({sha256 + ".br", size, sha256, std::string("br"), true, which, nullptr});
    probes.push_back({sha256 + ".gz", size, sha256, std::string("gzip"), true, which, nullptr});
  };
  for (const UpdateFile& file : release.files) {
    if (contents.insert(file.sha256).second) withCopies(file.sha256, file.size, "", nullptr);
  }
  // A client that fetches a pack instead of its members gets the members that check from it and
  // the rest one by one: a pack the site holds wrong costs every client that takes it.
  for (size_t k = 0; k < release.packs.size(); ++k) {
    const UpdatePack& pack = release.packs[k];
    const std::string which = "pack " + std::to_string(k + 1) + " of " + std::to_string(release.packs.size());
    if (!release.packIsSound(pack)) {
      faults.add(unsoundPackFault(which));
      continue;
    }
    withCopies(pack.sha256, pack.size, " (" + which + ")", &pack);
  }
  if (auto rootFlag = argument(args, "--root")) {
    const ReleaseFolder folder = ReleaseFolder::of(standardised(*rootFlag), channel.releaseChannel);
    std::error_code error;
    for (platform::disk::directory_iterator it(folder.store(), error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      auto patch = parsePatchName(name);
      if (!patch || !contents.contains(patch->first)) continue;
      // A patch is sent as it is stored: the site must hold exactly the local bytes.
      probes.push_back({name, static_cast<int64_t>(platform::disk::file_size(it->path())), UpdateFiles::hash(it->path()), std::nullopt,
                        false, "", nullptr});
    }
  }

  base::forEachInOrder(probes.size(), fetchWorkers, [&](size_t i) {
    const Probe& probe = probes[i];
    const std::string label = "files/" + probe.name + probe.which;
    PackSplit split(release, probe.pack);
    Fetched got = fetch(*session, channel.fileURL(probe.name), probe.size, {}, [&](const char* data, size_t size) {
      if (probe.pack) split.take(data, size);
    });
    if (probe.optional && got.error.empty() && got.status == 404) return true;
    judgeStoreObject(label, got, probe.size, probe.sha256, probe.encoding, faults);
    if (probe.pack && got.error.empty() && got.status == 200 && got.size == probe.size && got.sha256 == probe.sha256) {
      // The bytes signed for the pack, which do not give a member as the release lists it.
      if (auto wrong = split.wrongMember()) faults.add(label + ": does not hold " + *wrong + " as the release lists it; make the release again");
    }
    if (!probe.encoding && !probe.optional && got.error.empty() && got.status == 200 && probe.name.size() == 64) {
      // Asked for no encoding, the plain file must come plain: some clients and tools accept none.
      Fetched plainOnly = fetch(*session, channel.fileURL(probe.name), probe.size, {"Accept-Encoding: identity"});
      auto encoding = plainOnly.head.header("content-encoding");
      if (encoding && *encoding != "identity") {
        faults.add(label + ": sent as " + *encoding + " to a client that accepts none");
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
