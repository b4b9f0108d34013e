// Staging from patches: a changed file is rebuilt from its live copy with the release's patch
// where there is one, and a patch that is missing, wrong or hostile costs one whole download and
// never more memory, disk or requests than that.
#include "client/update_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers, to write hostile ones
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quorvelle/client/update_client.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/zstd_patch.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LoopbackServer;
using testing::randomBytes;
using testing::RangeAnswer;
using testing::TempDir;

// `old` with 256 bytes changed every 64 KiB and, when `grow`, that many bytes inserted in the middle.
std::string changed(const std::string& old, size_t grow = 0) {
  // Works on a copy. At 1000, 66536, 132072 and so on, 256 bytes are flipped with XOR 0xa5 for as
  // long as a whole run still fits. A 1 MiB file gets 16 runs, the last at 984040, and keeps its
  // size.
  std::string bytes = old;
  for (size_t at = 1000; at + 256 <= bytes.size(); at += 65536) {
    for (size_t i = at; i < at + 256; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xa5);
  }
  // The insert comes after the flips, so every byte past the middle shifts by `grow`. With grow 0
  // an empty string goes in and nothing moves. Seed 99 gives the same inserted bytes on every
  // call.
  bytes.insert(bytes.size() / 2, randomBytes(grow, 99));
  return bytes;
}

using testing::zstdPatch;

// Frames written by hand: a header with any window and declared size, then blocks as given.
std::string handFrame(int windowLog, uint64_t declared, const std::string& blocks, bool checksum = false) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += static_cast<char>(0xc0 | (checksum ? 0x04 : 0));  // an 8-byte content size, no dictionary
  // Window descriptor in the zstd format: the exponent sits in the high five bits and the mantissa
  // is zero, so the window is 2^(10 + exponent). A windowLog of 21 gives 11 << 3 = 88, a 2 MiB
  // window.
  frame += static_cast<char>((windowLog - 10) << 3);
  // The content size, 8 bytes, low byte first, as the 0xc0 flag announced. Any value may be
  // written, which lets cases declare a size their blocks do not match.
  for (int i = 0; i < 8; ++i) frame += static_cast<char>(declared >> (8 * i));
  return frame + blocks;
}

std::string blockHead(size_t size, int type, bool last) {
  // Block header: bit 0 marks the last block, bits 1-2 hold the type (0 raw, 1 one byte repeated),
  // and the rest holds the size. A last raw block of 1000 bytes is 1 | 0 | 8000 = 8001.
  const uint32_t head = (last ? 1u : 0u) | static_cast<uint32_t>(type << 1) | static_cast<uint32_t>(size << 3);
  // Three bytes, lowest first; bits above the 24th are dropped.
  return {static_cast<char>(head), static_cast<char>(head >> 8), static_cast<char>(head >> 16)};
}

// `content` stored as it is: a frame as large as the file.
std::string rawBlocks(const std::string& content) {
  std::string blocks;
  // Blocks of at most 64 KiB. The one that reaches the end of the content is flagged as last,
  // whatever its size.
  for (size_t at = 0; at < content.size(); at += 65536) {
    const size_t size = std::min<size_t>(65536, content.size() - at);
    // Raw blocks carry the content unchanged, so the frame is the content plus 3 bytes per block
    // plus the header, never smaller than the file.
    blocks += blockHead(size, 0, at + size == content.size()) + content.substr(at, size);
  }
  return blocks;
}

// `total` bytes of `byte`, four bytes on the wire per 64 KiB.
std::string runBlocks(char byte, size_t total) {
  std::string blocks;
  for (size_t at = 0; at < total; at += 65536) {
    const size_t size = std::min<size_t>(65536, total - at);
    // A type 1 block repeats its single byte `size` times: 65536 output bytes for 4 input bytes. A
    // tiny frame can so decode to far more than it declares.
    blocks += blockHead(size, 1, at + size == total) + byte;
  }
  return blocks;
}

// `frame` with its header written anew to ask for a window of 2^`windowLog` bytes.
std::string withWindow(const std::string& frame, int windowLog) {
  ZSTD_frameHeader header{};
  // ZSTD_getFrameHeader returns 0 only once it has parsed a whole header. A request for more bytes
  // and an error both come out non-zero here, and both throw.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) throw std::runtime_error("no frame header");
  const size_t headerSize = ZSTD_frameHeaderSize(frame.data(), frame.size());
  // Keeps the declared size, the checksum flag and every byte after the old header, so the window
  // is what changes.
  return handFrame(windowLog, header.frameContentSize, frame.substr(headerSize), header.checksumFlag != 0);
}

// Patches of the approximate form written by hand: the header, then pieces of three frames.
std::string little(uint64_t value, size_t bytes) {
  std::string out;
  // Keeps only the low `bytes` bytes, lowest first: little(0x0102, 2) is the byte 0x02 then 0x01.
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// Mirrors ApproximateStep as a plain aggregate, so cases can write steps as brace lists, moves
// such as -1 or INT64_MAX included.
struct HandStep {
  int64_t move;
  uint32_t add;
  uint32_t copy;
};

std::string stepBytes(const std::vector<HandStep>& steps, ApproximateForm form = ApproximateForm::second) {
  std::string bytes;
  // The second form goes through the same packSteps the writer uses, so hand-made steps are coded
  // exactly as readers expect them.
  if (form == ApproximateForm::second) {
    std::vector<ApproximateStep> packed;
    for (const HandStep& step : steps) packed.push_back(ApproximateStep{step.move, step.add, step.copy});
    return packSteps(packed);
  }
  // First form: 16 bytes per step. The move comes first as its 64-bit two's complement, so -1 is
  // eight 0xff bytes, then add and copy at 4 bytes each.
  for (const HandStep& step : steps) bytes += little(static_cast<uint64_t>(step.move), 8) + little(step.add, 4) + little(step.copy, 4);
  return bytes;
}

// What `fresh` differs from `old` in, as the form adds it.
std::string differencesOf(const std::string& old, const std::string& fresh, ApproximateForm form = ApproximateForm::second) {
  std::string differences;
  // Uses the same carried differences the writer makes, so a hand-made patch decodes to `fresh`
  // only if the reader carries the same way.
  if (form == ApproximateForm::second) {
    carriedDifferences(reinterpret_cast<const unsigned char*>(old.data()), reinterpret_cast<const unsigned char*>(fresh.data()),
                       std::min(old.size(), fresh.size()), differences);
  } else {
    // First form: the byte-wise difference modulo 256, with no carry. Only the shorter length is
    // covered; every caller passes equal lengths.
    for (size_t i = 0; i < std::min(old.size(), fresh.size()); ++i) differences += static_cast<char>(fresh[i] - old[i]);
  }
  return differences;
}

// One zstd frame declaring its size; no bytes for nothing.
std::string frameOf(const std::string& bytes) {
  // An empty result stands for no bytes, matching the layout's rule that a frame of size 0 carries
  // nothing.
  if (bytes.empty()) return {};
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  // Level 3. The resize keeps only the bytes ZSTD_compress reported writing.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  return frame;
}

std::string approximateHeader(uint64_t size, uint32_t pieceSize, ApproximateForm form = ApproximateForm::second) {
  // Magic 4 + new size 8 + piece size 4 = approximatePatchHeaderSize, 16 bytes.
  return std::string(form == ApproximateForm::second ? approximatePatchMagic : firstApproximatePatchMagic) + little(size, 8) +
         little(pieceSize, 4);
}

std::string approximatePiece(const std::string& steps, const std::string& differences, const std::string& extra) {
  // Three 4-byte compressed sizes (approximatePieceHeaderSize, 12 bytes), then the frames in the
  // order steps, differences, new bytes.
  return little(steps.size(), 4) + little(differences.size(), 4) + little(extra.size(), 4) + steps + differences + extra;
}

// `fresh` as differences from `old` at the same places, piece by piece, and what `old` lacks as new
// bytes: every piece begins at the start of the old content and moves to its own place.
std::string approximatePatch(const std::string& old, const std::string& fresh, uint32_t pieceSize,
                             ApproximateForm form = ApproximateForm::second) {
  std::string patch = approximateHeader(fresh.size(), pieceSize, form);
  // One piece per pieceSize new bytes. Old 1 MiB, fresh 1 MiB + 5000 and 256 KiB pieces give four
  // full pieces and a fifth of 5000 bytes.
  for (size_t start = 0; start < fresh.size(); start += pieceSize) {
    const size_t bytes = std::min<size_t>(pieceSize, fresh.size() - start);
    // How many of this piece's bytes have old bytes at the same offset. That is 262144 for each
    // full piece above and 0 for the fifth, whose start equals the old size.
    const size_t add = start < old.size() ? std::min(bytes, old.size() - start) : 0;
    // The min on `start` keeps substr's position inside `old` when the piece lies wholly past it.
    // `add` is then 0 and both substrings are empty.
    const std::string differences = differencesOf(old.substr(std::min(start, old.size()), add), fresh.substr(start, add), form);
    // Every piece is decoded from old position 0, so reaching its own offset takes a move of
    // `start`. A piece with nothing to add needs no move.
    const int64_t move = add > 0 ? static_cast<int64_t>(start) : 0;
    // One step per piece: add the overlapping bytes, then copy the rest as new bytes. The fifth
    // piece above is {0, 0, 5000}.
    const auto steps = stepBytes({{move, static_cast<uint32_t>(add), static_cast<uint32_t>(bytes - add)}}, form);
    // The differences are made sparse before they are compressed, as the form stores them.
    patch += approximatePiece(frameOf(steps), frameOf(sparseDifferences(differences)),
                              frameOf(fresh.substr(start + add, bytes - add)));
  }
  return patch;
}

// A release whose changed files have live copies in the running bundle, on a loopback directory.
class PatchTest : public ::testing::Test {
 protected:
  // Every release carries the main executable with identical store and live bytes. Tests that
  // rebuild the manifest shrink it back to this first entry.
  PatchTest()
      : signer_(testing::testSigner()) {
    // The store folder under the temp dir is served over loopback, so publishing a file is just
    // writing it there.
    server_.serveFolder("/updates/", dir_ / "site");
    add("Contents/MacOS/Kivran", "binary", "binary");
  }

  fs::path app() const { return dir_ / "Kivran.app"; }
  UpdatePaths paths() const { return UpdatePaths(app()); }
  // URL paths mirror storeFile: the same folder under the served prefix.
  std::string urlPath(const std::string& name) const { return "/updates/kivran-mac/files/" + name; }
  std::string urlPath(const UpdateFile& file) const { return urlPath(file.sha256); }
  fs::path storeFile(const std::string& name) const { return dir_ / "site/kivran-mac/files" / name; }

  // Adds a file to the manifest and the store, and `live` to the running bundle when given.
  UpdateFile add(const std::string& path, const std::string& bytes, std::optional<std::string> live = std::nullopt) {
    // Size and hash are computed from the bytes, so an entry matches its store copy unless a test
    // overrides the server's reply.
    manifest_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), false});
    testing::writeFile(storeFile(manifest_.files.back().sha256), bytes);
    if (live) testing::writeFile(app() / path, *live);
    return manifest_.files.back();
  }

  // Publishes `patch` as the patch from `old` to `file`; returns its URL path.
  std::string publishPatch(const UpdateFile& file, const std::string& old, const std::string& patch) {
    // A patch is named by both hashes, the new file's and the live copy's. A client whose live
    // copy differs asks for another name.
    const std::string name = patchName(file.sha256, base::sha256Hex(old));
    testing::writeFile(storeFile(name), patch);
    return urlPath(name);
  }

  UpdateOffer offer() {
    // Signed anew on every stage, so entries added since are covered. expectStaged compares the
    // pending file with this last envelope.
    lastEnvelope_ = UpdateEnvelope::create(manifest_, *signer_);
    return UpdateOffer{manifest_, lastEnvelope_, false};
  }

  UpdateClient client() const {
    HttpSettings settings;
    settings.idleTimeout = 10s;
    settings.totalTimeout = 60s;
    settings.lowSpeedTime = 10s;
    return UpdateClient(UpdateChannel{"kivran-mac", server_.url("/updates/"), app()}, signer_->asKeys(),
                        makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
  }

  // Stages and returns every progress report; also notes the largest file in the partial folder
  // each time progress is reported.
  std::vector<std::pair<int64_t, int64_t>> stage() {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
    const fs::path partial = paths().partialFolder("2.5.0");
    // Reports are taken under a mutex, so calls from more than one thread cannot race on `reports`
    // or largestPartial_.
    client().stage(offer(), [&](int64_t done, int64_t total) {
      std::lock_guard<std::mutex> hold(lock);
      reports.emplace_back(done, total);
      std::error_code ec;
      // The error_code overloads turn a missing partial folder into no entries. A failed file_size
      // gives uintmax_t(-1), which becomes -1 here and never raises the maximum.
      for (const auto& entry : fs::directory_iterator(partial, ec)) {
        largestPartial_ = std::max(largestPartial_, static_cast<int64_t>(fs::file_size(entry.path(), ec)));
      }
    });
    return reports;
  }

  void expectStaged() const {
    for (const UpdateFile& file : manifest_.files) {
      // Each staged file must hash to its manifest entry.
      EXPECT_EQ(base::sha256Hex(testing::readFile(paths().staged("2.5.0") / file.path)), file.sha256) << file.path;
    }
    EXPECT_EQ(testing::readFile(paths().pendingFile()), lastEnvelope_);
    // A finished stage leaves no partial folder behind.
    EXPECT_FALSE(fs::exists(paths().partialFolder("2.5.0")));
  }

  static void expectDoneNeverAboveTotal(const std::vector<std::pair<int64_t, int64_t>>& reports) {
    // Done must never exceed the total reported with it.
    for (const auto& [done, total] : reports) EXPECT_LE(done, total);
  }

  TempDir dir_;
  LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  UpdateManifest manifest_{"kivran-mac", "2.5.0", "Contents/MacOS/Kivran"};
  std::string lastEnvelope_;
  int64_t largestPartial_ = 0;
};

TEST_F(PatchTest, APatchIsAppliedWithOnlyItsBytesOnTheWire) {
  struct Case {
    const char* name;
    size_t grow;  // 0: the live copy has the same size, so the pass that looks for reuse hashed it
    bool approximate;
    ApproximateForm form = ApproximateForm::second;
  };
  // The first approximate form is what stores published before hold: clients still apply it.
  for (const Case& c : {Case{"same size", 0, false}, Case{"other size", 5000, false},
                        Case{"approximate form, same size", 0, true}, Case{"approximate form, other size", 5000, true},
                        Case{"first approximate form", 5000, true, ApproximateForm::first}}) {
    SCOPED_TRACE(c.name);
    // Every case starts with no work folder, so nothing staged or kept by the previous case is
    // reused.
    fs::remove_all(paths().workFolder());
    // Back to the constructor's single entry, so each case stages exactly one changed file.
    manifest_.files.resize(1);
    // Seed 1 gives the same 1 MiB of old content in every case.
    const std::string old = randomBytes(1 << 20, 1);
    // The approximate form built by hand grows at the end, as new bytes; zstd's in the middle.
    const std::string fresh = c.approximate ? changed(old) + randomBytes(c.grow, 16) : changed(old, c.grow);
    const UpdateFile file = add("Contents/Resources/data", fresh, old);
    // Pieces of 256 KiB: the result is built piece by piece, each from its own place in the old file.
    const std::string patch = c.approximate ? approximatePatch(old, fresh, 256 << 10, c.form) : zstdPatch(old, fresh);
    const std::string patchPath = publishPatch(file, old, patch);
    // The server counts bytes per path across all cases, so only the growth from here is this
    // case's.
    const uint64_t before = server_.bytesSent(patchPath);

    auto reports = stage();
    expectStaged();
    // Built wholly from the patch: the full file is never requested.
    EXPECT_EQ(server_.requests(urlPath(file)), 0);
    EXPECT_EQ(server_.bytesSent(patchPath) - before, patch.size());
    // With 16 runs of 256 changed bytes per MiB, either form must stay under 5% of the file.
    EXPECT_LT(patch.size(), fresh.size() / 20);
    const int64_t sent = static_cast<int64_t>(patch.size());
    EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, file.size)) << "nothing is known of a patch before it is asked for";
    EXPECT_EQ(reports.back(), std::make_pair(sent, sent)) << "a patch applied counts its own size";
    expectDoneNeverAboveTotal(reports);
    EXPECT_EQ(testing::readFile(app() / file.path), old) << "the live copy is only read";
  }
}

TEST_F(PatchTest, APatchMadeByTheZstdCommandLineApplies) {
  const fs::path zstd = "/usr/bin/zstd";
  // Skipped rather than failed where the command is absent.
  if (!fs::exists(zstd)) GTEST_SKIP() << "no zstd command (scripts/setup installs it)";
  const std::string old = randomBytes(3 << 20, 2);
  // 3 MiB with 70000 bytes inserted in the middle, so the patch has to express a shift as well as
  // flips.
  const std::string fresh = changed(old, 70000);
  const UpdateFile file = add("Contents/Frameworks/lib.dylib", fresh, old);
  testing::writeFile(dir_ / "old", old);
  testing::writeFile(dir_ / "new", fresh);
  platform::SpawnOptions run;
  run.executable = zstd;
  // --patch-from makes `old` the reference. -f overwrites an existing output and -q quiets the
  // command.
  run.arguments = {"-q", "-f", "--patch-from=" + (dir_ / "old").string(), (dir_ / "new").string(), "-o",
                   (dir_ / "patch").string()};
  run.environment = platform::environmentEntries();
  run.error = platform::ChildStream::null();
  // The command must exit 0, or there is no patch to stage.
  ASSERT_EQ(platform::waitForChild(platform::spawnProcess(run)), 0);
  const std::string patch = testing::readFile(dir_ / "patch");
  const std::string patchPath = publishPatch(file, old, patch);

  stage();
  expectStaged();
  // One request: the patch is taken as the command line made it.
  EXPECT_EQ(server_.requests(patchPath), 1);
  EXPECT_EQ(server_.requests(urlPath(file)), 0);
  EXPECT_LT(patch.size(), fresh.size() / 20);
}

TEST_F(PatchTest, AnyAnswerButSuccessMeansTheWholeFileWithoutAnError) {
  const std::string old = randomBytes(200000, 3);
  const std::string fresh = changed(old);
  const UpdateFile file = add("Contents/Resources/data", fresh, old);
  const std::string patchPath = urlPath(patchName(file.sha256, base::sha256Hex(old)));
  // For 404 nothing is set up; the patch is simply never published in the store folder.
  for (int status : {404, 403, 410, 500, 503}) {
    SCOPED_TRACE(status);
    fs::remove_all(paths().workFolder());
    // The other statuses carry a 1000-byte body, which must not be taken as patch bytes.
    if (status != 404) server_.reply(patchPath, HttpReply::withStatus(status, std::string(1000, 'x')));
    const int patchRequests = server_.requests(patchPath);
    const int wholeRequests = server_.requests(urlPath(file));
    auto reports = stage();
    expectStaged();
    // One attempt at the patch and one at the whole file: neither is retried.
    EXPECT_EQ(server_.requests(patchPath) - patchRequests, 1);
    EXPECT_EQ(server_.requests(urlPath(file)) - wholeRequests, 1);
    // A failed patch request adds nothing to progress, so the total ends at the file's own size.
    EXPECT_EQ(reports.back(), std::make_pair(file.size, file.size));
  }
}

TEST_F(PatchTest, APatchThatGivesOtherBytesCostsExactlyOneWholeDownload) {
  const std::string old = randomBytes(1 << 20, 4);
  std::string fresh = changed(old);
  std::string other = fresh;
  // Flips one byte: the size stays the same, so only the hash can tell the two apart.
  other[500000] = static_cast<char>(other[500000] ^ 1);  // same size, another hash
  const UpdateFile file = add("Contents/Resources/data", fresh, old);
  // A valid patch whose result is `other`. It decodes cleanly, so only the result's hash can catch
  // it.
  const std::string patch = zstdPatch(old, other);
  const std::string patchPath = publishPatch(file, old, patch);
  struct Case {
    const char* name;
    bool wholeWrongToo;
  };
  // The order matters: the second case overrides the whole file's reply, and the override would
  // stay in place for any later case.
  for (const Case& c : {Case{"the whole file checks", false}, Case{"the whole file is wrong too", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().workFolder());
    // Serves `other` as the whole file too, so both routes give the wrong hash.
    if (c.wholeWrongToo) server_.reply(urlPath(file), HttpReply::withStatus(200, other));
    const size_t before = server_.records().size();
    if (c.wholeWrongToo) {
      try {
        stage();
        ADD_FAILURE() << "no error";
      } catch (const UpdateError& error) {
        // The code names the hash check and the detail names the file's path.
        EXPECT_EQ(error.code(), "hash_mismatch");
        EXPECT_EQ(error.detail(), file.path);
      }
      EXPECT_FALSE(fs::exists(paths().pendingFile()));
    } else {
      auto reports = stage();
      expectStaged();
      // Both downloads count toward progress: the patch's bytes plus the whole file.
      const int64_t cost = static_cast<int64_t>(patch.size()) + file.size;
      EXPECT_EQ(reports.back(), std::make_pair(cost, cost)) << "the patch's bytes were fetched as well";
      expectDoneNeverAboveTotal(reports);
    }
    const std::vector<testing::HttpRequestRecord> records = server_.records();
    ASSERT_EQ(records.size() - before, 2u) << "the patch, then the whole file once";
    EXPECT_EQ(records[before].path, patchPath);
    EXPECT_EQ(records[before + 1].path, urlPath(file));
  }
}

TEST_F(PatchTest, AHostilePatchIsRefusedAndCostsNoMoreThanTheFile) {
  const std::string old = randomBytes(1 << 20, 5);
  const std::string fresh = changed(old);
  // 16 MiB of zeros appended: it compresses to little but decodes far past the entry's size.
  const std::string more = fresh + std::string(16 << 20, '\0');
  const std::string patch = zstdPatch(old, fresh);
  const auto whole = static_cast<uint32_t>(fresh.size());
  // The whole file in one piece, its size taken as the piece size: about 1 MiB, inside the
  // reader's bounds of 64 KiB to 8 MiB.
  const uint32_t size = whole;
  const std::string differences = differencesOf(old, fresh);
  // One step from old position 0 that adds every byte and copies none.
  const std::vector<HandStep> wholeSteps{{0, size, 0}};
  auto approximate = [](uint64_t declared, uint32_t pieceSize, const std::vector<HandStep>& steps,
                        const std::string& diff, const std::string& extra) {
    return approximateHeader(declared, pieceSize) +
           approximatePiece(frameOf(stepBytes(steps)), frameOf(sparseDifferences(diff)), frameOf(extra));
  };
  const std::string goodApproximate = approximate(fresh.size(), whole, wholeSteps, differences, "");
  // One piece of the whole file with these step bytes and the right differences.
  auto stepsPatch = [&](const std::string& steps) {
    return approximateHeader(fresh.size(), whole) + approximatePiece(frameOf(steps), frameOf(sparseDifferences(differences)), "");
  };
  // Counts as 7-bit groups, low group first, with the high bit set on all but the last byte: 300
  // gives 0xac then 0x02.
  auto count = [](uint64_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>(0x80 | (value & 0x7f));
    return out + static_cast<char>(value);
  };
  const std::string firstDifferences = frameOf(sparseDifferences(differencesOf(old, fresh, ApproximateForm::first)));
  // Checks the hand assembly against approximatePatch in the first form, so the first-form cases
  // start from a patch that decodes.
  ASSERT_EQ(approximateHeader(fresh.size(), whole, ApproximateForm::first) +
                approximatePiece(frameOf(stepBytes(wholeSteps, ApproximateForm::first)), firstDifferences, ""),
            approximatePatch(old, fresh, whole, ApproximateForm::first));
  ASSERT_EQ(goodApproximate, approximatePatch(old, fresh, whole)) << "each case lies in one value only";
  struct Case {
    const char* name;
    std::string patch;
  };
  // Each case breaks one rule the decoders check: declared size, window, the end of a frame, the
  // bounds of the piece size, where steps read and write, how much each frame holds, and the
  // coding of counts. In the wrapping case, 2^32 + size truncated to 32 bits equals size, so the
  // count must be judged at full width.
  const Case cases[] = {
      {"declares more than the entry", zstdPatch(old, more)},
      {"declares no size and decodes to more", zstdPatch(old, more, {.declareSize = false})},
      {"declares the entry's size and writes more", handFrame(21, fresh.size(), runBlocks('x', fresh.size() + 300000))},
      {"asks for a window beyond the reference and the file", withWindow(patch, 26)},
      {"is no smaller than the file", handFrame(21, fresh.size(), rawBlocks(fresh))},
      {"ends early", patch.substr(0, patch.size() / 2)},
      {"goes on after its frame", patch + patch},
      {"is no zstd frame", randomBytes(20000, 6)},
      // The approximate form, one piece of the whole file: each value lies in its own way.
      {"approximate: declares more than the entry", approximate(fresh.size() + 1, whole, wholeSteps, differences, "")},
      {"approximate: a piece size below the least", approximate(fresh.size(), 1000, wholeSteps, differences, "")},
      {"approximate: a piece size beyond the most", approximate(fresh.size(), 1u << 31, wholeSteps, differences, "")},
      {"approximate: a step before the old content", approximate(fresh.size(), whole, {{-1, size, 0}}, differences, "")},
      {"approximate: a step past the old content", approximate(fresh.size(), whole, {{INT64_MAX, size, 0}}, differences, "")},
      {"approximate: adds past the end of the old content", approximate(fresh.size(), whole, {{1, size, 0}}, differences, "")},
      {"approximate: copies more new bytes than it carries",
       approximate(fresh.size(), whole, {{0, size - 100, 200}}, differences.substr(100), fresh.substr(0, 100))},
      {"approximate: adds more difference bytes than it carries",
       approximate(fresh.size(), whole, {{0, size, 0}}, differences.substr(100), fresh.substr(0, 100))},
      {"approximate: an empty step", approximate(fresh.size(), whole, {{0, 0, 0}, {0, size, 0}}, differences, "")},
      {"approximate: steps that end early", approximate(fresh.size(), whole, {{0, size - 1, 0}}, differences.substr(1), fresh.substr(0, 1))},
      {"approximate: more differences than the piece", approximate(fresh.size(), whole, wholeSteps, differences + "x", "")},
      {"approximate: differences that count past the piece",
       approximateHeader(fresh.size(), whole) +
           approximatePiece(frameOf(stepBytes(wholeSteps)), frameOf(std::string("\x01\xff\xff\xff\xff\x0f\x07", 7)), "")},
      {"approximate: a frame that declares far more than its piece",
       approximateHeader(fresh.size(), whole) + approximatePiece(frameOf(stepBytes(wholeSteps)), frameOf(std::string(64 << 20, '\0')), "")},
      {"approximate: a frame larger than its piece could need",
       approximateHeader(fresh.size(), whole) + little(0xffffffffu, 4) + little(0, 8) + std::string(1000, 'x')},
      {"approximate: two frames where one belongs",
       approximateHeader(fresh.size(), whole) +
           approximatePiece(frameOf(stepBytes(wholeSteps)) + frameOf(stepBytes(wholeSteps)),
                            frameOf(sparseDifferences(differences)), "")},
      {"approximate: a frame of garbage", approximateHeader(fresh.size(), whole) +
                                              approximatePiece(randomBytes(100, 15), frameOf(sparseDifferences(differences)), "")},
      {"approximate: ends early", goodApproximate.substr(0, goodApproximate.size() / 2)},
      {"approximate: only the header", goodApproximate.substr(0, approximatePatchHeaderSize)},
      {"approximate: goes on after its last piece", goodApproximate + approximatePiece(frameOf(stepBytes(wholeSteps)), "", "")},
      // The steps' own coding: counts that run short, run on or overflow.
      {"approximate: fewer steps than counted", stepsPatch(stepBytes(wholeSteps).substr(0, 3))},
      {"approximate: bytes after the counted steps", stepsPatch(stepBytes(wholeSteps) + '\0')},
      {"approximate: more steps than a piece allows", stepsPatch(count(size) + std::string(size, '\0'))},
      {"approximate: a step count no memory holds", stepsPatch(count(uint64_t{1} << 40))},
      {"approximate: a move beyond 64 bits", stepsPatch(count(1) + std::string(10, '\xff') + '\x01' + count(size) + count(0))},
      {"approximate: a count that wraps to the piece at 32 bits",
       stepsPatch(count(1) + count(0) + count((uint64_t{1} << 32) + size) + count(0))},
      {"approximate: a count beyond 64 bits", stepsPatch(count(1) + count(0) + std::string(10, '\xff') + '\x01' + count(0))},
      // The first form, which published stores hold, is held to the same bounds.
      {"first form: a step cut short",
       approximateHeader(fresh.size(), whole, ApproximateForm::first) +
           approximatePiece(frameOf(stepBytes(wholeSteps, ApproximateForm::first).substr(0, 15)), firstDifferences, "")},
      {"first form: a step before the old content",
       approximateHeader(fresh.size(), whole, ApproximateForm::first) +
           approximatePiece(frameOf(stepBytes({{-1, size, 0}}, ApproximateForm::first)), firstDifferences, "")},
  };
  // Added only once every patch is built; the cases depend on `old` and `fresh` alone.
  const UpdateFile file = add("Contents/Resources/data", fresh, old);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only patches that begin with either approximate magic are fed to the decoder directly; zstd
    // ones are judged through staging alone.
    if (isApproximatePatch(c.patch)) {
      // The decoder itself refuses it, before the result's hash would.
      std::string output(fresh.size(), '\0');
      UpdatePatch decoder(old, output);
      // The comma operator runs feed and then finish. A throw from either satisfies the check,
      // which covers patches refused only at their end, such as one cut short or one with trailing
      // bytes.
      EXPECT_THROW((decoder.feed(c.patch.data(), c.patch.size(), [](const char*, size_t) {}), decoder.finish()), UpdateError);
    }
    fs::remove_all(paths().workFolder());
    // Reset so that each case's largest partial file is its own.
    largestPartial_ = 0;
    // Published under the same name each time, so every case replaces the previous patch.
    const std::string patchPath = publishPatch(file, old, c.patch);
    const int patchRequests = server_.requests(patchPath);
    const int wholeRequests = server_.requests(urlPath(file));
    auto reports = stage();
    expectStaged();
    EXPECT_EQ(server_.requests(patchPath) - patchRequests, 1);
    EXPECT_EQ(server_.requests(urlPath(file)) - wholeRequests, 1) << "refused, then the whole file once";
    EXPECT_LE(largestPartial_, file.size) << "nothing beyond the entry's size was written";
    EXPECT_LE(reports.back().second, 2 * file.size) << "the patch's bytes and the file's at most";
    expectDoneNeverAboveTotal(reports);
  }
}

TEST_F(PatchTest, ALiveLinkIsNeverPatchedFrom) {
  const std::string old = randomBytes(300000, 7);
  const std::string fresh = changed(old);
  // No live bytes are given; the live path becomes a link below.
  const UpdateFile file = add("Contents/Resources/linked", fresh);
  testing::writeFile(dir_ / "elsewhere", old);
  fs::create_directories(app() / "Contents/Resources");
  // The link's target holds `old`, so the patch would apply if links were followed.
  fs::create_symlink(dir_ / "elsewhere", app() / file.path);
  const std::string patchPath = publishPatch(file, old, zstdPatch(old, fresh));

  stage();
  expectStaged();
  // A linked live path never leads to a patch request.
  EXPECT_EQ(server_.requests(patchPath), 0);
  EXPECT_EQ(server_.requests(urlPath(file)), 1);
  // The link and its target are left as they were.
  EXPECT_TRUE(fs::is_symlink(app() / file.path));
  EXPECT_EQ(testing::readFile(dir_ / "elsewhere"), old);
}

TEST_F(PatchTest, APatchCutOffIsContinuedOnTheNextRunWithOnlyTheRestOnTheWire) {
  const std::string old = randomBytes(2 << 20, 8);
  const std::string fresh = changed(old, 3000);
  const UpdateFile file = add("Contents/Resources/data", fresh, old);
  // Where received patch bytes are kept between runs: "1", then patchInfix, then the old content's
  // hash, inside the partial folder.
  const fs::path kept = paths().partialFolder("2.5.0") / ("1" + std::string(patchInfix) + base::sha256Hex(old));
  struct Case {
    const char* name;
    RangeAnswer answer;
    bool spoil;    // a byte of the kept patch bytes changed on disk
    int requests;  // for the patch in the second run; 0: one or two, as the decoder notices the spoiling
  };
  const Case cases[] = {
      {"the server continues", RangeAnswer::honour, false, 1},
      {"the server answers 200 with the whole patch", RangeAnswer::ignore, false, 1},
      {"the server answers 206 from another offset", RangeAnswer::misplace, false, 2},
      {"the kept bytes are spoiled", RangeAnswer::honour, true, 0},
  };
  // The approximate form is cut inside its pieces: the kept bytes begin a piece the next run completes.
  for (const bool approximate : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(approximate ? ", approximate form" : ", zstd form"));
    // Rebuilt for each case, but the same inputs give the same patch.
    const std::string patch = approximate ? approximatePatch(old, fresh, 256 << 10) : zstdPatch(old, fresh);
    const std::string patchPath = publishPatch(file, old, patch);
    fs::remove_all(paths().workFolder());
    // The first run is served half the patch in 1 KiB pieces and then cut off, so staging throws a
    // transport error.
    HttpReply cut = HttpReply::withStatus(200, patch);
    cut.cutAfter = patch.size() / 2;
    cut.piece = 1024;
    server_.reply(patchPath, cut);
    EXPECT_THROW(stage(), TransportError);
    EXPECT_FALSE(fs::exists(paths().pendingFile()));
    ASSERT_TRUE(fs::is_regular_file(kept)) << "the patch bytes received are kept";
    const int64_t have = static_cast<int64_t>(fs::file_size(kept));
    ASSERT_GT(have, 0);
    // At most the half that was sent.
    ASSERT_LE(have, static_cast<int64_t>(patch.size() / 2));
    // What was kept is exactly a prefix of the patch.
    EXPECT_EQ(testing::readFile(kept), patch.substr(0, static_cast<size_t>(have)));
    if (c.spoil) {
      std::string bytes = testing::readFile(kept);
      // Flips one kept byte halfway through. Whether and when the decoder notices decides between
      // one and two requests.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
      testing::writeFile(kept, bytes);
    }

    HttpReply whole = HttpReply::withStatus(200, patch);
    // How the server answers the second run's Range request: it honours it, ignores it with 200,
    // or answers 206 from another offset.
    whole.ranges = c.answer;
    server_.reply(patchPath, whole);
    // Counted from here, so only the second run's requests are checked.
    const size_t before = server_.records().size();
    const uint64_t sentBefore = server_.bytesSent(patchPath);
    auto reports = stage();
    expectStaged();
    EXPECT_EQ(server_.requests(urlPath(file)), 0) << "built from the patch, never the whole file";
    const std::vector<testing::HttpRequestRecord> records = server_.records();
    const size_t requests = records.size() - before;
    if (c.requests > 0) {
      EXPECT_EQ(requests, static_cast<size_t>(c.requests));
    } else {
      EXPECT_TRUE(requests == 1 || requests == 2) << requests;
    }
    ASSERT_GE(requests, 1u);
    // The rest is asked for first; a second request, when the server cannot go on from there or
    // the kept bytes did not check, is for the whole patch.
    if (!c.spoil || requests == 2) {
      EXPECT_EQ(records[before].header("Range"), "bytes=" + std::to_string(have) + "-");
    }
    if (requests == 2) {
      // The retry asks for the whole patch, with no Range header.
      EXPECT_FALSE(records.back().header("Range"));
    }
    if (c.answer == RangeAnswer::honour && !c.spoil) {
      const int64_t rest = static_cast<int64_t>(patch.size()) - have;
      // Only the rest went over the wire.
      EXPECT_EQ(server_.bytesSent(patchPath) - sentBefore, static_cast<uint64_t>(rest));
      EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, file.size));
      EXPECT_EQ(reports.back(), std::make_pair(rest, rest)) << "progress counts what was left on the wire";
    } else {
      // Otherwise done and total settle on the same value, which covers at least one whole patch.
      EXPECT_EQ(reports.back().first, reports.back().second);
      EXPECT_GE(reports.back().first, static_cast<int64_t>(patch.size()));
    }
    expectDoneNeverAboveTotal(reports);
  }
}

// An installer or the user writes the live file in place while it is the reference of a patch.
// The file changes while the patch is on the wire, once half of it was sent: the decoder has used
// the reference before and needs more of it after.
TEST_F(PatchTest, ALiveFileWrittenInPlaceDuringItsPatchChangesNothing) {
  // 2 MiB with 3000 bytes inserted mid-file, so decoding reads the reference both before and after
  // the change.
  const std::string old = randomBytes(2 << 20, 13);
  const std::string fresh = changed(old, 3000);
  const UpdateFile file = add("Contents/Resources/data", fresh, old);
  const std::string patch = zstdPatch(old, fresh);
  const std::string patchPath = publishPatch(file, old, patch);
  const fs::path live = app() / file.path;
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"cut short", [&] { fs::resize_file(live, 5000); }},
      {"emptied", [&] { fs::resize_file(live, 0); }},
      {"rewritten smaller", [&] { testing::writeFile(live, randomBytes(old.size() / 3, 14)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths().workFolder());
    // Restores the live file, which the previous case rewrote.
    testing::writeFile(live, old);
    // Atomic because `generate` runs on the server's side while the client stages.
    std::atomic<bool> written = false;
    HttpReply reply;
    reply.contentLength = patch.size();
    // The body is produced 4 KiB at a time through `generate`, so the write can land between two
    // pieces.
    reply.piece = 4096;
    reply.generate = [&](uint64_t offset, std::string& piece) {
      // Runs before the piece at `offset` is sent, so the client cannot have decoded it yet.
      if (offset >= patch.size() / 2 && !written.exchange(true)) c.write();
      piece = patch.substr(offset, 4096);
      // Returns false once the offset reaches the end, which ends the body.
      return offset < patch.size();
    };
    server_.reply(patchPath, reply);
    const int wholeRequests = server_.requests(urlPath(file));

    auto reports = stage();
    expectStaged();
    EXPECT_TRUE(written);
    EXPECT_EQ(server_.requests(urlPath(file)) - wholeRequests, 0) << "built from what the live file held before";
    // Progress counts the patch alone, so its bytes were enough to build the file.
    EXPECT_EQ(reports.back(), std::make_pair(static_cast<int64_t>(patch.size()), static_cast<int64_t>(patch.size())));
    EXPECT_LT(fs::file_size(live), old.size()) << "the live file is left as it was written";
  }
}

// A patched file, a new one and one whose patch is missing, in one window of downloads.
TEST_F(PatchTest, ProgressCountsThePatchesAndTheWholeFilesActuallyFetched) {
  const std::string old = randomBytes(1 << 20, 9);
  const std::string fresh = changed(old, 100);
  const UpdateFile patched = add("Contents/Resources/patched", fresh, old);
  // No live copy: this file comes whole.
  const UpdateFile created = add("Contents/Resources/new", randomBytes(300000, 10));
  const std::string unpatchedOld = randomBytes(400000, 11);
  // A live copy with no published patch: the patch request finds nothing and the file comes whole.
  const UpdateFile unpatched = add("Contents/Resources/unpatched", changed(unpatchedOld), unpatchedOld);
  const std::string patch = zstdPatch(old, fresh);
  publishPatch(patched, old, patch);
  // Every answer is delayed, so the downloads overlap in time.
  server_.setDelay(20ms);

  auto reports = stage();
  expectStaged();
  // Progress first plans on the entries' own sizes.
  const int64_t planned = patched.size + created.size + unpatched.size;
  // It ends at what was fetched: the patch in place of the patched file's size.
  const int64_t fetched = static_cast<int64_t>(patch.size()) + created.size + unpatched.size;
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, planned));
  EXPECT_EQ(reports.back(), std::make_pair(fetched, fetched));
  expectDoneNeverAboveTotal(reports);
  // How many overlap depends on timing; the window itself is the download pool's own test.
  EXPECT_LE(server_.maxInFlight(), 3);
}

TEST(UpdatePatchTest, TheWindowCoversTheReferenceAndTheResultAndNoMore) {
  struct Case {
    int64_t reference;
    int64_t size;
    int log;
  };
  // The expected log is the least n with 2^n at least reference + size, kept within 10..31. 512 +
  // 512 = 2^10 gives 10 and 512 + 513 gives 11. 2^20 + 1 + 2^20 gives 22, and 2^40 + 1 is held at
  // 31.
  const Case cases[] = {
      {1, 1, 10},                  // the decoder's least
      {512, 512, 10},
      {512, 513, 11},
      {1 << 20, 1 << 20, 21},
      {(1 << 20) + 1, 1 << 20, 22},
      {int64_t{1} << 40, 1, 31},   // the decoder's most
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdatePatch::windowLogMax(c.reference, c.size), c.log) << c.reference << " + " << c.size;
  }
}

// Only the header is fed: a frame that cannot give the entry is refused before its first block.
TEST(UpdatePatchTest, TheFrameHeaderIsJudgedBeforeAnythingIsDecoded) {
  const std::string old = randomBytes(100000, 12);
  const std::string fresh = changed(old);
  // A frame of the kind the name gives: it holds no patch, so it must be refused from its header.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  struct Case {
    const char* name;
    std::string frame;
    const char* code;  // nullptr: accepted so far
  };
  const Case cases[] = {
      {"declares the entry's size", zstdPatch(old, fresh), nullptr},
      {"declares no size", zstdPatch(old, fresh, {.declareSize = false}), "size_mismatch"},
      {"declares more", zstdPatch(old, fresh + "x"), "size_mismatch"},
      {"declares less", zstdPatch(old, fresh.substr(1)), "size_mismatch"},
      {"is a skippable frame", skippable, "patch_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output(fresh.size(), '\0');
    UpdatePatch patch(old, output);
    // The header length is found first, so only header bytes are fed.
    size_t header = 1;  // the bytes the header takes, skippable frames included
    // Grows the prefix until ZSTD_getFrameHeader parses it and returns 0; a positive return asks
    // for more bytes. The loop also stops at the end of the frame.
    for (ZSTD_frameHeader parsed{}; header < c.frame.size() && ZSTD_getFrameHeader(&parsed, c.frame.data(), header) != 0;) ++header;
    int64_t decoded = 0;
    try {
      // One byte at a time, as a slow link might hand it over.
      for (size_t i = 0; i < header; ++i) {
        // Totals the bytes the callback is handed; a header alone must yield none.
        patch.feed(c.frame.data() + i, 1, [&](const char*, size_t size) { decoded += static_cast<int64_t>(size); });
      }
      // Reaching here means the header was taken, which only the case with no expected code
      // allows.
      EXPECT_EQ(c.code, nullptr) << "no error";
    } catch (const UpdateError& error) {
      ASSERT_NE(c.code, nullptr) << error.what();
      EXPECT_EQ(error.code(), c.code);
    }
    // Whatever the verdict, header bytes alone produce no output.
    EXPECT_EQ(decoded, 0);
  }
}

TEST(PatchReferenceTest, OnlyARegularFileWithContentIsAReference) {
  TempDir dir;
  testing::writeFile(dir / "file", "old content");
  testing::writeFile(dir / "empty", "");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  // A FIFO with no writer can block a plain open for reading, so judging the path must not hang on
  // it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // nobody writes it: opening must not wait
  struct Case {
    const char* name;
    bool usable;
  };
  for (const Case& c : {Case{"file", true}, Case{"link", false}, Case{"empty", false}, Case{"folder", false},
                        Case{"pipe", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir / "scratch");
    // The scratch folder is where the private copy is made.
    std::optional<PatchReference> reference = PatchReference::open(dir / c.name, dir / "scratch");
    // Only the regular, non-empty file yields a reference; the link, the empty file, the folder,
    // the pipe and the missing path give none.
    ASSERT_EQ(reference.has_value(), c.usable);
    if (reference) {
      // The content and its hash are as they were at open time.
      EXPECT_EQ(reference->bytes(), "old content");
      EXPECT_EQ(reference->sha256(), base::sha256Hex("old content"));
    }
    // Nothing named is left in scratch, whether or not a reference was made.
    EXPECT_TRUE(fs::is_empty(dir / "scratch")) << "the private copy has no name";
  }
}

}  // namespace
}  // namespace quorvelle
