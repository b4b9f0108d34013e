/*
 * Tests how staging decides, from what is on the disk, which files of a release to keep, copy or
 * fetch, and then whole staging runs against the loopback release site of testing::ReleaseSite.
 * The first group lays out a live bundle (the fourth argument of add), an earlier run's staged
 * tree and partial files, then calls planStaging, clearEarlierRun or countWhatIsLeft directly and
 * inspects the plan and the disk. The second group calls client().stage and checks file requests,
 * progress reports, the staged tree and pending.json. Both groups use version 2.5.0, the version
 * these tests stage.
 */
#include "client/staging_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "location/work_folder_lock.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_error.h"
#include "release/store_names.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/release_site.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expectUpdateError;
using testing::randomBytes;

// What staging plans from the disk: the live bundle, and an earlier run's staged tree and partial
// files, against a release site that the staging runs below fetch the rest from.
class StagingPlanTest : public ::testing::Test, protected testing::ReleaseSite {
 protected:
  fs::path staged() const { return paths().staged("2.5.0"); }
  // A partial file is named by the decimal manifest index of its entry, so the test can place one
  // for a given entry.
  fs::path partial(size_t index) const { return paths().partialFolder("2.5.0") / std::to_string(index); }
};

// --- the plan as built from the disk ---

TEST_F(StagingPlanTest, EachFileIsKeptCopiedOrPlannedWithWhatItMayGoOnFrom) {
  // The large cases are exactly patchMinimumSize bytes, and the small case is five bytes; only
  // large live copies come back as a patch source.
  const std::string big(patchMinimumSize, 'b');
  std::string bigOther = big;
  // Same size as big with one byte changed, so the reuse pass has to hash it. That hash is then
  // the expected source sha256.
  bigOther[7] = 'o';
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> live;    // in the running bundle
    std::optional<std::string> staged;  // left in the staged tree by an earlier run
    std::optional<std::string> partial; // left in the partial folder by an earlier run
    bool download;
    // Bytes of the partial file the plan may go on from; zero when nothing is kept.
    int64_t have;
    std::optional<std::string> sourceSha256;  // nothing: no patch source
  };
  // Worked cases: "partly fetched" is 14 bytes with 6 left, so have is 6 and the total gains 8. A
  // partial "too long" of 8 bytes for a 5-byte entry gives have 0. A live copy of another size is
  // offered with an empty sha256 because it was never hashed. An empty live file gives no source
  // at all.
  const std::vector<Case> cases = {
      {"staged before and checks", "staged", std::nullopt, "staged", "sta", false, 0, std::nullopt},
      {"staged before with other bytes", "staged", std::nullopt, "Staged", std::nullopt, true, 0, std::nullopt},
      {"live and the same", "same", "same", std::nullopt, std::nullopt, false, 0, std::nullopt},
      {"live, same size, other bytes, small", "small", "Small", std::nullopt, std::nullopt, true, 0, std::nullopt},
      {"live, same size, other bytes, large", big, bigOther, std::nullopt, std::nullopt, true, 0, base::sha256Hex(bigOther)},
      {"live, other size, large", big, big + "x", std::nullopt, std::nullopt, true, 0, ""},
      {"live and empty", big, "", std::nullopt, std::nullopt, true, 0, std::nullopt},
      {"partly fetched", "partly fetched", std::nullopt, std::nullopt, "partly", true, 6, std::nullopt},
      {"partial longer than its entry", "short", std::nullopt, std::nullopt, "too long", true, 0, std::nullopt},
  };
  // One entry per case, added in order, so manifest index i is case i throughout the checks below.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "Contents/Resources/f" + std::to_string(i);
    add(path, c.bytes, false, c.live);
    if (c.staged) testing::writeFile(staged() / path, *c.staged);
    if (c.partial) testing::writeFile(partial(i), *c.partial);
  }

  // Runs all three steps in order: clearing, checking the staged tree, then reusing or planning.
  const StagingPlan plan = planStaging(paths(), manifest_);
  int64_t total = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool planned = std::find(plan.downloads.begin(), plan.downloads.end(), i) != plan.downloads.end();
    EXPECT_EQ(planned, c.download);
    // Kept or copied files were hashed while being checked, so the staged check later need not
    // read them again.
    EXPECT_EQ(plan.hashed[i] != 0, !c.download) << "what is kept was hashed";
    EXPECT_EQ(plan.have[i], c.have);
    EXPECT_EQ(plan.sources[i].has_value(), c.sourceSha256.has_value());
    if (plan.sources[i] && c.sourceSha256) {
      EXPECT_EQ(plan.sources[i]->live, app() / manifest_.files[i].path);
      EXPECT_EQ(plan.sources[i]->sha256, *c.sourceSha256);
    }
    // Whatever is not downloaded must already sit in the staged tree with the entry's bytes.
    const fs::path copy = staged() / manifest_.files[i].path;
    if (c.download) {
      EXPECT_FALSE(fs::exists(copy)) << "nothing that does not check stays in the staged tree";
      // The expected total is size minus have over the downloads, for example 14 - 6 for the
      // partly fetched case.
      total += manifest_.files[i].size - c.have;
    } else {
      EXPECT_EQ(testing::readFile(copy), c.bytes);
      EXPECT_FALSE(fs::exists(partial(i)));
    }
    // A partial file that gives nothing to go on from, such as one longer than its entry, is
    // removed rather than left behind.
    if (c.partial && c.have == 0) {
      EXPECT_FALSE(fs::exists(partial(i)));
    }
  }
  EXPECT_EQ(plan.total, total);
}

// With two entries, only indices 0 and 1 are kept, bare or with a ".from-" suffix. "2" has no
// entry, "01" is not the plain form, "1.download" has another suffix, and the 20-digit name lies
// past the 64-bit range.
TEST_F(StagingPlanTest, OnlyPartialFilesARunCanGoOnFromAreKept) {
  add("Contents/Resources/a", "a");
  add("Contents/Resources/b", "b");
  const fs::path folder = paths().partialFolder("2.5.0");
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"0", true},  {"1", true},   {"1.from-abc", true}, {"2", false},         {"01", false},
      {"1x", false}, {"x", false}, {"1.download", false}, {"99999999999999999999", false},
  };
  for (const Case& c : cases) testing::writeFile(folder / c.name, "");
  // A folder carrying a name that would be kept is still removed.
  fs::create_directories(folder / "0.from-folder");
  // Files beside the staged bundle are cleared, while the staged folder itself is left in place
  // (checked below).
  testing::writeFile(staged().parent_path() / "stray", "beside the bundle");

  clearEarlierRun(paths(), manifest_);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.kept) << c.name;
  EXPECT_FALSE(fs::exists(folder / "0.from-folder")) << "only regular files";
  EXPECT_FALSE(fs::exists(staged().parent_path() / "stray"));
  EXPECT_TRUE(fs::is_directory(staged()));
}

// INT64_MAX + 1 does not fit in the total. No partial file exists, so have is 0 for both entries
// and the sum alone overflows.
TEST_F(StagingPlanTest, SizesPastThe64BitRangeAreRefused) {
  manifest_.files.push_back(UpdateFile{"a", INT64_MAX, std::string(64, 'a'), false});
  manifest_.files.push_back(UpdateFile{"b", 1, std::string(64, 'b'), false});
  StagingPlan plan;
  plan.downloads = {0, 1};
  // Throws rather than letting the total wrap around.
  EXPECT_THROW(countWhatIsLeft(paths().partialFolder("2.5.0"), manifest_, plan), std::overflow_error);
}

// --- staging runs ---

TEST_F(StagingPlanTest, EverythingAlreadyLiveMakesNoRequest) {
  // Every entry has an identical live copy, including an empty one, so nothing has to be fetched.
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  add("Contents/Resources/a.txt", "alpha", false, "alpha");
  add("Contents/Resources/empty", "", false, "");
  UpdateOffer update = offer();
  std::string live = testing::treeSnapshot(app());

  std::vector<std::pair<int64_t, int64_t>> reports;
  fs::path staged = client().stage(update, [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });

  EXPECT_EQ(staged, UpdatePaths(app()).staged("2.5.0"));
  EXPECT_EQ(fileRequests(), 0);
  // With nothing to fetch, progress is reported exactly once, as (0, 0).
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
  // Staging copies from the live bundle and leaves it byte for byte as it was.
  EXPECT_EQ(testing::treeSnapshot(app()), live);
}

// The binary is index 0, so r500 is index 501. Its live copy "resource 5xx" has the length of
// "resource 500" but other bytes, and being small it is fetched whole.
TEST_F(StagingPlanTest, OneChangedFileOfAThousandIsTheOnlyTransfer) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  for (int i = 0; i < 999; ++i) {
    std::string bytes = "resource " + std::to_string(i);
    add("Contents/Resources/r" + std::to_string(i), bytes, false, i == 500 ? "resource 5xx" : bytes);
  }
  UpdateOffer update = offer();
  // Guards the report list, in case the callback is called from more than one download.
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> reports;
  fs::path staged = client().stage(update, [&](int64_t done, int64_t total) {
    std::lock_guard<std::mutex> hold(lock);
    reports.emplace_back(done, total);
  });
  EXPECT_EQ(fileRequests(), 1);
  EXPECT_EQ(server_.requests(filePath(manifest_.files[501])), 1);
  const int64_t size = manifest_.files[501].size;
  // Only a start report and an end report for the one file.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, size}, {size, size}}));
  expectStaged(staged);
}

TEST_F(StagingPlanTest, LinksAndWrongContentAreDownloadedInstead) {
  // Same size and other bytes: checked by hash and then fetched.
  add("Contents/MacOS/Kivran", "binary", true, "binarY");  // same size, other bytes
  add("Contents/Resources/linked", "linked");
  testing::writeFile(dir_ / "elsewhere", "linked");
  fs::create_directories(app() / "Contents/Resources");
  // The live entry is a link to a file with the right bytes; it is fetched anyway.
  fs::create_symlink(dir_ / "elsewhere", app() / "Contents/Resources/linked");
  UpdateOffer update = offer();
  int64_t total = -1;
  fs::path staged = client().stage(update, [&](int64_t, int64_t t) { total = t; });
  EXPECT_EQ(fileRequests(), 2);
  // 12 is the two fetched files: 6 bytes of "binary" and 6 bytes of "linked".
  EXPECT_EQ(total, 12);
  expectStaged(staged);
  // The staged copy is a regular file, not the link.
  EXPECT_FALSE(fs::is_symlink(staged / "Contents/Resources/linked"));
}

TEST_F(StagingPlanTest, ModesPendingFileAndAnEarlierRunsLeftovers) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");    // reused, live mode 0600
  add("Contents/MacOS/tool", "tool", true);                   // downloaded
  add("Contents/Resources/plain", "plain", false, "plain");  // reused
  add("Contents/Resources/fresh", "fresh");                  // downloaded
  add("Contents/Resources/empty", "");                       // downloaded, empty body
  UpdateOffer update = offer();
  const fs::path staged = UpdatePaths(app()).staged("2.5.0");
  // An entry the release does not list, in the staged tree, is removed by the run.
  testing::writeFile(staged / "Contents/Resources/leftover", "from an earlier run");
  // An older pending.json is replaced by this run's envelope.
  testing::writeFile(pendingFile(), "an older pending release");

  EXPECT_EQ(client().stage(update), staged);
  expectStaged(staged);
  EXPECT_FALSE(fs::exists(staged / "Contents/Resources/leftover"));
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
}

// Downloads in progress are named apart from the bundle's own names and from each other.
TEST_F(StagingPlanTest, NamesThatOnlyATemporaryNameCouldClashWithStage) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  // Five requests in all: same1, same2, x, y and y.download. x.download and the binary come from
  // the live bundle.
  add("Contents/Resources/same1", "one content");  // two downloads of one content, in the first window
  add("Contents/Resources/same2", "one content");
  add("Contents/Resources/x", "new x");
  add("Contents/Resources/x.download", "reused", false, "reused");  // reused from the live bundle
  add("Contents/Resources/y", "y new");
  add("Contents/Resources/y.download", "y.download new");
  server_.setDelay(50ms);  // so that the downloads in one window overlap
  UpdateOffer update = offer();

  const fs::path staged = client().stage(update);
  EXPECT_EQ(fileRequests(), 5);
  expectStaged(staged);
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(staged.parent_path())) beside.push_back(entry.path());
  // No in-progress name is left beside the bundle once staging finished.
  EXPECT_EQ(beside, std::vector<fs::path>{staged}) << "the installer finds the bundle alone";
}

// Held by another staging run or by a helper installing: a second run leaves the work folder,
// an earlier run's staged bundle and pending release included, exactly as it is.
TEST_F(StagingPlanTest, ARunWhileTheWorkFolderIsHeldIsRefusedAndWritesNothing) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  add("Contents/Resources/fresh", "fresh");
  UpdateOffer update = offer();
  // A first, complete run leaves a staged bundle and pending.json for the refused run to leave
  // alone.
  client().stage(update);
  const UpdatePaths paths(app());
  const std::string before = testing::treeSnapshot(dir_.path());
  const int requests = server_.requests();
  {
    // Holds the lock the way another staging run or an installing helper would.
    std::optional<WorkFolderLock> held = WorkFolderLock::tryTake(paths);
    ASSERT_TRUE(held);
    // Refused with update_running, with the work folder as the detail.
    expectUpdateError([&] { client().stage(update); }, "update_running", paths.workFolder().string());
    EXPECT_EQ(testing::treeSnapshot(dir_.path()), before);
    EXPECT_EQ(server_.requests(), requests);
  }
  // Released, the next run goes ahead, on what the first one staged.
  expectStaged(client().stage(update));
  EXPECT_EQ(fileRequests(), 1);
}

TEST_F(StagingPlanTest, FailingCodeCheckLeavesNoPendingFile) {
  add("Contents/MacOS/Kivran", "binary", true);
  UpdateOffer update = offer();
  // A check that refuses, so the run stops after the bundle is staged but before pending.json is
  // written.
  auto check = std::make_shared<testing::RefusingCodeCheck>();
  expectUpdateError([&] { client(check).stage(update); }, "code_signature", UpdatePaths(app()).staged("2.5.0").string());
  EXPECT_EQ(check->calls, 1);
  EXPECT_FALSE(fs::exists(pendingFile()));
}

// Manifest indices: binary 0, kept 1, wrong 2, linked 3, folder 4, whole 5, which is why the
// complete partial file is partial(5).
TEST_F(StagingPlanTest, AnEarlierRunsTreeIsReusedWhereItChecksAndClearedOfEverythingElse) {
  add("Contents/MacOS/Kivran", "binary", true, "binary");
  const UpdateFile kept = add("Contents/Resources/kept", "staged before");
  const UpdateFile wrong = add("Contents/Resources/wrong", "the right bytes");
  const UpdateFile linked = add("Contents/Resources/linked", "fetched");
  const UpdateFile folder = add("Contents/Resources/folder", "a file, not a folder");
  const UpdateFile whole = add("Contents/Resources/whole", randomBytes(100000, 9));
  const fs::path staged = paths().staged("2.5.0");
  testing::writeFile(staged / kept.path, "staged before");
  // Same size as the entry, so only the hash can reject it.
  testing::writeFile(staged / wrong.path, "the wrong bytes");  // same size
  testing::writeFile(dir_ / "outside", "fetched");
  fs::create_directories(staged / "Contents/Resources");
  // A staged link pointing outside; the run must not write through it (checked below).
  fs::create_symlink(dir_ / "outside", staged / linked.path);
  // A folder where the entry is a file.
  testing::writeFile(staged / folder.path / "inner", "x");
  testing::writeFile(staged / "Contents/Resources/unlisted", "not in the release");
  testing::writeFile(staged / "Contents/Old/stale", "not in the release");
  testing::writeFile(paths().staged("2.5.0").parent_path() / "stray", "beside the bundle");
  // A partial file for an index with no entry is cleared.
  testing::writeFile(paths().partialFolder("2.5.0") / "99", "no such entry");
  // The store file as served, so this partial file is already the whole, correct file.
  testing::writeFile(partial(5), testing::readFile(dir_ / "site/kivran-mac/files" / whole.sha256));  // complete, never moved
  testing::writeFile(paths().staged("2.4.0") / "Contents/Resources/kept", "another version's");
  // Another version's staged tree, which this run must leave untouched.
  const std::string otherVersion = testing::treeSnapshot(paths().staged("2.4.0").parent_path());

  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> reports;
  const UpdateOffer update = offer();
  expectStaged(client().stage(update, [&](int64_t done, int64_t total) {
    std::lock_guard<std::mutex> hold(lock);
    reports.emplace_back(done, total);
  }));
  EXPECT_EQ(testing::readFile(pendingFile()), update.envelope);
  // The partial folder is gone once the bundle is checked.
  EXPECT_FALSE(fs::exists(paths().partialFolder("2.5.0")));
  EXPECT_EQ(server_.requests(filePath(kept)), 0);
  EXPECT_EQ(server_.requests(filePath(whole)), 0) << "a complete partial file that checks is used as it is";
  EXPECT_EQ(server_.requests(filePath(wrong)), 1);
  EXPECT_EQ(server_.requests(filePath(linked)), 1);
  EXPECT_EQ(server_.requests(filePath(folder)), 1);
  EXPECT_FALSE(fs::is_symlink(staged / linked.path));
  EXPECT_EQ(testing::readFile(dir_ / "outside"), "fetched");
  EXPECT_FALSE(fs::exists(staged / "Contents/Resources/unlisted"));
  EXPECT_FALSE(fs::exists(staged / "Contents/Old"));
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(staged.parent_path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<fs::path>{staged}) << "the installer finds the bundle alone";
  EXPECT_EQ(testing::treeSnapshot(paths().staged("2.4.0").parent_path()), otherVersion);
  // The first total counts only what is fetched: wrong, linked and folder. Kept and whole add
  // nothing.
  EXPECT_EQ(reports.front().second, wrong.size + linked.size + folder.size);
}

}  // namespace
}  // namespace quorvelle
