#include "client/update_packs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_envelope.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::TempDir;

// A release of small files, some of them in one pack, served from a loopback release directory.
class PackStagingTest : public ::testing::Test {
 protected:
  PackStagingTest() : signer_(testing::testSigner()) {
    server_.serveFolder("/updates/", dir_ / "site");
    manifest_ = UpdateManifest("kivran-mac", "2.5.0", "Contents/MacOS/Kivran");
    fs::create_directories(app());
    add("Contents/Info.plist", "<plist>2.5.0</plist>");
    add("Contents/MacOS/Kivran", std::string(3000, 'k'), true);
    add("Contents/Resources/a.txt", "alpha");
    add("Contents/Resources/b.txt", "");
    add("Contents/Resources/c.txt", std::string(500, 'c'));
    pack_ = UpdatePack{"", 0, {0, 1, 2, 3, 4}};
    for (int64_t index : pack_.files) packBytes_ += contents_[static_cast<size_t>(index)];
    pack_.sha256 = base::sha256Hex(packBytes_);
    pack_.size = static_cast<int64_t>(packBytes_.size());
    manifest_.packs = {pack_};
    storeAs(pack_.sha256, packBytes_);
  }

  fs::path app() const { return dir_ / "Kivran.app"; }
  fs::path store() const { return dir_ / "site/kivran-mac/files"; }

  void add(const std::string& path, const std::string& bytes, bool executable = false) {
    manifest_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), executable});
    contents_.push_back(bytes);
    storeAs(manifest_.files.back().sha256, bytes);
  }
  void storeAs(const std::string& name, const std::string& bytes) { testing::writeFile(store() / name, bytes); }

  UpdateClient client() const {
    HttpSettings settings;
    settings.idleTimeout = 5s;
    settings.totalTimeout = 60s;
    return UpdateClient(UpdateChannel{"kivran-mac", server_.url("/updates/"), app()}, signer_->asKeys(),
                        makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
  }

  fs::path stage() {
    return client().stage(UpdateOffer{manifest_, UpdateEnvelope::create(manifest_, *signer_), false});
  }

  // How often a store name was asked for, in the requests after the first `from`.
  int requestsFor(const std::string& name, size_t from = 0) const {
    const auto records = server_.records();
    int count = 0;
    for (size_t i = from; i < records.size(); ++i) count += records[i].path == "/updates/kivran-mac/files/" + name;
    return count;
  }
  int memberRequests(size_t from = 0) const {
    int count = 0;
    for (const UpdateFile& file : manifest_.files) count += requestsFor(file.sha256, from);
    return count;
  }

  void expectStaged(const fs::path& staged) const {
    for (const UpdateFile& file : manifest_.files) {
      EXPECT_EQ(base::sha256Hex(testing::readFile(staged / file.path)), file.sha256) << file.path;
      EXPECT_EQ(fs::status(staged / file.path).permissions() & fs::perms::all, fs::perms(file.executable ? 0755 : 0644))
          << file.path;
    }
  }

  TempDir dir_;
  LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  UpdateManifest manifest_;
  std::vector<std::string> contents_;
  UpdatePack pack_;
  std::string packBytes_;
};

TEST_F(PackStagingTest, AFirstInstallFetchesThePackAloneAndChecksEachFile) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  const fs::path staged = client().stage(UpdateOffer{manifest_, UpdateEnvelope::create(manifest_, *signer_), false},
                                         [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
  expectStaged(staged);
  EXPECT_EQ(requestsFor(pack_.sha256), 1);
  EXPECT_EQ(memberRequests(), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(pack_.size, pack_.size));
  // Nothing of the pack stays beside the staged bundle for the helper to find.
  EXPECT_FALSE(fs::exists(staged.parent_path() / "partial"));
  EXPECT_EQ(std::distance(fs::directory_iterator(staged.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PackStagingTest, APackIsFetchedOnlyForMostOfItsFilesAndBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> live;  // files the running bundle holds unchanged
    bool pack;
  };
  const Case cases[] = {
      {"an update that needs one file", {0, 1, 2, 3}, false},
      // The program alone is most of the bytes, but two files of five are not most of the pack.
      {"an update that needs the program and one more", {0, 2, 3}, false},
      {"an install that has one file", {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app());
    fs::remove_all(app().parent_path() / ".quorvelle-update");
    for (size_t i : c.live) testing::writeFile(app() / manifest_.files[i].path, contents_[i]);
    const size_t before = server_.records().size();
    expectStaged(stage());
    EXPECT_EQ(requestsFor(pack_.sha256, before), c.pack ? 1 : 0);
    EXPECT_EQ(memberRequests(before), c.pack ? 0 : static_cast<int>(manifest_.files.size() - c.live.size()));
  }
}

TEST_F(PackStagingTest, AHostilePackCostsOnlyTheFilesItShouldHaveGiven) {
  // A pack signed as made, whose second file's bytes are not that file's.
  std::string lying = packBytes_;
  lying[contents_[0].size()] ^= 1;
  const UpdatePack lyingPack{base::sha256Hex(lying), pack_.size, pack_.files};

  // Files fetched one by one afterwards, at least and at most: a member that came whole before
  // the fault is kept, and the empty one always checks; how much of a long body came before the
  // extra byte depends on how it was cut into reads.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    int least;
    int most;
  };
  const Case cases[] = {
      {"other bytes of its size", [&] { storeAs(pack_.sha256, std::string(packBytes_.size(), 'x')); }, 4, 4},
      {"one byte short", [&] { storeAs(pack_.sha256, packBytes_.substr(1)); }, 4, 4},
      {"cut before its last file", [&] { storeAs(pack_.sha256, packBytes_.substr(0, packBytes_.size() - 1)); }, 1, 1},
      {"one byte long", [&] { storeAs(pack_.sha256, packBytes_ + "x"); }, 1, 5},
      {"missing", [&] { fs::remove(store() / pack_.sha256); }, 5, 5},
      {"a file in it that is not the file",
       [&] {
         manifest_.packs = {lyingPack};
         storeAs(lyingPack.sha256, lying);
       },
       1, 1},
      {"a size that is not its files' sum",
       [&] { manifest_.packs = {UpdatePack{pack_.sha256, pack_.size + 1, pack_.files}}; }, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "site");
    fs::remove_all(app().parent_path() / ".quorvelle-update");
    for (size_t i = 0; i < contents_.size(); ++i) storeAs(manifest_.files[i].sha256, contents_[i]);
    manifest_.packs = {pack_};
    storeAs(pack_.sha256, packBytes_);
    c.spoil();
    const size_t before = server_.records().size();
    expectStaged(stage());
    EXPECT_GE(memberRequests(before), c.least);
    EXPECT_LE(memberRequests(before), c.most);
  }
}

}  // namespace
}  // namespace quorvelle
