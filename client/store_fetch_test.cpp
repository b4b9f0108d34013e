/*
 * Drives staging runs against a loopback release site and checks how store files are fetched:
 * which answers are judged from their head alone, how many downloads run at once, that progress
 * never steps back, and how failures and cancellation end a run. StoreFetchTest joins the test
 * harness with testing::ReleaseSite, whose add, offer, client and server_ build the release and
 * serve it, and adds an endless reply whose `sent` counter tells how far a body was read. Each
 * staging test adds its files, sets the server's replies, stages, then checks the bundle, the
 * requests and what was left on disk.
 */
#include "client/store_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_error.h"
#include "release/store_names.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/release_site.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expectUpdateError;
using testing::HttpReply;

// Store files fetched by staging runs from a release site.
class StoreFetchTest : public ::testing::Test, protected testing::ReleaseSite {
 protected:
  // An answer of `status` with `headers` and a body that would go on for 256 MiB; `sent` follows
  // how far the server got with it.
  HttpReply endless(int status, std::vector<std::pair<std::string, std::string>> headers) {
    // The body is made piece by piece as the client reads, so a head that stops the request keeps
    // the server from producing the rest.
    HttpReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.chunked = true;
    // Each piece is 64 KiB of 'e' and ends at 256 MiB; `sent` keeps the largest offset asked for,
    // so it only grows even when a later call reports a smaller one.
    reply.generate = [this](uint64_t offset, std::string& piece) {
      sent = std::max<uint64_t>(sent, offset);
      if (offset >= (256u << 20)) return false;
      piece.assign(65536, 'e');
      return true;
    };
    return reply;
  }

  // Atomic because the server's generate callback writes it while the test body reads it.
  std::atomic<uint64_t> sent{0};
};

// Each head is judged twice, as the answer to a whole-file request from `from` and to a patch
// request after `from` kept bytes, so the two tables are compared row by row.
TEST(StoreAnswerTest, TheHeadAloneSaysWhatAnAnswerMeans) {
  struct Case {
    int64_t from;
    long status;
    std::optional<int64_t> offset;
    FileAnswer file;
    PatchAnswer patch;
  };
  // Worked rows: from 0 a 206 at offset 0 is the whole file, while at offset 5 it is unusable for
  // a file and no patch; from 7 a 206 at 7 appends, a 206 at 0 starts over, and a 416 starts over
  // only when bytes were kept.
  const Case cases[] = {
      {0, 200, 0, FileAnswer::whole, PatchAnswer::whole},
      {0, 204, 0, FileAnswer::whole, PatchAnswer::whole},
      {0, 206, 0, FileAnswer::whole, PatchAnswer::whole},
      {0, 206, 5, FileAnswer::unusableRange, PatchAnswer::noPatch},
      {0, 206, std::nullopt, FileAnswer::unusableRange, PatchAnswer::noPatch},
      {0, 404, 0, FileAnswer::failed, PatchAnswer::noPatch},
      {0, 416, 0, FileAnswer::failed, PatchAnswer::noPatch},
      {0, 0, 0, FileAnswer::failed, PatchAnswer::noPatch},
      {7, 206, 7, FileAnswer::append, PatchAnswer::append},
      {7, 206, 0, FileAnswer::startOver, PatchAnswer::startOver},
      {7, 206, std::nullopt, FileAnswer::startOver, PatchAnswer::startOver},
      {7, 416, 0, FileAnswer::startOver, PatchAnswer::startOver},
      {7, 200, 0, FileAnswer::whole, PatchAnswer::whole},
      {7, 500, 0, FileAnswer::failed, PatchAnswer::noPatch},
  };
  for (const Case& c : cases) {
    HttpHead head;
    head.status = c.status;
    head.offset = c.offset;
    // Names the failing row, since the loop shares one EXPECT for every case.
    SCOPED_TRACE("from " + std::to_string(c.from) + ", HTTP " + std::to_string(c.status));
    EXPECT_EQ(judgeFileAnswer(c.from, head), c.file);
    EXPECT_EQ(judgePatchAnswer(c.from, head), c.patch);
  }
}

// An answer whose head already decides the file's road is stopped there: its body is not read,
// however long it would be.
TEST_F(StoreFetchTest, AnAnswerWhoseBodyIsNotWantedIsNotRead) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  // The old content differs from the new in one byte, so the release offers a patch between them;
  // its path is named from both hashes, the same name patch() asks for.
  const std::string bytes(patchMinimumSize * 2, 'n');
  std::string old = bytes;
  old[3] = 'o';
  const UpdateFile& file = add("Contents/Resources/data", bytes, false, old);
  const std::string patchPath = "/updates/kivran-mac/files/" + patchName(file.sha256, base::sha256Hex(old));
  const UpdateOffer update = offer();
  // The temporary of manifest entry 1, the data file, since downloads are kept in the partial
  // folder under their entry's index.
  const fs::path partial = paths().partialFolder("2.5.0") / "1";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> error;  // the detail of "download_failed"
  };
  // A 404 patch leads to the whole file with no error; a 503 file is a failure with its status; a
  // 206 from offset 5 when 1000 bytes were kept starts the file over with a request without Range,
  // which gets the whole body.
  const std::vector<Case> cases = {
      {"a missing patch", [&] { server_.reply(patchPath, endless(404, {})); }, std::nullopt},
      {"a missing file",
       [&] {
         server_.reply(patchPath, HttpReply::withStatus(404));
         server_.reply(filePath(file), endless(503, {}));
       },
       "Contents/Resources/data: HTTP 503"},
      {"the rest from another offset",
       [&] {
         // With 1000 bytes already kept, the run continues the whole file instead of trying the
         // patch.
         testing::writeFile(partial, bytes.substr(0, 1000));
         server_.on(filePath(file), [&, whole = HttpReply::withStatus(200, bytes)](const testing::HttpRequestRecord& request) {
           return request.header("Range") ? endless(206, {{"Content-Range", "bytes 5-999999999/1000000000"}}) : whole;
         });
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty work folder, a good whole-file reply and a zero counter, so
    // nothing one case left feeds the next.
    fs::remove_all(paths().workFolder());
    server_.reply(filePath(file), HttpReply::withStatus(200, bytes));
    sent = 0;
    c.arrange();
    if (c.error) {
      expectUpdateError([&] { client().stage(update); }, "download_failed", *c.error);
    } else {
      expectStaged(client().stage(update));
    }
    // 64 MiB of the 256 MiB body is the most a stopped request may have pulled from the server.
    EXPECT_LT(sent.load(), 64u << 20) << "the body was read";
  }
}

// A body of at least UpdateClient::largeBody bytes, ending in `tag`.
std::string largeBytes(const std::string& tag) { return std::string(UpdateClient::largeBody, 'L') + tag; }

// The binary is not fetched, so the five large files are the only requests; held until three are
// in flight, the first three must be entries 1 to 3, the window taking large bodies in list order.
TEST_F(StoreFetchTest, NeverMoreThanThreeLargeDownloadsInFlightStartedInListOrder) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 5; ++i) add("Contents/Resources/f" + std::to_string(i), largeBytes(std::to_string(i)));
  server_.holdRepliesUntil(3);  // the first three are in flight together however slowly they start
  UpdateOffer update = offer();
  fs::path staged = client().stage(update);
  EXPECT_EQ(fileRequests(), 5);
  EXPECT_EQ(server_.maxInFlight(), 3);
  expectStaged(staged);

  std::vector<std::string> order;
  for (const auto& record : server_.records()) order.push_back(record.path);
  ASSERT_EQ(order.size(), 5u);
  std::set<std::string> firstThree(order.begin(), order.begin() + 3);
  EXPECT_EQ(firstThree, (std::set<std::string>{filePath(manifest_.files[1]), filePath(manifest_.files[2]),
                                               filePath(manifest_.files[3])}));
}

// Four large files and enough small ones to fill the window beside them.
TEST_F(StoreFetchTest, SmallFilesGoManyAtATimeBesideAtMostThreeLargeOnes) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 4; ++i) add("Contents/Resources/large" + std::to_string(i), largeBytes(std::to_string(i)));
  for (size_t i = 0; i + 2 < UpdateClient::smallFileWindow; ++i) {
    add("Contents/Resources/small" + std::to_string(i), "small " + std::to_string(i));
  }
  // Three large requests and the small ones of all workers but the one that waits for a fourth
  // large place are in flight together, however slowly they start, as far as this HTTP/1.1
  // server's connections allow.
  const int together = static_cast<int>(std::min<size_t>(UpdateClient::smallFileWindow - 1, HttpSettings{}.connectionsPerHost));
  server_.holdRepliesUntil(together);
  fs::path staged = client().stage(offer());
  expectStaged(staged);
  EXPECT_GE(server_.maxInFlight(), together);

  // The fourth large body was asked for only after one of the first three had ended.
  std::vector<std::string> order;
  for (const auto& record : server_.records()) order.push_back(record.path);
  auto at = [&](size_t file) { return std::find(order.begin(), order.end(), filePath(manifest_.files[file])) - order.begin(); };
  // Entry 4 is the fourth large file; its place in the request order shows it waited until the
  // held replies let one large body end.
  EXPECT_GE(at(4), together);
}

// Forty-eight small files, each reported once as it is flushed at its end, from several worker
// threads.
TEST_F(StoreFetchTest, ProgressFromManyDownloadsAtOnceNeverStepsBack) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  int64_t all = 0;
  // Small files, each under one write buffer: each reports its bytes as it ends, on its own thread.
  for (int i = 0; i < 48; ++i) all += add("Contents/Resources/part" + std::to_string(i), std::string(1000 + 37 * i, 'p')).size;
  std::mutex lock;
  std::vector<int64_t> reported;
  // The sleep, from 0 to 800 microseconds by the reported value, shuffles the timing of reports so
  // that an unordered counter would show a step back.
  auto progress = [&](int64_t done, int64_t) {
    // Some reports take longer than others, as any may when its thread is held up.
    std::this_thread::sleep_for(std::chrono::microseconds(done % 5 * 200));
    std::lock_guard hold(lock);
    reported.push_back(done);
  };
  expectStaged(client().stage(offer(), progress));
  ASSERT_FALSE(reported.empty());
  for (size_t i = 1; i < reported.size(); ++i) {
    ASSERT_GE(reported[i], reported[i - 1]) << "report " << i << " stepped back";
  }
  EXPECT_EQ(reported.back(), all) << "the binary is the live one, and is not fetched";
}

// The missing file fails at once while the stalled ones would hold their requests for two minutes.
TEST_F(StoreFetchTest, FirstFailureCancelsTheOthersAndLeavesNoPendingFile) {
  // Large bodies, three at a time, so that the last two are not asked for before the failure.
  add("Contents/MacOS/Kivran", largeBytes("binary"), true);
  const UpdateFile missing = add("Contents/Resources/missing", largeBytes("gone"));
  add("Contents/Resources/slow1", largeBytes("slow one"));
  add("Contents/Resources/slow2", largeBytes("slow two"));
  add("Contents/Resources/never", largeBytes("never asked"));
  for (size_t i : {0u, 2u, 3u}) {
    HttpReply stalled;
    stalled.file = dir_ / "site/kivran-mac/files" / manifest_.files[i].sha256;
    stalled.stall = 120s;
    server_.reply(filePath(manifest_.files[i]), stalled);
  }
  server_.reply(filePath(missing), HttpReply::withStatus(404, "no"));
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());

  auto started = std::chrono::steady_clock::now();
  // The 404 ends the whole run with that file's error.
  expectUpdateError([&] { client().stage(update); }, "download_failed", "Contents/Resources/missing: HTTP 404");
  // Well under the stall: the failure cancelled the stalled downloads instead of waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "it did not wait for the stalled downloads";
  EXPECT_EQ(server_.requests(filePath(manifest_.files[3])), 0);
  EXPECT_EQ(server_.requests(filePath(manifest_.files[4])), 0);
  EXPECT_FALSE(fs::exists(pendingFile()));
  EXPECT_EQ(testing::treeSnapshot(app()), live);
  EXPECT_FALSE(fs::exists(UpdatePaths(app()).staged("2.5.0") / "Contents/Resources/missing"));
  // What the stalled downloads got is kept for the next run; none holds more than its entry.
  for (const auto& entry : fs::directory_iterator(UpdatePaths(app()).partialFolder("2.5.0"))) {
    EXPECT_LE(static_cast<int64_t>(fs::file_size(entry.path())), manifest_.files.at(std::stoul(entry.path().filename().string())).size);
  }
}

// Each spoiled body is the only attempt, since the download started from its first byte, so its
// error is thrown rather than retried.
TEST_F(StoreFetchTest, BadBodiesFailWithTheirOwnError) {
  const std::string bytes(200000, 'z');
  struct Case {
    const char* name;
    std::function<void(HttpReply&)> spoil;
    const char* code;  // nullptr: a transport error
  };
  // One byte long is refused before it is written, as size_mismatch; short, wrong or cut by a
  // smaller Content-Length, the body is complete but its size or hash differs, as hash_mismatch; a
  // connection dropped before the announced length is a TransportError.
  const std::vector<Case> cases = {
      {"one byte long", [&](HttpReply& r) { r.body = bytes + "z"; }, "size_mismatch"},
      {"one byte short", [&](HttpReply& r) { r.body = bytes.substr(1); }, "hash_mismatch"},
      {"wrong bytes", [&](HttpReply& r) { r.body = std::string(bytes.size(), 'y'); }, "hash_mismatch"},
      {"far too long", [&](HttpReply& r) { r.body = bytes + bytes; }, "size_mismatch"},
      {"announces less", [&](HttpReply& r) { r.body = bytes; r.contentLength = bytes.size() - 10; }, "hash_mismatch"},
      {"dropped mid-body", [&](HttpReply& r) { r.body = bytes.substr(0, 100000); r.contentLength = bytes.size(); }, nullptr},
  };
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  const UpdateFile file = add("Contents/Resources/data", bytes);
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    c.spoil(reply);
    server_.reply(filePath(file), reply);
    if (c.code) {
      expectUpdateError([&] { client().stage(update); }, c.code, file.path);
    } else {
      EXPECT_THROW(client().stage(update), TransportError);
    }
    // No failure leaves a pending update or touches the live app.
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_EQ(testing::treeSnapshot(app()), live);
  }

  // The next run starts from scratch and succeeds.
  server_.reply(filePath(file), HttpReply::withStatus(200, bytes));
  expectStaged(client().stage(update));
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
}

// The cancellation arrives while the only download is stalled, once the server has seen its
// request.
TEST_F(StoreFetchTest, CancellingTheRunEndsItsDownloads) {
  add("Contents/MacOS/Kivran", "binary", true);
  HttpReply stalled;
  stalled.file = dir_ / "site/kivran-mac/files" / manifest_.files[0].sha256;
  stalled.stall = 30s;
  server_.reply(filePath(manifest_.files[0]), stalled);
  UpdateOffer update = offer();
  Cancellation cancel;
  std::jthread canceller([&] {
    server_.waitForRequests(1, 5s);
    cancel.cancel();
  });
  try {
    client().stage(update, {}, &cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const TransportError& error) {
    // The run ends with the caller's cancellation, which is thrown as it is rather than passed to
    // another source.
    EXPECT_TRUE(error.cancelled());
  }
  EXPECT_FALSE(fs::exists(pendingFile()));
}

}  // namespace
}  // namespace quorvelle
