// A channel with mirrors: a check and a download fall through every kind of bad source to the
// first good one, and a private feed's headers go where the app puts them and nowhere else: each
// source gets its own, a mirror never the source's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvelle/client/update_client.h"
#include "base/sha256.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/random_bytes.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::LoopbackServer;

// Fixture that signs a two-file release once into site(), serves it through good() servers and
// builds misbehaving ones with faulty(), so each test only arranges sources and reads what each
// server was asked.
class ReleaseMirrorsTest : public ::testing::Test {
 protected:
  ReleaseMirrorsTest() : signer_(testing::testSigner()) {
    fs::create_directories(app());
    add("Contents/MacOS/Kivran", testing::randomBytes(100000, 1), true);
    add("Contents/Resources/data.bin", testing::randomBytes(5000, 2), false);
    // Signed only after both add() calls, so the envelope lists both files; tests compare offers
    // against these exact bytes.
    envelope_ = UpdateEnvelope::create(manifest_, *signer_);
    testing::writeFile(site() / "kivran-mac/latest.json", envelope_);
  }

  fs::path app() const { return dir_ / "Kivran.app"; }
  fs::path site() const { return dir_ / "site"; }

  void add(const std::string& path, const std::string& bytes, bool executable) {
    manifest_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), executable});
    // Each file is stored under its hex SHA-256, the name a client asks for below files/.
    testing::writeFile(site() / "kivran-mac/files" / manifest_.files.back().sha256, bytes);
  }

  // Every path a client asks for on a release directory at /updates/.
  std::vector<std::string> sitePaths() const {
    // latest.json first, then one path per manifest entry: three paths for this fixture's two
    // files.
    std::vector<std::string> paths{"/updates/kivran-mac/latest.json"};
    for (const UpdateFile& file : manifest_.files) paths.push_back("/updates/kivran-mac/files/" + file.sha256);
    return paths;
  }

  // A server that answers every site path with what `reply` gives for it.
  std::unique_ptr<LoopbackServer> faulty(const std::function<HttpReply(const std::string& path)>& reply) {
    auto server = std::make_unique<LoopbackServer>();
    // Only the site paths get the given reply; a test that needs one path to differ calls reply()
    // again on the returned server.
    for (const std::string& path : sitePaths()) server->reply(path, reply(path));
    return server;
  }

  std::unique_ptr<LoopbackServer> good() {
    auto server = std::make_unique<LoopbackServer>();
    server->serveFolder("/updates/", site());
    return server;
  }

  // `headers` are the source's; `mirrorHeaders` those of mirrors, by address.
  UpdateClient client(const std::vector<std::string>& sources, UpdateFeedHeaders headers = {},
                      const std::map<std::string, UpdateFeedHeaders>& mirrorHeaders = {}) const {
    HttpSettings settings;
    settings.idleTimeout = 700ms;  // the slow mirror stalls longer than this
    settings.totalTimeout = 30s;
    // The low-speed limit matches the idle timeout, so a source that trickles is dropped as soon
    // as one that stalls.
    settings.lowSpeedTime = 700ms;
    // The first address is the channel's own source and the rest are its mirrors; sources must not
    // be empty, since front() and begin() + 1 assume at least one.
    UpdateChannel channel{"kivran-mac", sources.front(), app()};
    channel.mirrors.assign(sources.begin() + 1, sources.end());
    UpdateClient made(channel, signer_->asKeys(), makeHttpSession(settings), std::make_shared<testing::PassingCodeCheck>());
    // Without an address the headers are the source's; each mirror's come only through the
    // per-address overload below, keyed by its exact URL.
    made.setFeedHeaders(std::move(headers));
    for (const auto& [mirror, own] : mirrorHeaders) made.setFeedHeaders(mirror, own);
    return made;
  }

  testing::TempDir dir_;
  std::shared_ptr<UpdateSigner> signer_;
  UpdateManifest manifest_{"kivran-mac", "2.0", "Contents/MacOS/Kivran"};
  std::string envelope_;
};

TEST_F(ReleaseMirrorsTest, TheUpdateLandsFromTheFirstGoodSource) {
  // Same manifest, signed by a freshly generated key that is not among signer_->asKeys(), so it
  // parses but must fail verification.
  const std::string forged = UpdateEnvelope::create(manifest_, *UpdateSigner::generate());
  struct Case {
    const char* name;
    std::function<HttpReply(const std::string& path)> reply;  // empty: nothing listens
  };
  const std::vector<Case> cases = {
      {"dead", {}},
      {"404", [](const std::string&) { return HttpReply::withStatus(404); }},
      {"500", [](const std::string&) { return HttpReply::withStatus(500, "oops"); }},
      {"HTML block page",
       [](const std::string&) {
         HttpReply reply;
         reply.body = "<html><body>This site is blocked in your region</body></html>";
         reply.headers = {{"Content-Type", "text/html"}};
         return reply;
       }},
      {"wrong bytes",
       [&](const std::string& path) {
         HttpReply reply;
         // latest.json signed by a key nobody trusts; store files of the right length, other bytes.
         reply.body = path.ends_with("latest.json") ? forged : std::string(path.ends_with(manifest_.files[0].sha256) ? 100000 : 5000, 'x');
         return reply;
       }},
      {"slow",
       [](const std::string&) {
         HttpReply reply;
         reply.body = "late";
         // The 3-second stall is well past the 700 ms idle timeout, so the client gives up on this
         // source.
         reply.stall = 3s;
         return reply;
       }},
  };

  // Each fault alone before two good sources, then all of them in a row.
  for (size_t row = 0; row <= cases.size(); ++row) {
    std::vector<std::unique_ptr<LoopbackServer>> bad;
    std::vector<std::string> sources;
    // The extra row, row == cases.size(), is the one where every fault stands before the good
    // sources.
    std::string name = row < cases.size() ? cases[row].name : "every fault in a row";
    for (size_t i = 0; i < cases.size(); ++i) {
      // In a single-fault row only the case at index row is added; the rest are skipped.
      if (row < cases.size() && i != row) continue;
      if (!cases[i].reply) {
        sources.push_back("http://127.0.0.1:1/updates/");  // nothing listens on port 1
        continue;
      }
      bad.push_back(faulty(cases[i].reply));
      sources.push_back(bad.back()->url("/updates/"));
    }
    // Two identical good servers: the client must take the first and never touch the second.
    auto first = good();
    auto second = good();
    sources.push_back(first->url("/updates/"));
    sources.push_back(second->url("/updates/"));
    // Clears the client's work folder so nothing an earlier row kept there carries into this one.
    fs::remove_all(dir_ / ".quorvelle-update");

    UpdateClient mirrored = client(sources);
    std::optional<UpdateOffer> offer;
    ASSERT_NO_THROW(offer = mirrored.check(UpdateVersion(1, 0))) << name;
    ASSERT_TRUE(offer) << name;
    EXPECT_EQ(offer->envelope, envelope_) << name;
    fs::path staged;
    ASSERT_NO_THROW(staged = mirrored.stage(*offer)) << name;
    // The staged file must hold the store's bytes, showing the download also fell through to the
    // good source.
    EXPECT_EQ(testing::readFile(staged / "Contents/Resources/data.bin"),
              testing::readFile(site() / "kivran-mac/files" / manifest_.files[1].sha256))
        << name;
    // Exactly one latest.json request on the first good server, and none at all on the second.
    EXPECT_EQ(first->requests("/updates/kivran-mac/latest.json"), 1) << name;
    EXPECT_EQ(second->requests(), 0) << name;
  }
}

TEST_F(ReleaseMirrorsTest, WhenEverySourceFailsTheFirstSourcesErrorIsRaised) {
  // Both sources fail, with different statuses: 404 from the source, 503 from the mirror.
  auto missing = faulty([](const std::string&) { return HttpReply::withStatus(404); });
  auto broken = faulty([](const std::string&) { return HttpReply::withStatus(503); });
  try {
    client({missing->url("/updates/"), broken->url("/updates/")}).check(UpdateVersion(1, 0));
    FAIL() << "no error";
  } catch (const UpdateError& error) {
    // The code follows the source's 404, not the 503 of the mirror tried last.
    EXPECT_EQ(error.code(), "no_release");
  }
  // The mirror was still asked once, so the error is raised only after every source failed.
  EXPECT_EQ(broken->requests("/updates/kivran-mac/latest.json"), 1);
}

TEST_F(ReleaseMirrorsTest, FeedHeadersReachTheirOwnRequestsOnly) {
  auto server = good();
  // The first list goes with latest.json requests and the second with store-file requests, as the
  // loop below checks.
  UpdateFeedHeaders headers{{"Authorization: Bearer latest-secret"}, {"X-File-Token: file-secret"}};
  UpdateClient feed = client({server->url("/updates/")}, headers);
  auto offer = feed.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  feed.stage(*offer);

  int latest = 0;
  int files = 0;
  for (const testing::HttpRequestRecord& request : server->records()) {
    if (request.path.ends_with("latest.json")) {
      ++latest;
      EXPECT_EQ(request.header("authorization"), "Bearer latest-secret");
      EXPECT_FALSE(request.header("x-file-token"));
    } else {
      ++files;
      EXPECT_EQ(request.header("x-file-token"), "file-secret") << request.path;
      EXPECT_FALSE(request.header("authorization")) << request.path;
    }
  }
  // One latest.json and one request per manifest entry: no retries and no header mix-ups.
  EXPECT_EQ(latest, 1);
  EXPECT_EQ(files, 2);
}

TEST_F(ReleaseMirrorsTest, EachSourceGetsOnlyItsOwnFeedHeaders) {
  // The source and the first mirror fail every request, so that every request reaches each
  // source in turn; only the last one serves the release.
  auto source = faulty([](const std::string&) { return HttpReply::withStatus(404); });
  // A mirror given no headers of its own: it must receive neither the source's nor another
  // mirror's.
  auto bare = faulty([](const std::string&) { return HttpReply::withStatus(503); });
  auto own = good();
  const UpdateFeedHeaders sourceHeaders{{"Authorization: Bearer source-secret"}, {"X-File-Token: source-file-secret"}};
  const UpdateFeedHeaders ownHeaders{{"Authorization: Bearer mirror-secret"}, {"X-File-Token: mirror-file-secret"}};
  UpdateClient feed = client({source->url("/updates/"), bare->url("/updates/"), own->url("/updates/")}, sourceHeaders,
                             {{own->url("/updates/"), ownHeaders}});
  auto offer = feed.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  feed.stage(*offer);

  struct Row {
    const char* name;
    // Held by reference; the servers outlive the rows, which are used only within this test.
    const LoopbackServer& server;
    std::optional<std::string> latest, files;  // the value each kind of request must carry
  };
  const Row rows[] = {
      {"source", *source, "Bearer source-secret", "source-file-secret"},
      {"mirror without headers", *bare, std::nullopt, std::nullopt},
      {"mirror with its own", *own, "Bearer mirror-secret", "mirror-file-secret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::string> paths;
    for (const testing::HttpRequestRecord& request : row.server.records()) {
      paths.insert(request.path);
      const bool latest = request.path.ends_with("latest.json");
      // latest.json requests carry only the Authorization value, and file requests only the file
      // token.
      EXPECT_EQ(request.header("authorization"), latest ? row.latest : std::nullopt) << request.path;
      EXPECT_EQ(request.header("x-file-token"), latest ? std::nullopt : row.files) << request.path;
    }
    const std::vector<std::string> all = sitePaths();
    // Because source and bare fail every request, each path was tried on all three servers, so the
    // header checks above cover every kind of request at every source.
    EXPECT_EQ(paths, std::set<std::string>(all.begin(), all.end()));  // every kind of request was asked of it
  }
}

TEST_F(ReleaseMirrorsTest, FeedHeadersNeverShowInErrors) {
  // The refusal body repeats the header value, so an error message built from the body would show
  // the secret.
  auto refusing = faulty([](const std::string&) { return HttpReply::withStatus(403, "Authorization: Bearer latest-secret"); });
  UpdateFeedHeaders headers{{"Authorization: Bearer latest-secret"}, {"X-File-Token: file-secret"}};
  // The second address refuses connections, covering transport failures as well as HTTP ones.
  for (const std::string& source : {refusing->url("/updates/"), std::string("http://127.0.0.1:1/updates/")}) {
    try {
      client({source}, headers).check(UpdateVersion(1, 0));
      FAIL() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
  // A file the server refuses.
  auto server = good();
  UpdateClient feed = client({server->url("/updates/")}, headers);
  auto offer = feed.check(UpdateVersion(1, 0));
  ASSERT_TRUE(offer);
  // Overridden after the check, so latest.json still succeeds and only the data.bin download
  // during stage() gets the 401.
  server->reply("/updates/kivran-mac/files/" + manifest_.files[1].sha256, HttpReply::withStatus(401));
  try {
    feed.stage(*offer);
    FAIL() << "no error";
  } catch (const UpdateError& error) {
    // A 401 on a store file ends as download_failed, and its message must not carry the file token
    // either.
    EXPECT_EQ(error.code(), "download_failed");
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace quorvelle
