#include "cli/publish_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "releasing/object_store.h"
#include "releasing/release_folder.h"
#include "releasing/store_compress.h"
#include "releasing/store_packs.h"
#include "releasing/store_patch.h"
#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "base/base64.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/stop_signals.h"
#include "platform/files.h"
#include "base/ordered_work.h"
#include "base/sha256.h"
#include "release/release_layout.h"
#include "release/store_names.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t uploadWorkers = 8;
// --part-mib: S3's least part size, and a most that keeps the parts four workers have in flight
// small, mapped or not; a file too large for 10000 such parts goes in larger ones.
constexpr int64_t minPartMib = minPartSize >> 20;
constexpr int64_t maxPartMib = 64;
// A lock left by a publisher of another release folder is taken over after this long: a publish
// that takes longer renews nothing, so keep it well above the longest upload.
constexpr int64_t lockLifetimeMillis = 30 * 60 * 1000;
// The store cannot put the lock only where there is none, so two publishers that both found it
// free may both read their own back. The one that put first sees the other's after this pause.
constexpr auto lockSettle = std::chrono::milliseconds(1500);

std::shared_ptr<const UpdateKeys> keysFrom(const std::optional<std::string>& file) {
  if (!file) return UpdateKeys::builtIn();
  return UpdateKeys::parse(platform::readFile(*file));
}

// The manifest of an envelope whose signature is not judged here: what the store offers now is
// compared with what is published, and a forger could not sign what replaces it anyway.
std::optional<UpdateManifest> unverifiedManifest(const std::string& envelope) {
  auto json = base::parseJsonOrDiscarded(envelope);
  if (!json.is_object() || !json.contains("manifest") || !json["manifest"].is_string()) return std::nullopt;
  auto bytes = base::base64Decode(json["manifest"].get<std::string>());
  if (!bytes) return std::nullopt;
  try {
    return UpdateManifest::decode(*bytes);
  } catch (const UpdateError&) {
    return std::nullopt;
  }
}

std::string keyPrefix(const std::string& prefix) {
  size_t first = prefix.find_first_not_of('/');
  if (first == std::string::npos) return {};
  std::string trimmed = prefix.substr(first, prefix.find_last_not_of('/') - first + 1);
  bool plain = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '/';
  });
  if (!plain || trimmed.find("//") != std::string::npos || trimmed.find("..") != std::string::npos) {
    throw UpdateError(UpdateErrorCode::publishPrefix, prefix + " is not a key prefix (letters, digits, -, _, . and /)");
  }
  return trimmed + "/";
}

// One object of the release site: where it comes from locally and how it is served.
struct SiteObject {
  std::string name;  // below the release folder: "files/<sha256>", "files/<sha256>.br"
  fs::path local;
  std::vector<std::string> headers;
};

std::vector<std::string> storeHeaders(const char* encoding) {
  std::vector<std::string> headers{std::string("Cache-Control: ") + storeCacheControl, "Content-Type: application/octet-stream"};
  if (encoding) headers.push_back(std::string("Content-Encoding: ") + encoding);
  return headers;
}

// The value a header line "Name: value" gives, for comparing with what the store sends back.
std::pair<std::string, std::string> splitHeader(const std::string& line) {
  size_t colon = line.find(':');
  std::string name = line.substr(0, colon);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  size_t value = line.find_first_not_of(' ', colon + 1);
  return {name, value == std::string::npos ? std::string() : line.substr(value)};
}

// What the store holds under `key` is not `object`: a sentence for the error, or nothing.
std::optional<std::string> differs(const std::optional<StoredObject>& held, int64_t size, const std::string& sha256,
                                   const std::vector<std::string>& headers) {
  if (!held) return "missing";
  if (held->size != size) return std::to_string(held->size) + " bytes, not " + std::to_string(size);
  if (held->sha256 != sha256) return "SHA-256 " + held->sha256 + ", not " + sha256;
  for (const std::string& line : headers) {
    auto [name, value] = splitHeader(line);
    auto found = held->headers.find(name);
    if (found == held->headers.end() || found->second != value) {
      return name + " " + (found == held->headers.end() ? "missing" : "\"" + found->second + "\"") + ", not \"" + value + "\"";
    }
  }
  return std::nullopt;
}

struct Tally {
  std::mutex lock;
  int uploaded = 0;
  int present = 0;
  int64_t bytes = 0;
};

// Puts `object` unless the store holds it right already, then reads it back. Throws
// "publish_mismatch" when what the store gives back is not what was put.
void publishObject(const ObjectStore& store, const std::string& base, const SiteObject& object, Tally& tally) {
  const std::string key = base + object.name;
  const auto size = static_cast<int64_t>(platform::disk::file_size(object.local));
  // Store files are named by their content; copies and patches are hashed here.
  const std::string name = object.local.filename().string();
  const std::string sha256 = name.size() == 64 ? name : UpdateFiles::hash(object.local);
  if (!differs(store.digest(key), size, sha256, object.headers)) {
    std::lock_guard hold(tally.lock);
    ++tally.present;
    return;
  }
  store.putFile(key, object.local, object.headers);
  platform::crashPoint("publish_object_put");
  if (auto wrong = differs(store.digest(key), size, sha256, object.headers)) {
    throw UpdateError(UpdateErrorCode::publishMismatch, key + " read back: " + *wrong);
  }
  std::lock_guard hold(tally.lock);
  ++tally.uploaded;
  tally.bytes += size;
}

void publishAll(const ObjectStore& store, const std::string& base, const std::vector<SiteObject>& objects, Tally& tally) {
  base::forEachInOrder(objects.size(), uploadWorkers, [&](size_t i) {
    publishObject(store, base, objects[i], tally);
    return true;
  });
}

// Who publishes: one id per local release root, made the first time, so that a publish run again
// from the same folder takes over the lock its killed predecessor left.
std::string publisherId(const fs::path& root) {
  const fs::path file = root / ".publisher-id";
  if (platform::itemExists(file)) return platform::readFile(file);
  std::string id = platform::randomUuid();
  platform::writeFileAtomically(file, id);
  return platform::readFile(file);
}

// A lock object as this tool writes it.
struct LockRecord {
  std::string owner;
  std::string token;
  int64_t at = 0;
};

// What the lock object holds: nothing, a lock this tool wrote, or something it cannot read (a
// damaged object, one put by hand or by another tool).
struct HeldLock {
  bool exists = false;
  std::optional<LockRecord> record;
  std::string unreadable;  // why, when it exists without a record
};

HeldLock lockFrom(const std::string& bytes) {
  auto json = base::parseJsonOrDiscarded(bytes);
  if (!json.is_object()) return {true, std::nullopt, "no JSON object"};
  for (const char* member : {"owner", "token"}) {
    if (!json.contains(member) || !json[member].is_string()) return {true, std::nullopt, std::string("\"") + member + "\" is no string"};
  }
  if (!json.contains("at") || !json["at"].is_number_integer()) return {true, std::nullopt, "\"at\" is no whole number"};
  return {true, LockRecord{json["owner"].get<std::string>(), json["token"].get<std::string>(), json["at"].get<int64_t>()}, {}};
}

// The lock object of a release folder in the store. The store offers no conditional put (Swift
// answers 501), so the lock is a put read back: it keeps a second publisher from starting while
// one runs, and the read-back of latest.json below finds most of what it misses.
// take() runs on the publishing thread; release() may also run on a stop signal's thread.
class PublishLock {
 public:
  // `takeOver`: put this run's lock whatever the store holds there now.
  PublishLock(const ObjectStore& store, std::string key, std::string owner, bool takeOver)
      : store_(store), key_(std::move(key)), owner_(std::move(owner)), token_(platform::randomUuid()), takeOver_(takeOver) {}

  void take() {
    if (!takeOver_) {
      if (HeldLock held = look(); held.exists) refuseIfOthers(held);
    }
    base::Json lock{{"owner", owner_}, {"token", token_}, {"at", platform::nowMillis()}};
    {
      std::lock_guard hold(guard_);
      // Given up already: the process is being stopped, and must leave no lock behind.
      if (stopped_) throw UpdateError(UpdateErrorCode::publishBusy, key_ + " was not taken: this run is being stopped");
      // From here the store may hold this run's lock, even when the put below fails.
      mayHold_ = true;
      store_.put(key_, base::writeCompactJson(lock), {"Cache-Control: no-store", "Content-Type: application/json"});
    }
    confirm();
    platform::pausePoint("publish_lock_confirmed");
    std::this_thread::sleep_for(lockSettle);
    confirm();
  }

  // Throws unless the lock object holds this run's token.
  void confirm() {
    HeldLock held = look();
    if (held.record && held.record->token == token_) return;
    if (held.record && held.record->owner != owner_ && !stale(*held.record)) {
      throw UpdateError(UpdateErrorCode::publishBusy,
                        key_ + " is held by another release folder since " + platform::formatUtcMillis(held.record->at) +
                            " (taken over after 30 minutes)");
    }
    throw UpdateError(UpdateErrorCode::publishBusy, key_ + " was taken by another publisher at the same time");
  }

  // Gives the lock up if it is still this run's; a failure leaves it to be taken over. Never throws.
  void release() noexcept {
    std::lock_guard hold(guard_);
    stopped_ = true;
    if (!mayHold_) return;
    mayHold_ = false;
    try {
      HeldLock held = look();
      if (held.record && held.record->token == token_) store_.remove(key_);
    } catch (...) {
    }
  }

  ~PublishLock() { release(); }

 private:
  HeldLock look() const {
    try {
      auto bytes = store_.read(key_, 4096);
      if (!bytes) return {};
      return lockFrom(*bytes);
    } catch (const ObjectTooLargeError&) {
      return {true, std::nullopt, "more than 4096 bytes"};
    }
  }

  static bool stale(const LockRecord& lock) { return platform::nowMillis() - lock.at > lockLifetimeMillis; }

  // Throws publish_busy for a lock this run may not take without --take-over-lock.
  void refuseIfOthers(const HeldLock& held) const {
    // A run stopped by SIGKILL or a lost machine leaves its lock behind; only a person can tell
    // that no publish runs any more.
    const std::string remedy = "if no publish runs, take it over with --take-over-lock";
    if (!held.record) {
      throw UpdateError(UpdateErrorCode::publishBusy, key_ + " holds no lock this tool can read (" + held.unreadable + "); " + remedy);
    }
    if (held.record->owner == owner_ || stale(*held.record)) return;
    throw UpdateError(UpdateErrorCode::publishBusy, key_ + " is held by another release folder since " +
                                                        platform::formatUtcMillis(held.record->at) +
                                                        " (taken over after 30 minutes; " + remedy + ")");
  }

  const ObjectStore& store_;
  std::string key_;
  std::string owner_;
  std::string token_;
  bool takeOver_;
  std::mutex guard_;
  bool mayHold_ = false;  // guarded by guard_
  bool stopped_ = false;  // guarded by guard_
};

std::string describeRelease(const std::optional<std::string>& envelope) {
  if (!envelope) return "nothing";
  auto manifest = unverifiedManifest(*envelope);
  if (!manifest) return "an unreadable latest.json";
  return manifest->version + " (issued " + platform::formatUtcMillis(manifest->issued) + ")";
}

}  // namespace

int publish(const Arguments& args) {
  const fs::path root = standardised(need(args, "--root"));
  ObjectStoreSettings settings;
  settings.endpoint = need(args, "--endpoint");
  settings.bucket = need(args, "--bucket");
  settings.region = argument(args, "--region").value_or("us-east-1");
  const std::string prefix = keyPrefix(argument(args, "--prefix").value_or(""));
  const ReleaseFolder folder = ReleaseFolder::of(root, argument(args, "--channel"));
  const auto keys = keysFrom(argument(args, "--keys"));
  std::tie(settings.accessKey, settings.secretKey) = readCredentials(argument(args, "--credentials"));
  if (auto mib = argument(args, "--part-mib")) {
    bool digits = !mib->empty() && mib->size() <= 4 && std::all_of(mib->begin(), mib->end(), [](char c) { return c >= '0' && c <= '9'; });
    const int64_t value = digits ? std::stoi(*mib) : 0;
    if (value < minPartMib || value > maxPartMib) {
      throw UpdateError(UpdateErrorCode::publishPartSize, *mib + " is not a part size in MiB (" + std::to_string(minPartMib) + " to " +
                                                              std::to_string(maxPartMib) + ")");
    }
    settings.partSize = value << 20;
  }
  const bool takeOverLock = present(args, "--take-over-lock");

  // The local release first: nothing goes out that a client would refuse.
  const std::string envelope = readEnvelopeFile(folder.latest());
  UpdateManifest release = UpdateEnvelope::open(envelope, *keys);
  // A release too large to list inline names its list in the store: everything it sends is in there.
  attachStoredFileList(folder.store(), release);
  // A bad patch is left out, as sign leaves it: clients fetch the whole file instead.
  const StoreCheck checked = checkStore(folder.store(), release, BadPatches::skip);
  if (checked.fault) throw storeFaultError(*checked.fault);
  if (const PackCheck packs = checkPacks(folder.store(), release); packs.fault) throw packFaultError(packs);
  std::set<std::string> badPatches;
  for (const UpdateError& skipped : checked.skippedPatches) {
    const std::string detail = skipped.detail().value_or("");
    badPatches.insert(detail.substr(0, detail.find(':')));
  }

  const ObjectStore store(settings);
  const std::string base = prefix + folder.path().filename().string() + "/";
  const std::string latestKey = base + std::string(ReleaseLayout::latestName);
  const std::optional<std::string> before = store.read(latestKey, static_cast<size_t>(UpdateEnvelope::maxBytes));
  if (before && *before != envelope) {
    auto offered = unverifiedManifest(*before);
    if (offered && offered->issued > release.issued) {
      throw UpdateError(UpdateErrorCode::publishConflict, "the store offers " + describeRelease(before) + ", signed after this " +
                                                describeRelease(envelope) + "; sign again to publish it");
    }
  }

  // Store files, then what is only a smaller way to send them: a client may ask for a copy or a
  // patch only once its plain file is there.
  const fs::path local = folder.store();
  const std::string storePrefix = std::string(ReleaseLayout::storeName) + "/";
  std::vector<SiteObject> plain;
  std::vector<SiteObject> smaller;
  std::set<std::string> contents;
  std::vector<std::string> stored;
  // The list with the plain files: clients of a listed release fetch it first of all.
  if (release.fileList) stored.push_back(release.fileList->sha256);
  for (const UpdateFile& file : release.files) {
    if (contents.insert(file.sha256).second) stored.push_back(file.sha256);
  }
  // Packs are contents like any other, each once; no patch is ever made to one.
  std::set<std::string> packs;
  for (const UpdatePack& pack : release.packs) {
    if (!contents.contains(pack.sha256) && packs.insert(pack.sha256).second) stored.push_back(pack.sha256);
  }
  for (const std::string& sha256 : stored) {
    plain.push_back({storePrefix + sha256, local / sha256, storeHeaders(nullptr)});
    for (StoreEncoding encoding : storeEncodings) {
      const std::string name = sha256 + suffixOf(encoding);
      if (platform::itemExists(local / name)) {
        smaller.push_back({storePrefix + name, local / name, storeHeaders(encoding == StoreEncoding::brotli ? "br" : "gzip")});
      }
    }
  }
  for (const auto& entry : platform::disk::directory_iterator(local)) {
    const std::string name = entry.path().filename().string();
    auto patch = parsePatchName(name);
    if (patch && contents.contains(patch->first) && !badPatches.contains(name)) smaller.push_back({storePrefix + name, entry.path(), storeHeaders(nullptr)});
  }
  std::sort(smaller.begin(), smaller.end(), [](const SiteObject& a, const SiteObject& b) { return a.name < b.name; });

  Tally tally;
  publishAll(store, base, plain, tally);
  publishAll(store, base, smaller, tally);

  // latest.json moves only from what this run found, so that two publishers cannot silently
  // replace each other's release.
  PublishLock lock(store, base + ".publish-lock", publisherId(root), takeOverLock);
  // Stopped by SIGINT or SIGTERM (a job cancelled), the run gives its lock up before it ends, as it
  // does on an error; after SIGKILL only --take-over-lock frees it.
  platform::StopSignalGuard stopping([&lock] { lock.release(); });
  lock.take();
  platform::pausePoint("publish_locked");
  platform::crashPoint("publish_locked");
  const std::optional<std::string> now = store.read(latestKey, static_cast<size_t>(UpdateEnvelope::maxBytes));
  if (now != before && now != envelope) {
    throw UpdateError(UpdateErrorCode::publishConflict, "the store's latest.json changed to " + describeRelease(now) +
                                              " while this run published; it replaced " + describeRelease(before));
  }
  const std::vector<std::string> latestHeaders{std::string("Cache-Control: ") + latestCacheControl,
                                               "Content-Type: application/json"};
  if (now != envelope) store.put(latestKey, envelope, latestHeaders);
  platform::crashPoint("publish_latest_put");
  auto held = store.digest(latestKey);
  if (auto wrong = differs(held, static_cast<int64_t>(envelope.size()), base::sha256Hex(envelope), latestHeaders)) {
    throw UpdateError(UpdateErrorCode::publishConflict, latestKey + " read back: " + *wrong + "; another publisher may have replaced it");
  }
  lock.release();

  std::cout << release.product << " " << release.version << ": " << plain.size() + smaller.size() << " objects, "
            << tally.uploaded << " uploaded (" << tally.bytes / 1024 << " KB), " << tally.present
            << " there already; latest.json was " << describeRelease(before) << "\n";
  std::cout << releaseSummary(release) << "\n" << std::flush;
  return 0;
}

}  // namespace quorvelle::cli
