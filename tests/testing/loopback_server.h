// A real HTTP server on 127.0.0.1 and an ephemeral port, for tests that need a release directory
// that behaves, or misbehaves on purpose. It serves folders from disk and answers chosen paths with
// chosen replies: any status, a body that is exact, oversized, short, endless, slow, stalled or cut
// off mid-transfer, and redirects. It answers "Range: bytes=N-" as told (honoured, ignored or
// misplaced), and serves bodies encoded by the test with the Content-Encoding it names. It counts
// requests in flight so tests can check concurrency, and body bytes sent so they can check resumes.
//
// Runs on threads of its own from construction until destruction; every member may be called from
// any thread. Never listens beyond the loopback interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle::testing {

struct HttpRequestRecord {
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  int remotePort = 0;                               // tells connections apart

  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// How a reply of status 200 answers a request for "bytes=N-".
enum class RangeAnswer {
  honour,    // 206 with the bytes from N on, or 416 beyond the end
  ignore,    // 200 with the whole body
  misplace,  // 206 with the whole body, its Content-Range starting at 0
};

// One answer. The defaults give 200 with `body`, its real length announced.
struct HttpReply {
  int status = 200;
  std::string body;
  // When set, the body is streamed from this file instead of `body` (never held in memory).
  std::filesystem::path file;
  // When set, the body is produced by this function: it fills `piece` with the bytes that follow
  // `offset` and returns false at the end. With `chunked` it can go on for ever.
  std::function<bool(uint64_t offset, std::string& piece)> generate;
  // The Content-Length to announce; nothing announces the real length. Announcing more than is
  // sent drops the connection after the last byte; announcing less sends the excess all the same.
  std::optional<uint64_t> contentLength;
  bool chunked = false;  // no Content-Length at all
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the head
  std::chrono::milliseconds stall{0};  // after the head, before the first body byte
  size_t piece = 65536;                // bytes per write
  std::chrono::milliseconds pause{0};  // between pieces: a slow drip
  std::optional<uint64_t> cutAfter;    // drop the connection after this many body bytes
  RangeAnswer ranges = RangeAnswer::honour;

  static HttpReply withStatus(int code, std::string body = {});
  static HttpReply redirect(std::string location, int code = 302);
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord& request)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

  // Answers GET `path` (exact match) with what `handler` returns; replaces an earlier handler.
  void on(const std::string& path, Handler handler);
  void reply(const std::string& path, HttpReply reply);
  // Serves the files below `folder` at `prefix` + their relative path (prefix starts and ends
  // with "/"). Paths with handlers of their own take precedence; anything else is 404.
  void serveFolder(const std::string& prefix, const std::filesystem::path& folder);
  // A pause before every head, so that concurrent requests overlap measurably.
  void setDelay(std::chrono::milliseconds delay);
  // Holds every reply back until `count` requests have come in all (or a minute has passed), so
  // that a test sees that many requests in flight together however slowly a loaded machine
  // starts them.
  void holdRepliesUntil(int count);

  int requests() const;
  int requests(const std::string& path) const;
  // Body bytes written to clients for requests of `path`, all requests together.
  uint64_t bytesSent(const std::string& path) const;
  int inFlight() const;
  int maxInFlight() const;
  // The number of distinct client connections seen so far.
  int connections() const;
  std::vector<HttpRequestRecord> records() const;
  // Blocks until `count` requests have arrived or `timeout` (times timeScale()) passes; true when
  // they have.
  bool waitForRequests(int count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// `bytes` encoded as a server would send them with "Content-Encoding: gzip" or "br".
std::string gzipEncoded(const std::string& bytes);
std::string brotliEncoded(const std::string& bytes);

}  // namespace quorvelle::testing
