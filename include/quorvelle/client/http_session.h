// The client's HTTP transport seam: one session per update client, settings fixed at creation.
// Thread-safe: requests may run on several threads at once, and those to one origin share its
// connection where the server speaks HTTP/2 over TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle {

// A transport failure (no connection, time-out, TLS, refused redirect, cancellation), carrying
// libcurl's own description. Not an UpdateError: the system passes it on unchanged.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& description, bool cancelled = false)
      : std::runtime_error(description), cancelled_(cancelled) {}
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_;
};

// Set from any thread; a request that watches it ends soon after with a cancelled TransportError.
// A child also counts as cancelled once its parent is, so one group can be stopped on its own
// while its caller's cancellation still reaches it. The parent must outlive the child.
class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(const Cancellation* parent) : parent_(parent) {}
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load() || (parent_ && parent_->cancelled()); }

 private:
  std::atomic<bool> cancelled_{false};
  const Cancellation* parent_ = nullptr;
};

// Request headers of a private feed ("Authorization: Bearer ..."), one list for latest.json and
// one for store files: a signed object-store URL for the files breaks when an authorisation
// header is added. They never appear in a log or in an error's text.
struct UpdateFeedHeaders {
  std::vector<std::string> latest;
  std::vector<std::string> files;
};

struct HttpSettings {
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};    // no data for this long fails
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(600)};  // whole transfer, except large files
  // The whole of latest.json, for the update client to ask for (UpdateClient::setLatestTimeout):
  // a check that trickles should end long before totalTimeout, and let the next source try.
  std::chrono::milliseconds latestTimeout{std::chrono::seconds(60)};
  // A large file may take as long as it needs while it moves: it fails once fewer than
  // lowSpeedLimit bytes a second arrived over the last lowSpeedTime. A slow link is no fault,
  // and no total limit fits every link and every file size.
  int64_t lowSpeedLimit = 1024;
  std::chrono::milliseconds lowSpeedTime{std::chrono::seconds(60)};
  std::string userAgent;
  // Connections to one host at most. Binds only where the server cannot carry several requests
  // on one connection (HTTP/1.1): further requests wait for a free one, and until their first
  // byte they count as idle only while the whole session is.
  long connectionsPerHost = 32;
  // A CA certificate file (PEM) to trust INSTEAD of the system's CA bundle, for tests against a
  // private CA. Production apps leave it unset; it is deliberately not read from the environment.
  std::optional<std::filesystem::path> extraCAFile;
  // A private feed's request headers ("Authorization: Bearer ..."), for the update client to send
  // with latest.json and with store files respectively, to the channel's source only; the session
  // itself never adds them. Never logged, never put into an error's text.
  std::vector<std::string> latestHeaders;
  std::vector<std::string> fileHeaders;
  // A mirror's own headers, by its address exactly as the channel file names it. A mirror is not
  // trusted with the source's: one named here gets these, any other none.
  std::map<std::string, UpdateFeedHeaders> mirrorHeaders;
};

struct HttpGetOptions {
  std::vector<std::string> headers;  // extra request header lines
  // A release file: no total limit, the low-speed check of the settings instead.
  bool largeFile = false;
  // Above 0, and not a large file: the total limit of this request instead of the settings'.
  std::chrono::milliseconds totalTimeout{0};
  // When above 0, asks for the stored bytes from this offset on, unencoded: a range of a
  // compressed body is no range of the file.
  int64_t from = 0;
  // Header lines that carry a secret of the URL's origin (scheme, host and port), such as a
  // private feed's: sent with each hop while the request stays at that origin, and with none
  // after a redirect leaves it, even one that comes back.
  std::vector<std::string> credentials = {};
};

// What the final response says before its body.
struct HttpHead {
  long status = 0;  // 0 when not HTTP
  // Where the body starts in the whole file: 0 for any answer but 206; for a 206, the first byte
  // its Content-Range names, or nothing when it names none or is a range of an encoded body.
  std::optional<int64_t> offset = 0;
  // The final response's header fields, names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field `name` (lower case), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
      if (field == name) return value;
    }
    return std::nullopt;
  }
};

class HttpSession {
 public:
  virtual ~HttpSession() = default;

  // GET `url`. `onHead` gets the final response's head before any body byte; `onBody` gets the
  // body in pieces, decoded from the brotli, zstd or gzip content encoding the server chose. An
  // exception thrown by either stops the transfer and is rethrown here. Redirects are followed,
  // but never from https to http, and over http only to a loopback host. A URL in an error's
  // text shows no user-info, query or fragment. Nothing is cached or stored. Blocks the calling
  // thread. The callbacks may run on a thread of the session's that
  // serves all its requests: they must not wait long, nor make a request of their own.
  virtual void get(const std::string& url, const HttpGetOptions& options,
                   const std::function<void(const HttpHead& head)>& onHead,
                   const std::function<void(const char* data, size_t size)>& onBody,
                   const Cancellation* cancel = nullptr) = 0;

  // The same for a small document under the idle and total limits; `onHead` gets the status.
  void get(const std::string& url, const std::vector<std::string>& headers,
           const std::function<void(long status)>& onHead,
           const std::function<void(const char* data, size_t size)>& onBody,
           const Cancellation* cancel = nullptr) {
    get(url, HttpGetOptions{headers}, [&](const HttpHead& head) { onHead(head.status); }, onBody, cancel);
  }
};

std::shared_ptr<HttpSession> makeHttpSession(const HttpSettings& settings);

}  // namespace quorvelle
