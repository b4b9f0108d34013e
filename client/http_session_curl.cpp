// The HTTP session on libcurl.
//
// Connections: every request of a session runs on one multi handle, driven by one transfer thread
// the session owns, so that concurrent downloads from one origin share one HTTP/2 connection (each
// request waits for it rather than opening its own) and pay one handshake, not one each. libcurl's
// handles are not safe between threads, which is why one thread drives them all; the requesting
// threads wait. Where the server speaks only HTTP/1.1 (over plain http HTTP/2 is never assumed),
// libcurl opens a connection per concurrent request instead, and keeps them for the next ones.
// DNS answers and TLS sessions are shared through one CURLSH.
//
// Redirects are followed here, hop by hop, instead of by libcurl, so that every hop is judged by
// followRedirect before anything is sent to its target, and gets a request's credentials only
// while it stays at their origin.
//
// The low-speed check of large files is ours too: libcurl's counts whole seconds only.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/http_redirect.h"
#include "quorvelle/client/http_session.h"
#include "platform/environment.h"
#include "base/mutex.h"
#include "base/url.h"

namespace quorvelle {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRedirects = 10;
constexpr size_t maxRedirectBody = 65536;  // beyond this a redirect's own body is cut off
constexpr long pollMillis = 50;            // how soon cancellation and time-outs are seen while requests run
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

// One request's transfer handle.
class Easy {
 public:
  Easy() : easy_(curl_easy_init()) {
    if (!easy_) throw TransportError("cannot create a libcurl handle");
  }
  ~Easy() { curl_easy_cleanup(easy_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return easy_; }

 private:
  CURL* easy_;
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
  bool heard = false;        // a byte of an answer arrived
  Clock::time_point firstData;  // when it did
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

  void hear() {
    lastData = Clock::now();
    if (!heard) firstData = lastData;
    heard = true;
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
    hop->hear();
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
    hop->hear();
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
    // Idle time is judged by the transfer thread, which knows what the other requests heard.
    return static_cast<Hop*>(self)->stopNow() ? 1 : 0;
  }
};

// One hop handed to the transfer thread: set up by the requesting thread, then touched only by the
// transfer thread until `done`, then only by the requesting thread again.
struct Transfer {
  Hop* hop = nullptr;
  CURL* easy = nullptr;
  // A large file's low-speed rule: its least bytes a second over its span. Judged from the hop's
  // first byte on: before it the request may be queued for a connection (HTTP/1.1), where only
  // the idle rule, which knows what the other requests heard, can tell a wait from a stall.
  std::optional<std::pair<int64_t, std::chrono::milliseconds>> lowSpeedRule;
  std::optional<LowSpeed> lowSpeed;
  bool tooSlow = false;
  CURLcode result = CURLE_OK;
  std::string failure;  // the multi handle's own failure, when it had one
  bool done = false;    // guarded by the thread's lock
};

// The thread that drives every transfer of a session on one multi handle.
class TransferThread {
 public:
  explicit TransferThread(long connectionsPerHost) : multi_(curl_multi_init()) {
    if (!multi_) throw TransportError("cannot create a libcurl handle");
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, connectionsPerHost);
    // May throw (no threads left); the multi handle is owned already and goes with it.
    thread_ = std::thread([this] { loop(); });
  }
  ~TransferThread() {
    {
      base::MutexLock hold(lock_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  // Runs `transfer` to its end; blocks the calling thread, which must not be the transfer thread.
  void run(Transfer& transfer) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      throw TransportError("a request cannot start inside another request's callback");
    }
    {
      base::MutexLock hold(lock_);
      waiting_.push_back(&transfer);
    }
    wake();
    std::unique_lock hold(doneLock_);
    finished_.wait(hold, [&] { return transfer.done; });
  }

 private:
  void loop() {
    std::vector<Transfer*> active;
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        base::MutexLock hold(lock_);
        // With nothing to drive, sleep until a request or the end comes: an app keeps its session
        // for its whole life, and a timer here would wake it all along.
        while (active.empty() && waiting_.empty() && !stopping_) lock_.wait(arrived_);
        fresh.swap(waiting_);
        if (stopping_ && fresh.empty() && active.empty()) return;
      }
      for (Transfer* transfer : fresh) {
        transfer->hop->lastData = Clock::now();
        curl_easy_setopt(transfer->easy, CURLOPT_PRIVATE, transfer);
        CURLMcode added = curl_multi_add_handle(multi_.get(), transfer->easy);
        if (added != CURLM_OK) {
          transfer->failure = curl_multi_strerror(added);
          finish(*transfer);
        } else {
          active.push_back(transfer);
        }
      }

      int running = 0;
      CURLMcode code = curl_multi_perform(multi_.get(), &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        transfer->result = message->data.result;  // read before the removal frees the message
        end(active, *transfer);
      }
      // A request that waits for a connection (or for its answer's first byte) is not idle while
      // others of the session are moving: it may be queued behind them.
      Clock::time_point now = Clock::now();
      Clock::time_point lastHeard = Clock::time_point::min();
      for (Transfer* transfer : active) {
        if (transfer->hop->heard) lastHeard = std::max(lastHeard, transfer->hop->lastData);
      }
      for (size_t i = active.size(); i-- > 0;) {
        Transfer& transfer = *active[i];
        Hop& hop = *transfer.hop;
        if (code != CURLM_OK) {
          transfer.failure = curl_multi_strerror(code);
        } else if (hop.stopNow()) {
        } else if (now - (hop.heard ? hop.lastData : std::max(hop.lastData, lastHeard)) > hop.idle) {
          hop.idleExpired = true;
        } else if (transfer.lowSpeedRule && hop.heard) {
          if (!transfer.lowSpeed) {
            transfer.lowSpeed.emplace(transfer.lowSpeedRule->first, transfer.lowSpeedRule->second, hop.firstData);
          }
          curl_off_t received = 0;
          curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
          transfer.tooSlow = transfer.lowSpeed->tooSlow(now, received);
        }
        if (!transfer.failure.empty() || hop.cancelled || hop.idleExpired || transfer.tooSlow) end(active, transfer);
      }
      if (!active.empty()) curl_multi_poll(multi_.get(), nullptr, 0, pollMillis, nullptr);
    }
  }

  // Whether the thread sleeps on `arrived_` (nothing to drive) or in curl_multi_poll.
  void wake() {
    arrived_.notify_one();
    curl_multi_wakeup(multi_.get());
  }

  void end(std::vector<Transfer*>& active, Transfer& transfer) {
    curl_multi_remove_handle(multi_.get(), transfer.easy);
    active.erase(std::find(active.begin(), active.end(), &transfer));
    finish(transfer);
  }

  void finish(Transfer& transfer) {
    {
      std::lock_guard hold(doneLock_);
      transfer.done = true;
    }
    finished_.notify_all();
  }

  struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  // First of the members, so that it goes last, after the thread that drives it.
  const std::unique_ptr<CURLM, MultiCleanup> multi_;
  base::Mutex lock_;
  std::condition_variable arrived_;  // a request is waiting, or the end came
  std::vector<Transfer*> waiting_ QUORVELLE_GUARDED_BY(lock_);
  bool stopping_ QUORVELLE_GUARDED_BY(lock_) = false;
  std::mutex doneLock_;
  std::condition_variable finished_;
  std::thread thread_;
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
    HeaderList withCredentials;
    HeaderList withoutCredentials;
    for (const std::string& line : options.headers) {
      withCredentials.add(line);
      withoutCredentials.add(line);
    }
    for (const std::string& line : options.credentials) withCredentials.add(line);
    // Credentials belong to the origin they were given for: a redirect elsewhere (a CDN, or any
    // host behind an open redirect) must not get them, nor one that comes back through it.
    const std::optional<std::string> home = base::urlOrigin(url);
    bool atHome = home.has_value();

    Easy easy;
    Clock::time_point deadline =
        Clock::now() + (options.totalTimeout.count() > 0 ? options.totalTimeout : settings_.totalTimeout);
    std::string current = url;
    for (int hops = 0;; ++hops) {
      if (hops > maxRedirects) throw TransportError("too many redirects: " + base::redactedUrl(url));
      atHome = atHome && base::urlOrigin(current) == home;
      Hop hop;
      hop.easy = easy.get();
      hop.url = current;
      hop.onHead = &onHead;
      hop.onBody = &onBody;
      hop.cancel = cancel;
      hop.idle = settings_.idleTimeout;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (options.largeFile) {
        left = std::chrono::milliseconds(0);
      } else if (left.count() <= 0) {
        throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": " + base::redactedUrl(url));
      }
      perform(hop, options, (atHome ? withCredentials : withoutCredentials).list, left);
      if (!hop.redirecting) break;
      current = hop.next;
    }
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
    // HTTP/2 where TLS offers it, and there a request waits for the handshake of a connection that
    // may carry it rather than open its own. Over plain http HTTP/2 is never assumed, and a wait
    // would last until the first answer.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, startsWithNoCase(hop.url, "https:") ? 1L : 0L);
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

  void perform(Hop& hop, const HttpGetOptions& options, curl_slist* headers, std::chrono::milliseconds left) {
    char errors[CURL_ERROR_SIZE] = {};
    std::string range;
    configure(hop.easy, hop, options, headers, left, errors, range);
    Transfer transfer;
    transfer.hop = &hop;
    transfer.easy = hop.easy;
    if (options.largeFile) transfer.lowSpeedRule.emplace(settings_.lowSpeedLimit, settings_.lowSpeedTime);
    transfers().run(transfer);
    const CURLcode result = transfer.result;
    const bool tooSlow = transfer.tooSlow;

    if (!transfer.failure.empty()) throw TransportError(transfer.failure);
    if (hop.error) std::rethrow_exception(hop.error);
    if (hop.cancelled) throw TransportError("cancelled", true);
    if (hop.idleExpired) {
      throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": no data for " +
                           std::to_string(hop.idle.count()) + " ms from " + base::redactedUrl(hop.url));
    }
    if (tooSlow) {
      throw TransportError(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": under " +
                           std::to_string(settings_.lowSpeedLimit) + " bytes/s for " +
                           std::to_string(settings_.lowSpeedTime.count()) + " ms from " + base::redactedUrl(hop.url));
    }
    if (hop.redirectCut) return;
    if (result != CURLE_OK) {
      std::string description = curl_easy_strerror(result);
      if (errors[0]) description += std::string(": ") + errors;
      throw TransportError(description);
    }
    if (!hop.headDone) {
      long status = 0;
      curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
      hop.deliverHead(status);
    }
  }

  // Started with the first request: a session that never fetches holds no thread.
  TransferThread& transfers() {
    base::MutexLock hold(lock_);
    if (!transfers_) transfers_ = std::make_unique<TransferThread>(settings_.connectionsPerHost);
    return *transfers_;
  }

  const HttpSettings settings_;
  const std::string noProxy_;
  CurlShare share_;
  base::Mutex lock_;
  // Declared after the share, which its transfers use, so that it ends first.
  std::unique_ptr<TransferThread> transfers_ QUORVELLE_GUARDED_BY(lock_);
};

}  // namespace

std::shared_ptr<HttpSession> makeHttpSession(const HttpSettings& settings) {
  initCurlOnce();
  return std::make_shared<CurlSession>(settings);
}

}  // namespace quorvelle
