// Staging over links that are slow, compressed or cut off, and the run after one that ended early:
// it keeps what checks, goes on from where the last one stopped, and trusts nothing it cannot hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/release_site.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::randomBytes;
using testing::RangeAnswer;

// A release of one live executable and the files a test adds, on a loopback release directory.
class StagingResumeTest : public ::testing::Test, protected testing::ReleaseSite {
 protected:
  // The executable is live and identical, so it is reused. Files a test adds start at manifest
  // index 1.
  StagingResumeTest() { add("Contents/MacOS/Kivran", "binary", true, "binary"); }

  fs::path partialOf(size_t index) const { return paths().partialFolder("2.5.0") / std::to_string(index); }
  // Store files are named by their sha256 under the site folder, and replies serve their bytes
  // from there.
  fs::path storeFile(const UpdateFile& file) const { return dir_ / "site/kivran-mac/files" / file.sha256; }

  // Signed anew for each run; the last one is what pending.json must hold.
  UpdateOffer offer() {
    // A fresh envelope per run, kept so expectStaged can compare pending.json with the last run's.
    lastEnvelope_ = UpdateEnvelope::create(manifest_, *signer_);
    return UpdateOffer{manifest_, lastEnvelope_, false};
  }

  // Limits are loose by default, and a test shrinks only the one it exercises. The passing code
  // check keeps signing out of these tests.
  UpdateClient client(const std::function<void(HttpSettings&)>& adjust = {}) const {
    HttpSettings settings;
    settings.idleTimeout = 10s;
    settings.totalTimeout = 60s;
    settings.lowSpeedTime = 10s;
    if (adjust) adjust(settings);
    return UpdateClient(channel(), signer_->asKeys(),
                        makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
  }

  // Stages and returns every progress report.
  std::vector<std::pair<int64_t, int64_t>> stage(const UpdateClient& with, const Cancellation* cancel = nullptr,
                                                 const std::function<void(int64_t)>& onDone = {}) {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
    with.stage(
        offer(),
        [&](int64_t done, int64_t total) {
          std::lock_guard<std::mutex> hold(lock);
          reports.emplace_back(done, total);
          // Lets a test act on each done value, such as cancelling past a threshold or tracking
          // the largest.
          if (onDone) onDone(done);
        },
        cancel);
    return reports;
  }

  // Every entry hashes to its manifest sha256, pending.json holds the last envelope, and no
  // partial file is left.
  void expectStaged() const {
    for (const UpdateFile& file : manifest_.files) {
      EXPECT_EQ(base::sha256Hex(testing::readFile(paths().staged("2.5.0") / file.path)), file.sha256) << file.path;
    }
    EXPECT_EQ(testing::readFile(paths().pendingFile()), lastEnvelope_);
    EXPECT_FALSE(fs::exists(paths().partialFolder("2.5.0")));
  }

  // Answers `file` with `reply` only once `first` is staged, so a failure on `file` cannot
  // overtake it on a loaded machine.
  void replyAfterStaged(const UpdateFile& file, HttpReply reply, const UpdateFile& first) {
    // Polls every 5 ms for the first file to be staged and gives up waiting after 30 s, replying
    // either way.
    server_.on(filePath(file), [this, reply, staged = paths().staged("2.5.0") / first.path](const testing::HttpRequestRecord&) {
      for (auto deadline = std::chrono::steady_clock::now() + 30s;
           !fs::exists(staged) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
      }
      return reply;
    });
  }

  // Stages with the first `keep` bytes of `file` arriving before the connection drops; returns
  // how many of them the partial file kept.
  int64_t cutOff(const UpdateFile& file, size_t index, uint64_t keep, const UpdateFile* after = nullptr) {
    HttpReply cut;
    cut.file = storeFile(file);
    // The connection drops after keep bytes of the store file.
    cut.cutAfter = keep;
    if (after) {
      replyAfterStaged(file, cut, *after);
    } else {
      server_.reply(filePath(file), cut);
    }
    // The cut ends the run with a transport error and no pending.json.
    EXPECT_THROW(client().stage(offer()), TransportError);
    EXPECT_FALSE(fs::exists(paths().pendingFile()));
    return static_cast<int64_t>(fs::file_size(partialOf(index)));
  }

  std::string lastEnvelope_;
};

// --- slow links ---

TEST_F(StagingResumeTest, AFileThatKeepsMovingIsStagedPastTheTotalLimit) {
  // 64 KiB in 4 KiB pieces, 40 ms apart.
  const UpdateFile file = add("Contents/Resources/slow", randomBytes(64 * 1024, 1));
  HttpReply steady;  // 4 KiB every 40 ms: at least 600 ms, twice the total limit
  steady.file = storeFile(file);
  steady.piece = 4096;
  steady.pause = 40ms;
  server_.reply(filePath(file), steady);
  // The transfer outlasts the 300 ms total limit but never slows for 500 ms, and it still
  // succeeds.
  stage(client([](HttpSettings& s) {
    s.totalTimeout = 300ms;
    s.lowSpeedTime = 500ms;
  }));
  expectStaged();
}

TEST_F(StagingResumeTest, AFileThatStallsFailsAfterTheLowSpeedSpanNotTheIdleLimit) {
  const UpdateFile file = add("Contents/Resources/stalls", randomBytes(64 * 1024, 2));
  HttpReply stalled;
  stalled.file = storeFile(file);
  // The stall outlasts the 30 s idle limit, so only the 500 ms low-speed span can end the transfer
  // within the 20 s checked below.
  stalled.stall = 30s;
  server_.reply(filePath(file), stalled);
  const UpdateClient quick = client([](HttpSettings& s) {
    s.idleTimeout = 30s;
    s.lowSpeedTime = 500ms;
  });
  auto started = std::chrono::steady_clock::now();
  try {
    quick.stage(offer());
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    EXPECT_FALSE(error.cancelled());
    EXPECT_NE(std::string(error.what()).find("under 1024 bytes/s for 500 ms"), std::string::npos) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "it ended before the idle limit";
  EXPECT_FALSE(fs::exists(paths().pendingFile()));
}

// --- compression on the wire ---

TEST_F(StagingResumeTest, StoreFilesSentEncodedAreStagedAsTheirDecodedBytes) {
  std::string text;
  // Repetitive text, so both encodings shrink it well below a quarter of its size.
  for (int i = 0; i < 30000; ++i) text += "resource line " + std::to_string(i % 113) + "\n";
  struct Case {
    const char* encoding;
    std::function<std::string(const std::string&)> encode;
  };
  const Case cases[] = {{"gzip", testing::gzipEncoded}, {"br", testing::brotliEncoded}};
  std::vector<std::pair<UpdateFile, std::string>> sent;
  for (const Case& c : cases) {
    // Appending the encoding name gives each file different bytes and thus a different hash.
    const UpdateFile file = add(std::string("Contents/Resources/") + c.encoding + ".txt", text + c.encoding);
    HttpReply encoded = HttpReply::withStatus(200, c.encode(text + c.encoding));
    encoded.headers.emplace_back("Content-Encoding", c.encoding);
    server_.reply(filePath(file), encoded);
    sent.emplace_back(file, encoded.body);
  }
  auto reports = stage(client());
  expectStaged();
  for (const auto& [file, body] : sent) {
    // Exactly the encoded body crossed the wire, not the decoded bytes.
    EXPECT_EQ(server_.bytesSent(filePath(file)), body.size()) << file.path;
    EXPECT_LT(body.size(), static_cast<size_t>(file.size) / 4) << file.path;
  }
  // Progress counts decoded bytes, as sizes and hashes do.
  EXPECT_EQ(reports.back().first, 2 * static_cast<int64_t>(text.size()) + 6);
  EXPECT_EQ(reports.back().second, reports.back().first);
}

TEST_F(StagingResumeTest, ABodyThatDecodesToMoreThanItsEntryIsStoppedAtTheEntrysSize) {
  // The entry is 100 KiB at index 1; the body decodes to 16 MiB.
  const UpdateFile file = add("Contents/Resources/small", randomBytes(100 * 1024, 3));
  // A few KiB on the wire that decode to 16 MiB.
  HttpReply bomb = HttpReply::withStatus(200, testing::gzipEncoded(std::string(16 << 20, '\0')));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  ASSERT_LT(bomb.body.size(), 32u * 1024);
  server_.reply(filePath(file), bomb);
  int64_t most = 0;
  try {
    stage(client(), nullptr, [&](int64_t done) { most = std::max(most, done); });
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), "size_mismatch");
    EXPECT_EQ(error.detail(), file.path);
  }
  // Decoding stops at the entry's size, so progress never passes it.
  EXPECT_LE(most, file.size) << "nothing beyond the entry's size was written";
  EXPECT_FALSE(fs::exists(partialOf(1))) << "bytes that cannot be the file are not kept for a resume";
  EXPECT_FALSE(fs::exists(paths().pendingFile()));
}

// --- the run after one that ended early ---

TEST_F(StagingResumeTest, ARunCutOffMidFileIsContinuedWithOnlyTheRestOnTheWire) {
  struct Case {
    const char* name;
    bool cancel;  // the app cancels instead of the server dropping the connection
  };
  for (const Case& c : {Case{"connection dropped", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty work folder. The resize drops the last case's entries and
    // keeps only the binary.
    fs::remove_all(paths().workFolder());
    manifest_.files.resize(1);
    const UpdateFile done = add("Contents/Resources/done", randomBytes(70000, 4));
    // Different seeds give the two cases different contents.
    const UpdateFile large = add("Contents/Resources/large", randomBytes(6 << 20, c.cancel ? 5 : 6));
    server_.reply(filePath(done), HttpReply::withStatus(200, testing::readFile(storeFile(done))));
    int64_t kept = 0;
    if (c.cancel) {
      HttpReply drip;  // slow enough that the cancellation lands mid-file
      drip.file = storeFile(large);
      drip.pause = 5ms;
      // The large file is answered only after done is staged, so done is complete when the run
      // ends.
      replyAfterStaged(large, drip, done);
      Cancellation cancel;
      try {
        stage(client(), &cancel, [&](int64_t bytes) {
          // Cancels once more than 2 MiB of the run has been reported.
          if (bytes > (2 << 20)) cancel.cancel();
        });
        ADD_FAILURE() << "not cancelled";
      } catch (const TransportError& error) {
        EXPECT_TRUE(error.cancelled());
      }
      kept = static_cast<int64_t>(fs::file_size(partialOf(2)));
    } else {
      // Index 2: binary 0, done 1, large 2.
      kept = cutOff(large, 2, 2 << 20, &done);
    }
    ASSERT_GT(kept, 0);
    // Some of the file was kept, but not all of it, so the next run has something to go on from.
    ASSERT_LT(kept, large.size);
    EXPECT_TRUE(fs::exists(paths().staged("2.5.0") / done.path)) << "a completed file stays staged";

    HttpReply whole;
    whole.file = storeFile(large);
    // The second run is served the whole store file and must ask only for the rest.
    server_.reply(filePath(large), whole);
    const uint64_t before = server_.bytesSent(filePath(large));
    const int doneRequests = server_.requests(filePath(done));
    auto reports = stage(client());
    expectStaged();
    const uint64_t rest = static_cast<uint64_t>(large.size - kept);
    // No more than the rest, give or take one download buffer, is sent again.
    EXPECT_LE(server_.bytesSent(filePath(large)) - before, rest + UpdateClient::downloadBuffer);
    EXPECT_EQ(server_.requests(filePath(done)), doneRequests) << "the completed file was reused";
    const testing::HttpRequestRecord last = server_.records().back();
    // Asked from the kept length, with no encoding, so the offset counts the file's own bytes.
    EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(last.header("Accept-Encoding"), "identity");
    // The total is what is left, for example 6 MiB minus kept.
    EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, static_cast<int64_t>(rest))) << "progress counts what is left";
    EXPECT_EQ(reports.back(), std::make_pair(static_cast<int64_t>(rest), static_cast<int64_t>(rest)));
  }
}

TEST_F(StagingResumeTest, AServerThatCannotContinueWhereWeStoppedStartsTheFileOver) {
  struct Case {
    const char* name;
    RangeAnswer answer;
    int requests;  // for the file in the second run
  };
  // ignore answers the Range request with the whole file, so one request starts over. misplace
  // answers 206 from another offset, which is refused and asked again, so two requests.
  const Case cases[] = {
      {"answers 200 with the whole file", RangeAnswer::ignore, 1},
      {"answers 206 from another offset", RangeAnswer::misplace, 2},
  };
  const UpdateFile large = add("Contents/Resources/large", randomBytes(3 << 20, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().workFolder());
    // Index 1, since the binary is 0.
    const int64_t kept = cutOff(large, 1, 1 << 20);
    ASSERT_GT(kept, 0);
    HttpReply reply;
    reply.file = storeFile(large);
    reply.ranges = c.answer;
    server_.reply(filePath(large), reply);
    const int before = server_.requests(filePath(large));
    auto reports = stage(client());
    expectStaged();
    EXPECT_EQ(server_.requests(filePath(large)) - before, c.requests);
    // The bytes fetched again are added to the total, so that done never passes it.
    EXPECT_EQ(reports.front().second, large.size - kept);
    EXPECT_EQ(reports.back().first, reports.back().second);
    EXPECT_EQ(reports.back().second, large.size) << "nothing of an answer that cannot be placed was written";
    for (const auto& [done, total] : reports) EXPECT_LE(done, total);
  }
}

TEST_F(StagingResumeTest, SpoiledPartialBytesAreCaughtByTheHashAndFetchedOnceMoreFromTheStart) {
  const UpdateFile large = add("Contents/Resources/large", randomBytes(3 << 20, 8));
  struct Case {
    const char* name;
    bool storeSpoiledToo;  // the fresh copy does not check either
  };
  for (const Case& c : {Case{"the fresh copy checks", false}, Case{"the fresh copy is wrong too", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().workFolder());
    const int64_t kept = cutOff(large, 1, 1 << 20);
    // Byte 1000 must lie inside the kept bytes for flipping it to spoil them.
    ASSERT_GT(kept, 1000);
    std::string bytes = testing::readFile(partialOf(1));
    bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5a);
    testing::writeFile(partialOf(1), bytes);

    std::string served = testing::readFile(storeFile(large));
    // Spoils the served copy too, so the refetch from the start cannot check either.
    if (c.storeSpoiledToo) served[5] = static_cast<char>(served[5] ^ 0x01);
    server_.reply(filePath(large), HttpReply::withStatus(200, served));
    const size_t before = server_.records().size();
    if (c.storeSpoiledToo) {
      try {
        stage(client());
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), "hash_mismatch");
        EXPECT_EQ(error.detail(), large.path);
      }
      EXPECT_FALSE(fs::exists(paths().pendingFile()));
      // Bytes that failed the hash are deleted rather than kept for a later resume.
      EXPECT_FALSE(fs::exists(partialOf(1))) << "bytes that did not check are not kept";
    } else {
      stage(client());
      expectStaged();
    }
    // The rest, then the whole file once more: never a third time.
    const std::vector<testing::HttpRequestRecord> records = server_.records();
    // Exactly two requests: the first is a Range from kept, the second has no Range and fetches
    // the whole file.
    ASSERT_EQ(records.size() - before, 2u);
    EXPECT_EQ(records[before].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(records[before + 1].header("Range"));
  }
}

}  // namespace
}  // namespace quorvelle
