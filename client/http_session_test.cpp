#include "quorvelle/client/http_session.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/http_redirect.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::LoopbackServer;

struct Events {
  std::vector<long> heads;
  std::string body;
  bool bodyBeforeHead = false;
};

// GETs `url` and records what the callbacks saw; throws what the session throws.
Events fetch(HttpSession& session, const std::string& url, const Cancellation* cancel = nullptr,
             const std::vector<std::string>& headers = {}) {
  Events events;
  session.get(
      url, headers, [&](long status) { events.heads.push_back(status); },
      [&](const char* data, size_t size) {
        if (events.heads.empty()) events.bodyBeforeHead = true;
        events.body.append(data, size);
      },
      cancel);
  return events;
}

std::shared_ptr<HttpSession> quickSession(std::chrono::milliseconds idle = 5s, std::chrono::milliseconds total = 30s) {
  HttpSettings settings;
  settings.idleTimeout = idle;
  settings.totalTimeout = total;
  settings.userAgent = "Quorvelle-kivran-mac/2.4.1";
  return makeHttpSession(settings);
}

TEST(HttpSessionTest, StatusArrivesOnceBeforeAnyBodyByte) {
  LoopbackServer server;
  const std::string big(300000, 'x');
  for (int status : {200, 203, 404, 500, 302}) {
    std::string path = "/status/" + std::to_string(status);
    server.reply(path, HttpReply::withStatus(status, big));
    Events events = fetch(*quickSession(), server.url(path));
    EXPECT_EQ(events.heads, std::vector<long>{status}) << path;
    EXPECT_FALSE(events.bodyBeforeHead) << path;
    EXPECT_EQ(events.body, big) << path;
  }
}

TEST(HttpSessionTest, ThrowingOnHeadStopsBeforeTheBodyAndIsRethrownUnchanged) {
  LoopbackServer server;
  server.reply("/big", HttpReply::withStatus(500, std::string(8 << 20, 'e')));
  size_t bodyBytes = 0;
  EXPECT_THROW(quickSession()->get(
                   server.url("/big"), {}, [](long status) { throw std::invalid_argument(std::to_string(status)); },
                   [&](const char*, size_t size) { bodyBytes += size; }),
               std::invalid_argument);
  EXPECT_EQ(bodyBytes, 0u);
}

TEST(HttpSessionTest, ThrowingOnBodyIsRethrownUnchanged) {
  LoopbackServer server;
  server.reply("/file", HttpReply::withStatus(200, std::string(1 << 20, 'b')));
  EXPECT_THROW(quickSession()->get(
                   server.url("/file"), {}, [](long) {}, [](const char*, size_t) { throw std::logic_error("enough"); }),
               std::logic_error);
}

TEST(HttpSessionTest, SendsUserAgentAndExtraHeaders) {
  LoopbackServer server;
  server.reply("/h", HttpReply::withStatus(200, "ok"));
  fetch(*quickSession(), server.url("/h"), nullptr, {"Cache-Control: no-cache"});
  auto records = server.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header("User-Agent"), "Quorvelle-kivran-mac/2.4.1");
  EXPECT_EQ(records[0].header("Cache-Control"), "no-cache");
  EXPECT_FALSE(records[0].header("Cookie"));
}

TEST(HttpSessionTest, ReusesConnectionsAcrossRequests) {
  LoopbackServer server;
  server.reply("/a", HttpReply::withStatus(200, std::string(100000, 'a')));
  auto session = quickSession();
  for (int i = 0; i < 5; ++i) fetch(*session, server.url("/a"));
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpSessionTest, FollowsRedirectsThatKeepToTheSourceRules) {
  LoopbackServer server;
  server.reply("/final", HttpReply::withStatus(200, "landed"));
  for (int status : {301, 302, 303, 307, 308}) {
    server.reply("/abs" + std::to_string(status), HttpReply::redirect(server.url("/final"), status));
  }
  server.reply("/relative", HttpReply::redirect("final"));
  server.reply("/chain", HttpReply::redirect("/abs302"));
  for (std::string path : {"/abs301", "/abs302", "/abs303", "/abs307", "/abs308", "/relative", "/chain"}) {
    Events events = fetch(*quickSession(), server.url(path));
    EXPECT_EQ(events.heads, std::vector<long>{200}) << path;
    EXPECT_EQ(events.body, "landed") << path;
  }
}

TEST(HttpSessionTest, RefusesRedirectsThatBreakTheSourceRules) {
  LoopbackServer server;
  server.reply("/final", HttpReply::withStatus(200, "landed"));
  const std::string port = std::to_string(server.port());
  // Every target points at this machine: refused by rule, never because nothing answers there.
  const std::vector<std::string> targets = {
      "http://[::ffff:127.0.0.1]:" + port + "/final",  // connects here, but not loopback by the rule
      "ftp://127.0.0.1:" + port + "/final",
      "http://127.1:" + port + "/final",  // libcurl would read it as 127.0.0.1
      "file:///etc/hostname",
  };
  for (const std::string& target : targets) {
    server.reply("/go", HttpReply::redirect(target));
    try {
      fetch(*quickSession(), server.url("/go"));
      ADD_FAILURE() << target << " was followed";
    } catch (const TransportError& error) {
      EXPECT_EQ(std::string(error.what()), "redirect refused: " + target);
      EXPECT_FALSE(error.cancelled());
    }
  }
  EXPECT_EQ(server.requests("/final"), 0);
}

TEST(HttpSessionTest, CredentialsGoOnlyToTheOriginTheyWereGivenFor) {
  struct Hop {
    bool home;  // which server: the one first asked, or another origin (another port)
    std::string path;
    bool credentialed;
  };
  struct Case {
    const char* name;
    std::vector<Hop> hops;  // each redirects to the next; the last answers
  };
  const std::vector<Case> cases = {
      {"one origin", {{true, "/go", true}, {true, "/final", true}}},
      {"to another port", {{true, "/go", true}, {false, "/final", false}}},
      {"away and back", {{true, "/go", true}, {false, "/back", false}, {true, "/final", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer home;
    LoopbackServer other;
    auto serverOf = [&](const Hop& hop) -> LoopbackServer& { return hop.home ? home : other; };
    for (size_t i = 0; i < c.hops.size(); ++i) {
      const Hop& hop = c.hops[i];
      serverOf(hop).reply(hop.path, i + 1 < c.hops.size() ? HttpReply::redirect(serverOf(c.hops[i + 1]).url(c.hops[i + 1].path))
                                                           : HttpReply::withStatus(200, "landed"));
    }
    HttpGetOptions options;
    options.headers = {"Cache-Control: no-cache"};
    options.credentials = {"Authorization: Bearer feed-secret", "X-Feed-Token: file-secret"};
    std::string body;
    quickSession()->get(
        home.url(c.hops[0].path), options, [](const HttpHead&) {}, [&](const char* data, size_t size) { body.append(data, size); });
    EXPECT_EQ(body, "landed");

    for (const Hop& hop : c.hops) {
      std::vector<HttpRequestRecord> seen;
      for (const HttpRequestRecord& record : serverOf(hop).records()) {
        if (record.path == hop.path) seen.push_back(record);
      }
      ASSERT_EQ(seen.size(), 1u) << hop.path;
      EXPECT_EQ(seen[0].header("authorization").has_value(), hop.credentialed) << hop.path;
      EXPECT_EQ(seen[0].header("x-feed-token").has_value(), hop.credentialed) << hop.path;
      EXPECT_EQ(seen[0].header("cache-control"), "no-cache") << hop.path;  // plain headers follow every hop
    }
  }
}

TEST(HttpSessionTest, ErrorTextsShowNoUserInfoNorQuery) {
  LoopbackServer server;
  HttpReply stalled = HttpReply::withStatus(200, "late");
  stalled.stall = 120s;
  server.reply("/signed", stalled);
  // A pre-signed address this session follows and then waits on, and one it refuses.
  server.reply("/presigned", HttpReply::redirect(server.url("/signed?X-Amz-Signature=sig-secret")));
  server.reply("/refused", HttpReply::redirect("http://user:pass-secret@example.com/f?X-Amz-Signature=sig-secret"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/presigned", "ms from " + server.url("/signed")},
      {"/refused", "redirect refused: http://example.com/f"},
  };
  for (const auto& [path, shown] : cases) {
    try {
      fetch(*quickSession(400ms), server.url(path));
      ADD_FAILURE() << path << " did not fail";
    } catch (const TransportError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(shown), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find('?'), std::string::npos) << text;
    }
  }
}

TEST(HttpSessionTest, StopsAfterTenRedirects) {
  LoopbackServer server;
  server.reply("/loop", HttpReply::redirect("/loop"));
  EXPECT_THROW(fetch(*quickSession(), server.url("/loop")), TransportError);
  EXPECT_EQ(server.requests("/loop"), 11);
}

TEST(HttpSessionTest, RedirectWithoutLocationIsTheFinalResponse) {
  LoopbackServer server;
  server.reply("/nowhere", HttpReply::withStatus(302, "moved?"));
  EXPECT_EQ(fetch(*quickSession(), server.url("/nowhere")).heads, std::vector<long>{302});
}

TEST(RedirectRuleTest, JudgesEveryHop) {
  struct Case {
    const char* from;
    const char* location;
    const char* followed;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://updates.example/a/latest.json", "http://127.0.0.1/b", nullptr},  // downgrade, even to loopback
      {"https://updates.example/a/latest.json", "http://updates.example/b", nullptr},
      {"https://updates.example/a/latest.json", "https://mirror.example/b", "https://mirror.example/b"},
      {"https://updates.example/a/latest.json", "//mirror.example/b", "https://mirror.example/b"},
      {"https://updates.example/a/latest.json", "b.json", "https://updates.example/a/b.json"},
      {"http://127.0.0.1:8080/a/x", "https://updates.example/b", "https://updates.example/b"},
      {"http://127.0.0.1:8080/a/x", "/b", "http://127.0.0.1:8080/b"},
      {"http://127.0.0.1:8080/a/x", "HTTP://LOCALHOST:9/b", "http://LOCALHOST:9/b"},
      {"http://127.0.0.1:8080/a/x", "//updates.example/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "http://10.0.0.1/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "http://127.0.0.1.example/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "http://[::ffff:127.0.0.1]/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "http:/127.0.0.1/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "ftp://127.0.0.1/b", nullptr},
      {"http://127.0.0.1:8080/a/x", "file:///etc/passwd", nullptr},
      {"http://127.0.0.1:8080/a/x", "", nullptr},
  };
  for (const Case& c : cases) {
    if (c.followed) {
      EXPECT_EQ(followRedirect(c.from, c.location), c.followed) << c.from << " -> " << c.location;
    } else {
      EXPECT_THROW(followRedirect(c.from, c.location), TransportError) << c.from << " -> " << c.location;
    }
  }
}

TEST(HttpSessionTest, CancellationFromAnotherThreadEndsAStalledTransfer) {
  LoopbackServer server;
  HttpReply stalled = HttpReply::withStatus(200, "late");
  stalled.stall = 120s;
  server.reply("/stall", stalled);
  Cancellation cancel;
  std::jthread canceller([&] {
    server.waitForRequests(1, 5s);
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  try {
    fetch(*quickSession(60s, 300s), server.url("/stall"), &cancel);  // only the cancellation can end it soon
    ADD_FAILURE() << "not cancelled";
  } catch (const TransportError& error) {
    EXPECT_TRUE(error.cancelled());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "it did not wait for the stall to end";
}

TEST(HttpSessionTest, ChildCancellationFollowsItsParent) {
  Cancellation parent;
  Cancellation child(&parent);
  EXPECT_FALSE(child.cancelled());
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
}

TEST(HttpSessionTest, IdleTimeoutEndsAStallButNotASteadyDrip) {
  LoopbackServer server;
  HttpReply stalled = HttpReply::withStatus(200, "late");
  stalled.stall = 120s;
  server.reply("/stall", stalled);
  HttpReply headStall = HttpReply::withStatus(200, "late");
  headStall.delay = 120s;
  server.reply("/nohead", headStall);
  HttpReply drip = HttpReply::withStatus(200, std::string(12, 'd'));
  drip.piece = 1;
  drip.pause = 50ms;
  server.reply("/drip", drip);

  auto session = quickSession(400ms);
  for (std::string path : {"/stall", "/nohead"}) {
    auto started = std::chrono::steady_clock::now();
    try {
      fetch(*session, server.url(path));
      ADD_FAILURE() << path << " did not time out";
    } catch (const TransportError& error) {
      EXPECT_FALSE(error.cancelled());
      EXPECT_NE(std::string(error.what()).find("no data for 400 ms"), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << path << ": it did not wait for the stall to end";
  }
  EXPECT_EQ(fetch(*session, server.url("/drip")).body, std::string(12, 'd'));
}

TEST(HttpSessionTest, TotalTimeoutEndsASlowTransfer) {
  LoopbackServer server;
  HttpReply drip = HttpReply::withStatus(200, std::string(1000, 'd'));  // 120 s in all
  drip.piece = 1;
  drip.pause = 120ms;
  server.reply("/drip", drip);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch(*quickSession(5s, 500ms), server.url("/drip")), TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "it did not wait for the drip to end";
}

// --- large files, encodings and ranges ---

std::shared_ptr<HttpSession> largeFileSession(std::chrono::milliseconds lowSpeedTime,
                                              std::chrono::milliseconds idle = 120s, long connectionsPerHost = 32) {
  HttpSettings settings;
  settings.idleTimeout = idle;  // by default far beyond every span below: only the low-speed check can end them
  settings.totalTimeout = 300ms;
  settings.lowSpeedLimit = 1024;
  settings.lowSpeedTime = lowSpeedTime;
  settings.connectionsPerHost = connectionsPerHost;
  return makeHttpSession(settings);
}

Events fetchWith(HttpSession& session, const std::string& url, const HttpGetOptions& options,
                 std::vector<HttpHead>* heads = nullptr) {
  Events events;
  session.get(
      url, options,
      [&](const HttpHead& head) {
        events.heads.push_back(head.status);
        if (heads) heads->push_back(head);
      },
      [&](const char* data, size_t size) { events.body.append(data, size); });
  return events;
}

TEST(HttpSessionTest, ALargeFileMayOutlastTheTotalLimitWhileItMovesButNotWhileItCrawls) {
  LoopbackServer server;
  const std::string bytes(48 * 1024, 'd');
  HttpReply steady = HttpReply::withStatus(200, bytes);  // 4 KiB every 50 ms: at least 550 ms in all
  steady.piece = 4096;
  steady.pause = 50ms;
  server.reply("/steady", steady);
  HttpReply stalled = HttpReply::withStatus(200, bytes);
  stalled.stall = 240s;
  server.reply("/stalled", stalled);
  HttpReply crawl = HttpReply::withStatus(200, bytes);  // 100 bytes/s: moving, but under the limit
  crawl.piece = 10;
  crawl.pause = 100ms;
  server.reply("/crawl", crawl);
  HttpReply late = HttpReply::withStatus(200, bytes);
  late.delay = 240s;
  server.reply("/nohead", late);

  auto session = largeFileSession(600ms);
  HttpGetOptions largeFile;
  largeFile.largeFile = true;
  EXPECT_EQ(fetchWith(*session, server.url("/steady"), largeFile).body, bytes);
  EXPECT_THROW(fetchWith(*session, server.url("/steady"), HttpGetOptions{}), TransportError)
      << "an ordinary request keeps the total limit";
  for (std::string path : {"/stalled", "/crawl"}) {
    auto started = std::chrono::steady_clock::now();
    try {
      fetchWith(*session, server.url(path), largeFile);
      ADD_FAILURE() << path << " did not fail";
    } catch (const TransportError& error) {
      EXPECT_FALSE(error.cancelled());
      EXPECT_NE(std::string(error.what()).find("under 1024 bytes/s for 600 ms"), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << path << ": ended before the idle limit";
  }
  // No answer at all is the idle limit's to end: before its first byte a request may be waiting
  // for a connection, which is no slow transfer.
  try {
    fetchWith(*largeFileSession(120s, 600ms), server.url("/nohead"), largeFile);
    ADD_FAILURE() << "/nohead did not fail";
  } catch (const TransportError& error) {
    EXPECT_NE(std::string(error.what()).find("no data for 600 ms"), std::string::npos) << error.what();
  }
}

TEST(HttpSessionTest, LargeFilesWaitingForAConnectionAreNotTooSlow) {
  LoopbackServer server;  // HTTP/1.1: one request at a time on each connection
  const std::chrono::milliseconds span = testing::scaled(400ms);
  // Four pieces a sixth of the span apart: far above the limit while it moves, and done in under
  // a span; each request queued behind it waits that long.
  const std::string bytes(16 * 1024, 'q');
  HttpReply steady = HttpReply::withStatus(200, bytes);
  steady.piece = 4096;
  steady.pause = span / 6;
  server.reply("/steady", steady);
  auto session = largeFileSession(span, 120s, /*connectionsPerHost=*/1);
  HttpGetOptions largeFile;
  largeFile.largeFile = true;

  constexpr int files = 5;  // the last waits for the four before it: about three spans
  std::vector<std::string> outcomes(files);
  {
    std::vector<std::jthread> fetches;
    for (int i = 0; i < files; ++i) {
      fetches.emplace_back([&, i] {
        try {
          outcomes[i] = fetchWith(*session, server.url("/steady"), largeFile).body == bytes ? "ok" : "wrong bytes";
        } catch (const TransportError& error) {
          outcomes[i] = error.what();
        }
      });
    }
  }
  EXPECT_EQ(outcomes, std::vector<std::string>(files, "ok"));
  EXPECT_EQ(server.maxInFlight(), 1) << "the requests did not wait for the one connection";
}

TEST(HttpSessionTest, AcceptsBrotliZstdAndGzipAndDeliversTheDecodedBytes) {
  LoopbackServer server;
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "line " + std::to_string(i % 97) + "\n";
  struct Case {
    const char* encoding;
    std::string body;
  };
  const Case cases[] = {{"gzip", testing::gzipEncoded(bytes)}, {"br", testing::brotliEncoded(bytes)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    HttpReply reply = HttpReply::withStatus(200, c.body);
    reply.headers.emplace_back("Content-Encoding", c.encoding);
    server.reply("/encoded", reply);
    ASSERT_LT(c.body.size(), bytes.size() / 4);
    EXPECT_EQ(fetch(*quickSession(), server.url("/encoded")).body, bytes);
  }
  for (const auto& record : server.records()) EXPECT_EQ(record.header("Accept-Encoding"), "br, zstd, gzip");
}

TEST(HttpSessionTest, ARangeIsAskedUnencodedAndItsHeadSaysWhereTheBodyStarts) {
  LoopbackServer server;
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> shape;
    long status;
    std::optional<int64_t> offset;
    std::optional<std::string> body;  // nothing: the body cannot be decoded, and its head is all that counts
  };
  const std::vector<Case> cases = {
      {"honoured", [](HttpReply&) {}, 206, 1000, bytes.substr(1000)},
      {"ignored", [](HttpReply& r) { r.ranges = testing::RangeAnswer::ignore; }, 200, 0, bytes},
      {"misplaced", [](HttpReply& r) { r.ranges = testing::RangeAnswer::misplace; }, 206, 0, bytes},
      {"an encoded range",
       [](HttpReply& r) { r.headers.emplace_back("Content-Encoding", "gzip"); },
       206, std::nullopt, std::nullopt},
  };
  HttpGetOptions ranged;
  ranged.largeFile = true;
  ranged.from = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = HttpReply::withStatus(200, bytes);
    c.shape(reply);
    server.reply("/file", reply);
    std::vector<HttpHead> heads;
    if (c.body) {
      EXPECT_EQ(fetchWith(*quickSession(), server.url("/file"), ranged, &heads).body, *c.body);
    } else {
      EXPECT_THROW(fetchWith(*quickSession(), server.url("/file"), ranged, &heads), TransportError);
    }
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].status, c.status);
    EXPECT_EQ(heads[0].offset, c.offset);
    HttpRequestRecord last = server.records().back();
    EXPECT_EQ(last.header("Range"), "bytes=1000-");
    EXPECT_EQ(last.header("Accept-Encoding"), "identity");
  }
  // Not asked for a range, the whole body starts at 0 and may be encoded.
  std::vector<HttpHead> heads;
  server.reply("/file", HttpReply::withStatus(200, bytes));
  fetchWith(*quickSession(), server.url("/file"), HttpGetOptions{}, &heads);
  EXPECT_EQ(heads.at(0).offset, 0);
  EXPECT_FALSE(server.records().back().header("Range"));
}

TEST(HttpSessionTest, ConnectionDroppedMidBodyIsATransportError) {
  LoopbackServer server;
  HttpReply cut = HttpReply::withStatus(200, std::string(5000, 'c'));
  cut.contentLength = 10000;
  server.reply("/cut", cut);
  std::string seen;
  EXPECT_THROW(quickSession()->get(server.url("/cut"), {}, [](long) {}, [&](const char* d, size_t n) { seen.append(d, n); }),
               TransportError);
  EXPECT_LE(seen.size(), 5000u);
}

// The threads of this process, by id.
std::set<std::string> processThreads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// How often thread `id` of this process went to sleep on its own; -1 when it is gone.
long sleepsOf(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST(HttpSessionTest, AnIdleSessionsThreadSleepsUntilTheNextRequest) {
  int port;
  {
    LoopbackServer gone;  // refused at once: the session is idle right after, and no server thread runs
    port = gone.port();
  }
  auto session = quickSession();
  const std::set<std::string> before = processThreads();
  EXPECT_THROW(fetch(*session, "http://127.0.0.1:" + std::to_string(port) + "/x"), TransportError);
  std::map<std::string, long> started;
  for (const std::string& id : processThreads()) {
    if (!before.count(id)) started[id] = sleepsOf(id);
  }
  ASSERT_FALSE(started.empty()) << "the session started no thread";

  // A thread that wakes on a timer goes to sleep again many times in a second; a loaded machine
  // only makes that fewer, never none.
  std::this_thread::sleep_for(1s);
  for (const auto& [id, sleeps] : started) {
    const long now = sleepsOf(id);
    if (now >= 0) {
      EXPECT_LT(now - sleeps, 5) << "thread " << id << " woke while nothing was asked of it";
    }
  }

  LoopbackServer server;
  server.reply("/a", HttpReply::withStatus(200, "awake"));
  EXPECT_EQ(fetch(*session, server.url("/a")).body, "awake");
}

// The file descriptors this process holds open.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(HttpSessionTest, ASessionWhoseThreadCannotStartLeavesNothingOpen) {
  // A process of its own: one that never started a thread has no stack cached for the next, and
  // the address-space limit below stays there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        makeHttpSession({});  // the transport's one-time set-up, before the limit
        pthread_attr_t defaults;
        size_t stack = 0;
        pthread_getattr_default_np(&defaults);
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
        size_t used = 0;  // bytes of address space in use
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("VmSize:")) used = std::stoul(line.substr(7)) * 1024;
        }
        // Room for the session's handles, not for a thread's stack.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = used + stack / 2;
        setrlimit(RLIMIT_AS, &limit);
        const size_t open = openDescriptors();
        constexpr int tries = 8;
        int refused = 0;
        for (int i = 0; i < tries; ++i) {
          try {
            fetch(*quickSession(), "http://127.0.0.1:1/x");
          } catch (const std::system_error&) {
            ++refused;
          } catch (const std::exception&) {
          }
        }
        const long left = static_cast<long>(openDescriptors()) - static_cast<long>(open);
        std::fprintf(stderr, "%d of %d refused, %ld left open\n", refused, tries, left);
        std::exit(refused == tries && left == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "8 of 8 refused, 0 left open");
}

TEST(HttpSessionTest, NothingListeningIsATransportError) {
  int port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  EXPECT_THROW(fetch(*quickSession(), "http://127.0.0.1:" + std::to_string(port) + "/x"), TransportError);
}

}  // namespace
}  // namespace quorvelle
