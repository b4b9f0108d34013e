#include "tests/testing/loopback_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/testing/time_scale.h"

namespace quorvelle::testing {

namespace fs = std::filesystem;

namespace {

// Header names are stored lower-cased, so lookups ignore case.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// N of "bytes=N-" or "bytes=N-M"; nothing for any other Range.
std::optional<uint64_t> rangeFrom(const std::optional<std::string>& header) {
  // For example, "bytes=100-" and "bytes=100-200" give 100. A suffix range such as "bytes=-500", a
  // list with a comma, or a start with a non-digit gives nothing.
  if (!header || !header->starts_with("bytes=")) return std::nullopt;
  const std::string bounds = header->substr(6);
  size_t dash = bounds.find('-');
  if (dash == 0 || dash == std::string::npos || bounds.find(',') != std::string::npos) return std::nullopt;
  uint64_t from = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (bounds[i] < '0' || bounds[i] > '9') return std::nullopt;
    from = from * 10 + static_cast<uint64_t>(bounds[i] - '0');
  }
  return from;
}

// Compresses the whole input in one call marked as the last. Throws when the compressor reports a
// failure.
std::string encoded(httplib::detail::compressor& compressor, const std::string& bytes) {
  std::string out;
  bool done = compressor.compress(bytes.data(), bytes.size(), true, [&](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
  if (!done) throw std::runtime_error("cannot compress");
  return out;
}

// The bytes of one reply's body, read piece by piece.
class BodySource {
 public:
  // The file is opened once per reply and closed by the destructor. Copying is deleted so the
  // descriptor is closed only once.
  explicit BodySource(const HttpReply& reply) : reply_(reply) {
    if (!reply.file.empty()) {
      fd_ = ::open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw std::runtime_error("cannot open " + reply.file.string());
    }
  }
  ~BodySource() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  // A generator with no announced length is endless, and such a reply is always sent chunked.
  bool endless() const { return reply_.generate && !reply_.contentLength; }

  // Used as the Content-Length when none is announced, and as the total in Content-Range.
  uint64_t realLength() const {
    if (!reply_.file.empty()) return fs::file_size(reply_.file);
    return reply_.body.size();
  }

  // Up to `max` bytes at `offset`; empty at the end.
  void read(uint64_t offset, size_t max, std::string& piece) {
    // A generator that returns false ends the body, and its pieces are cut to max. A file is read
    // with pread at the offset, and a read error or end of file gives an empty piece. A literal
    // body is sliced with substr.
    piece.clear();
    if (reply_.generate) {
      if (!reply_.generate(offset, piece)) piece.clear();
      if (piece.size() > max) piece.resize(max);
    } else if (fd_ >= 0) {
      piece.resize(max);
      ssize_t got = ::pread(fd_, piece.data(), max, static_cast<off_t>(offset));
      piece.resize(got > 0 ? static_cast<size_t>(got) : 0);
    } else if (offset < reply_.body.size()) {
      piece = reply_.body.substr(offset, max);
    }
  }

 private:
  // Only a reference is kept, so the reply must outlive this source. In the server, both are held
  // by shared pointers captured together in the providers.
  const HttpReply& reply_;
  int fd_ = -1;
};

}  // namespace

// Keys were lower-cased when recorded, so the name is lower-cased too.
std::optional<std::string> HttpRequestRecord::header(const std::string& name) const {
  auto found = headers.find(lowered(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

HttpReply HttpReply::withStatus(int code, std::string body) {
  HttpReply reply;
  reply.status = code;
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::redirect(std::string location, int code) {
  HttpReply reply;
  reply.status = code;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The request handler keeps only a weak pointer to the state, so a request that arrives while the
// server is being destroyed returns without an answer. The body providers hold strong pointers
// until they finish.
struct LoopbackServer::State {
  httplib::Server server;
  std::thread thread;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool stopping = false;                  // guarded by lock
  std::map<std::string, Handler> handlers;  // guarded by lock
  std::vector<std::pair<std::string, fs::path>> folders;  // guarded by lock
  std::chrono::milliseconds delay{0};     // guarded by lock
  int holdUntil = 0;                      // requests to wait for before any head; guarded by lock
  std::vector<HttpRequestRecord> records;  // guarded by lock
  // Each (address, port) pair is one client connection, so the size of this set is the number of
  // connections seen.
  std::set<std::pair<std::string, int>> peers;  // guarded by lock
  std::map<std::string, uint64_t> sent;   // body bytes by path, guarded by lock
  int inFlight = 0;                       // guarded by lock
  int maxInFlight = 0;                    // guarded by lock

  // Counts one request as in flight until the response object that holds it is gone.
  struct InFlight {
    std::shared_ptr<State> state;
    explicit InFlight(std::shared_ptr<State> s) : state(std::move(s)) {
      std::lock_guard<std::mutex> hold(state->lock);
      // Updated under the same lock as the count, so the peak never misses an increment.
      state->maxInFlight = std::max(state->maxInFlight, ++state->inFlight);
    }
    ~InFlight() {
      std::lock_guard<std::mutex> hold(state->lock);
      --state->inFlight;
      state->changed.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  // Waits until `holdUntil` requests have come (at most 60 s times the scale), unless the server
  // stops first.
  void holdBack() {
    // With holdUntil at 0 the condition already holds and the call returns at once. The request
    // being answered is recorded before this wait, so it counts toward the total.
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, scaled(std::chrono::seconds(60)),
                     [&] { return stopping || static_cast<int>(records.size()) >= holdUntil; });
  }

  // Sleeps unless the server stops first; false when it does.
  bool pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return true;
    std::unique_lock<std::mutex> hold(lock);
    // wait_for returns true only when stopping became true, so the result is false exactly when
    // the server is stopping.
    return !changed.wait_for(hold, duration, [&] { return stopping; });
  }

  HttpReply answer(const HttpRequestRecord& request) {
    Handler handler;
    fs::path file;
    {
      std::lock_guard<std::mutex> hold(lock);
      // An exact handler wins over folders. Otherwise the first folder whose prefix matches
      // decides alone, even when it has no such file.
      if (auto found = handlers.find(request.path); found != handlers.end()) {
        handler = found->second;
      } else {
        for (const auto& [prefix, folder] : folders) {
          if (!request.path.starts_with(prefix)) continue;
          std::string relative = request.path.substr(prefix.size());
          fs::path parts(relative);
          fs::path candidate = folder / parts;
          // Paths that climb with "..", and an empty rest of the path, are answered 404.
          bool climbs = std::any_of(parts.begin(), parts.end(), [](const fs::path& part) { return part == ".."; });
          std::error_code ec;
          if (!relative.empty() && !climbs && fs::is_regular_file(candidate, ec)) file = candidate;
          break;
        }
      }
    }
    // The handler is called outside the lock, so it may call on() or any counter without
    // deadlocking.
    if (handler) return handler(request);
    if (file.empty()) return HttpReply::withStatus(404, "not found\n");
    HttpReply reply;
    reply.file = file;
    return reply;
  }

  // Writes `piece` and counts it for `path`.
  bool write(const std::string& path, httplib::DataSink& sink, const std::string& piece) {
    // Bytes are counted only after the sink accepts them, so bytesSent leaves out a piece the
    // client never took.
    if (!sink.write(piece.data(), piece.size())) return false;
    std::lock_guard<std::mutex> hold(lock);
    sent[path] += piece.size();
    return true;
  }
};

LoopbackServer::LoopbackServer() : state_(std::make_shared<State>()) {
  State& state = *state_;
  // Thirty-two worker threads let many requests be held or paused at once.
  state.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  state.server.set_keep_alive_max_count(100000);
  state.server.set_keep_alive_timeout(5);

  std::weak_ptr<State> weak = state_;
  state.server.Get(".*", [weak](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    // The providers capture this, so a request counts as in flight until httplib releases the
    // provider, not just until this function returns.
    auto counted = std::make_shared<State::InFlight>(self);

    HttpRequestRecord record;
    record.path = req.path;
    record.remotePort = req.remote_port;
    for (const auto& [name, value] : req.headers) record.headers.emplace(lowered(name), value);
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      // Recorded and announced before the hold, so waitForRequests and holdBack see this request
      // at once.
      self->records.push_back(record);
      self->peers.emplace(req.remote_addr, req.remote_port);
      delay = self->delay;
      self->changed.notify_all();
    }

    self->holdBack();
    auto reply = std::make_shared<HttpReply>(self->answer(record));
    // The server-wide delay plus the reply's own delay. If the server stops during it, no response
    // is set.
    if (!self->pause(delay + reply->delay)) return;
    // httplib would cut a provider's body to the request's Range on its own, under any status;
    // this server answers ranges as the reply says instead.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name.c_str(), value);

    // The body source refers to *reply, which stays alive because the provider lambda below
    // captures the reply pointer.
    auto source = std::make_shared<BodySource>(*reply);
    const char* type = "application/octet-stream";
    const std::string path = record.path;
    // Stops at the end of the piece that reaches cutAfter, so a cut-off reply sends exactly that.
    auto next = [self, reply, source, path](uint64_t start, size_t offset, std::string& piece) {
      piece.clear();
      // stall waits before the first piece and pause before each later one.
      if (!self->pause(offset == 0 ? reply->stall : reply->pause)) return false;
      size_t most = reply->piece;
      if (reply->cutAfter) {
        if (offset >= *reply->cutAfter) return false;
        // For example, with 16384-byte pieces and cutAfter 1000, the first piece is limited to
        // 1000 bytes. At offset 1000 the provider returns false and the response ends.
        most = std::min<uint64_t>(most, *reply->cutAfter - offset);
      }
      source->read(start + offset, most, piece);
      return true;
    };
    // Chunked replies ignore both Range and any announced length.
    if (reply->chunked || source->endless()) {
      res.set_chunked_content_provider(type, [self, next, path, counted](size_t offset, httplib::DataSink& sink) {
        std::string piece;
        if (!next(0, offset, piece)) return false;
        // An empty piece means the body is complete, so the chunked stream is finished cleanly.
        if (piece.empty()) {
          sink.done();
          return true;
        }
        return self->write(path, sink, piece);
      });
      return;
    }
    uint64_t start = 0;
    // An announced length overrides the real one, so a reply can promise more bytes than its
    // source holds.
    uint64_t length = reply->contentLength.value_or(source->realLength());
    std::optional<uint64_t> from = rangeFrom(record.header("Range"));
    // Ranges are answered only on status 200 and on bodies that are not generated, and never when
    // the reply says to ignore them.
    if (from && reply->status == 200 && !reply->generate && reply->ranges != RangeAnswer::ignore) {
      const uint64_t whole = source->realLength();
      const std::string total = "/" + std::to_string(whole);
      res.status = 206;
      // misplace answers 206 with a range covering the whole file, whatever start was asked for,
      // and sends the body from 0.
      if (reply->ranges == RangeAnswer::misplace && whole > 0) {
        res.set_header("Content-Range", "bytes 0-" + std::to_string(whole - 1) + total);
      } else if (*from >= whole) {
        res.status = 416;
        res.set_header("Content-Range", "bytes *" + total);
        return;
      } else {
        // For example, "bytes=1000-" of a 3000-byte file sends 2000 bytes with "bytes
        // 1000-2999/3000".
        start = *from;
        length = whole - start;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(whole - 1) + total);
      }
    }
    res.set_content_provider(length, type, [self, next, start, path, counted](size_t offset, size_t, httplib::DataSink& sink) {
      std::string piece;
      if (!next(start, offset, piece)) return false;
      if (piece.empty()) return false;  // less than announced: drop the connection
      return self->write(path, sink, piece);
    });
  });

  // The port is chosen by the system. Only the loopback address is bound.
  port_ = state.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  state.thread = std::thread([this] { state_->server.listen_after_bind(); });
  // stop() is a no-op before the accept loop runs, so a server stopped too early would never end.
  // httplib offers no notification for this, hence the short poll.
  const auto giveUp = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
  while (!state.server.is_running() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stopping is set and announced before server.stop(), so handler threads blocked in holdBack or
// pause return and the worker pool can be joined.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string LoopbackServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void LoopbackServer::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // A later call for the same path replaces the earlier handler, including for requests that
  // arrive after this returns.
  state_->handlers[path] = std::move(handler);
}

void LoopbackServer::reply(const std::string& path, HttpReply reply) {
  // Every request for the path gets a copy of the same reply.
  on(path, [reply = std::move(reply)](const HttpRequestRecord&) { return reply; });
}

void LoopbackServer::serveFolder(const std::string& prefix, const fs::path& folder) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Folders are tried in the order they were added.
  state_->folders.emplace_back(prefix, folder);
}

void LoopbackServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->delay = delay;
}

void LoopbackServer::holdRepliesUntil(int count) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Applies to requests that have not yet reached holdBack.
  state_->holdUntil = count;
}

int LoopbackServer::requests() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return static_cast<int>(state_->records.size());
}

int LoopbackServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return static_cast<int>(std::count_if(state_->records.begin(), state_->records.end(),
                                        [&](const HttpRequestRecord& r) { return r.path == path; }));
}

uint64_t LoopbackServer::bytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  auto found = state_->sent.find(path);
  // Paths never served give 0.
  return found == state_->sent.end() ? 0 : found->second;
}

int LoopbackServer::inFlight() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->inFlight;
}

int LoopbackServer::maxInFlight() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->maxInFlight;
}

int LoopbackServer::connections() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return static_cast<int>(state_->peers.size());
}

std::vector<HttpRequestRecord> LoopbackServer::records() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->records;
}

bool LoopbackServer::waitForRequests(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  // The timeout is scaled. Returns false if fewer than count requests arrived in time.
  return state_->changed.wait_for(hold, scaled(timeout), [&] { return static_cast<int>(state_->records.size()) >= count; });
}

std::string gzipEncoded(const std::string& bytes) {
  httplib::detail::gzip_compressor compressor;
  return encoded(compressor, bytes);
}

std::string brotliEncoded(const std::string& bytes) {
  httplib::detail::brotli_compressor compressor;
  return encoded(compressor, bytes);
}

}  // namespace quorvelle::testing
