// The HTTP session on libcurl.
//
// Connections: libcurl's shared connection cache (CURLSH with CURL_LOCK_DATA_CONNECT) is not safe
// between concurrent threads in the libcurl of this platform, so the session keeps a pool of idle
// transfer handles instead, each with the connections it opened; a request takes one from the pool
// and gives it back, so consecutive downloads reuse connections. DNS answers and TLS sessions are
// shared through one CURLSH under mutexes.
//
// Redirects are followed here, hop by hop, instead of by libcurl, so that every hop is judged by
// followRedirect before anything is sent to its target.
//
// The low-speed check of large files is ours too: libcurl's counts whole seconds only.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_redirect.h"
#include "quorvelle/client/http_session.h"
#include "platform/environment.h"
#include "base/mutex.h"

namespace quorvelle {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRedirects = 10;
constexpr size_t maxRedirectBody = 65536;  // beyond this a redirect's own body is cut off
constexpr long pollMillis = 50;            // how soon cancellation and idle time-outs are seen
constexpr size_t maxIdleHandles = 8;
// Every encoding this libcurl decodes but deflate, which servers send in two incompatible forms.
constexpr const char* acceptedEncodings = "br, zstd, gzip";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (!share_) throw TransportError("cannot create a libcurl share");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() { curl_share_cleanup(share_); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_[static_cast<size_t>(data)].unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One transfer handle with the multi handle whose cache keeps its connections between requests.
// Used by one thread at a time.
class Lane {
 public:
  Lane() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
    if (!easy_ || !multi_) {
      cleanup();
      throw TransportError("cannot create a libcurl handle");
    }
  }
  ~Lane() { cleanup(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  void cleanup() {
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  CURL* easy_;
  CURLM* multi_;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The first byte of a Content-Range value "bytes FIRST-LAST/LENGTH", or nothing.
std::optional<int64_t> rangeStart(std::string_view value) {
  value = trimmed(value);
  if (!startsWithNoCase(value, "bytes ")) return std::nullopt;
  value = trimmed(value.substr(6));
  int64_t first = 0;
  size_t digits = 0;
  for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
    if (__builtin_mul_overflow(first, 10, &first) || __builtin_add_overflow(first, value[digits] - '0', &first)) {
      return std::nullopt;
    }
  }
  if (digits == 0 || digits == value.size() || value[digits] != '-') return std::nullopt;
  return first;
}

// Too few bytes over the last `span`, sampled as the transfer goes.
class LowSpeed {
 public:
  LowSpeed(int64_t bytesPerSecond, std::chrono::milliseconds span, Clock::time_point start)
      : span_(span), least_(bytesPerSecond * span.count() / 1000) {
    samples_.emplace_back(start, 0);
  }

  bool tooSlow(Clock::time_point now, curl_off_t received) {
    if (now - samples_.back().first >= std::chrono::milliseconds(pollMillis)) samples_.emplace_back(now, received);
    // The front stays the newest sample that is at least a span old.
    while (samples_.size() > 1 && now - samples_[1].first >= span_) samples_.pop_front();
    return now - samples_.front().first >= span_ && received - samples_.front().second < least_;
  }

 private:
  std::chrono::milliseconds span_;
  curl_off_t least_;
  std::deque<std::pair<Clock::time_point, curl_off_t>> samples_;
};

// The state of one hop of one request, shared with libcurl's callbacks on the requesting thread.
struct Hop {
  CURL* easy = nullptr;
  std::string url;
  const std::function<void(const HttpHead&)>* onHead = nullptr;
  const std::function<void(const char*, size_t)>* onBody = nullptr;
  const Cancellation* cancel = nullptr;
  std::chrono::milliseconds idle{0};

  Clock::time_point lastData = Clock::now();
  std::string location;      // Location of the head being read
  std::optional<std::string> contentRange;     // of the head being read
  std::optional<std::string> contentEncoding;  // of the head being read
  std::vector<std::pair<std::string, std::string>> fields;  // of the head being read
  bool headDone = false;     // the final head of this hop has been judged
  bool redirecting = false;  // this hop answered with a redirect we follow
  bool redirectCut = false;  // its body was cut off on purpose
  size_t discarded = 0;
  bool idleExpired = false;
  bool cancelled = false;
  std::string next;
  std::exception_ptr error;

  bool stopNow() {
    if (cancel && cancel->cancelled()) cancelled = true;
    return cancelled;
  }

  void deliverHead(long status) {
    headDone = true;
    HttpHead head{status, 0, std::move(fields)};
    if (status == 206) {
      bool encoded = contentEncoding && !trimmed(*contentEncoding).empty() && trimmed(*contentEncoding) != "identity";
      head.offset = contentRange && !encoded ? rangeStart(*contentRange) : std::nullopt;
    }
    (*onHead)(head);
  }

  static size_t header(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    size_t bytes = size * count;
    hop->lastData = Clock::now();
    if (hop->headDone) return bytes;  // trailers
    std::string_view line(data, bytes);
    try {
      if (line.starts_with("HTTP/")) {
        hop->location.clear();
        hop->contentRange.reset();
        hop->contentEncoding.reset();
        hop->fields.clear();
      } else if (startsWithNoCase(line, "location:")) {
        hop->location = std::string(trimmed(line.substr(9)));
      } else if (startsWithNoCase(line, "content-range:")) {
        hop->contentRange = std::string(trimmed(line.substr(14)));
      } else if (startsWithNoCase(line, "content-encoding:")) {
        hop->contentEncoding = std::string(trimmed(line.substr(17)));
      }
      if (size_t colon = line.find(':'); colon != std::string_view::npos && !line.starts_with("HTTP/")) {
        std::string name(trimmed(line.substr(0, colon)));
        for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        hop->fields.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
      } else if (trimmed(line).empty()) {
        long status = 0;
        curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return bytes;  // an interim head; the real one follows
        if (isRedirect(status) && !hop->location.empty()) {
          hop->next = followRedirect(hop->url, hop->location);
          hop->redirecting = true;
          hop->headDone = true;
        } else {
          hop->deliverHead(status);
        }
      }
    } catch (...) {
      hop->error = std::current_exception();
      return 0;
    }
    return bytes;
  }

  static size_t body(char* data, size_t size, size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    size_t bytes = size * count;
    hop->lastData = Clock::now();
    if (hop->stopNow()) return 0;
    if (hop->redirecting) {
      hop->discarded += bytes;
      if (hop->discarded > maxRedirectBody) {
        hop->redirectCut = true;
        return 0;
      }
      return bytes;
    }
    try {
      if (!hop->headDone) {
        long status = 0;
        curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
        hop->deliverHead(status);
      }
      if (bytes > 0) (*hop->onBody)(data, bytes);
    } catch (...) {
      hop->error = std::current_exception();
      return 0;
    }
    return bytes;
  }

  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(self);
    if (hop->stopNow()) return 1;
    if (Clock::now() - hop->lastData > hop->idle) {
      hop->idleExpired = true;
      return 1;
    }
    return 0;
  }
};

std::string noProxyList() {
  // Proxies named in the environment are honoured, but never for this machine.
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto value = platform::environmentValue(name); value && !value->empty()) {
      list = *value + "," + list;
      break;
    }
  }
  return list;
}

class CurlSession : public HttpSession {
 public:
  explicit CurlSession(HttpSettings settings) : settings_(std::move(settings)), noProxy_(noProxyList()) {}

  using HttpSession::get;

  void get(const std::string& url, const HttpGetOptions& options, const std::function<void(const HttpHead&)>& onHead,
           const std::function<void(const char*, size_t)>& onBody, const Cancellation* cancel) override {
    HeaderList headerList;
    for (const std::string& line : options.headers) headerList.add(line);

    std::unique_ptr<Lane> lane = takeLane();
    Clock::time_point deadline = Clock::now() + settings_.totalTimeout;
    std::string current = url;
    for (int hops = 0;; ++hops) {
      if (hops > maxRedirects) throw TransportError("too many redirects: " + url);
      Hop hop;
      hop.easy = lane->easy();
      hop.url = current;
      hop.onHead = &onHead;
      hop.onBody = &onBody;
      hop.cancel = cancel;
      hop.idle = settings_.idleTimeout;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (options.largeFile) {
        left = std::chrono::milliseconds(0);
      } else if (left.count() <= 0) {
        throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": " + url);
      }
      perform(*lane, hop, options, headerList.list, left);
      if (!hop.redirecting) break;
      current = hop.next;
    }
    giveBack(std::move(lane));
  }

 private:
  // `left` 0: no total limit.
  void configure(CURL* easy, Hop& hop, const HttpGetOptions& options, curl_slist* headers, std::chrono::milliseconds left,
                 char* errors, std::string& range) const {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.extraCAFile) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.extraCAFile->c_str());
      // libcurl also searches its built-in CA folder (/etc/ssl/certs on Debian) unless told not
      // to, which would trust the system's CAs beside the file.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!settings_.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (options.from > 0) {
      range = std::to_string(options.from) + "-";
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    } else {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, acceptedEncodings);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.idleTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Hop::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  }

  void perform(Lane& lane, Hop& hop, const HttpGetOptions& options, curl_slist* headers,
               std::chrono::milliseconds left) const {
    char errors[CURL_ERROR_SIZE] = {};
    std::string range;
    configure(lane.easy(), hop, options, headers, left, errors, range);
    hop.lastData = Clock::now();
    std::optional<LowSpeed> lowSpeed;
    if (options.largeFile) lowSpeed.emplace(settings_.lowSpeedLimit, settings_.lowSpeedTime, hop.lastData);
    bool tooSlow = false;

    CURLcode result = CURLE_OK;
    CURLMcode added = curl_multi_add_handle(lane.multi(), lane.easy());
    if (added != CURLM_OK) throw TransportError(curl_multi_strerror(added));
    struct Detach {
      Lane& lane;
      ~Detach() { curl_multi_remove_handle(lane.multi(), lane.easy()); }
    } detach{lane};
    for (;;) {
      int running = 0;
      CURLMcode code = curl_multi_perform(lane.multi(), &running);
      if (code != CURLM_OK) throw TransportError(curl_multi_strerror(code));
      if (running == 0) break;
      code = curl_multi_poll(lane.multi(), nullptr, 0, pollMillis, nullptr);
      if (code != CURLM_OK) throw TransportError(curl_multi_strerror(code));
      // The progress callback sees these too, but only while libcurl is in the transfer proper.
      if (hop.stopNow()) throw TransportError("cancelled", true);
      Clock::time_point now = Clock::now();
      if (now - hop.lastData > hop.idle) hop.idleExpired = true;
      if (hop.idleExpired) break;
      if (lowSpeed) {
        curl_off_t received = 0;
        curl_easy_getinfo(lane.easy(), CURLINFO_SIZE_DOWNLOAD_T, &received);
        if ((tooSlow = lowSpeed->tooSlow(now, received))) break;
      }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(lane.multi(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }

    if (hop.error) std::rethrow_exception(hop.error);
    if (hop.cancelled) throw TransportError("cancelled", true);
    if (hop.idleExpired) {
      throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": no data for " +
                           std::to_string(hop.idle.count()) + " ms from " + hop.url);
    }
    if (tooSlow) {
      throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": under " +
                           std::to_string(settings_.lowSpeedLimit) + " bytes/s for " +
                           std::to_string(settings_.lowSpeedTime.count()) + " ms from " + hop.url);
    }
    if (hop.redirectCut) return;
    if (result != CURLE_OK) {
      std::string description = curl_easy_strerror(result);
      if (errors[0]) description += std::string(": ") + errors;
      throw TransportError(description);
    }
    if (!hop.headDone) {
      long status = 0;
      curl_easy_getinfo(lane.easy(), CURLINFO_RESPONSE_CODE, &status);
      hop.deliverHead(status);
    }
  }

  std::unique_ptr<Lane> takeLane() {
    {
      platform::MutexLock hold(lock_);
      if (!idle_.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }

  // Only a lane whose request ended normally goes back; after a failure its connection may be
  // left in any state, and libcurl would close it anyway.
  void giveBack(std::unique_ptr<Lane> lane) {
    platform::MutexLock hold(lock_);
    if (idle_.size() < maxIdleHandles) idle_.push_back(std::move(lane));
  }

  const HttpSettings settings_;
  const std::string noProxy_;
  CurlShare share_;
  platform::Mutex lock_;
  std::vector<std::unique_ptr<Lane>> idle_ QUORVELLE_GUARDED_BY(lock_);
};

}  // namespace

std::shared_ptr<HttpSession> makeHttpSession(const HttpSettings& settings) {
  initCurlOnce();
  return std::make_shared<CurlSession>(settings);
}

}  // namespace quorvelle
