// QuorvelleRelease verify --url against a release site on loopback that serves a real release
// folder with the headers a good site sends, then misbehaves: every store object the release names,
// packs included, is judged as verify --root judges the folder, and no body is read further than
// its signed size.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/publish_command.h"
#include "cli/verify_url_command.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_keys.h"
#include "tests/testing/built_tools.h"
#include "tests/testing/child_process.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"
#include "tests/testing/time_scale.h"

namespace quorvelle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildResult;
using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::readFile;
using testing::runChild;
using testing::TempDir;
using testing::writeFile;

// The key files as plain strings, ready for child argument lists: testKey signs the release and
// testKeys is read back to verify it.
const std::string testKey = quorvelle::testing::testSigningKeyFile.string();
const std::string testKeys = quorvelle::testing::testKeysFile.string();

// Each test gets its own temporary folder, its own signed release and its own loopback server.
// That lets a case spoil the served site and call restore() without touching the pristine copy.
class VerifyUrlTest : public ::testing::Test {
 protected:
  // A signed release of a bundle of small files (so with a pack) in `pristine_`, copied to
  // `root()`, which the server serves at /site/ with a good site's headers.
  void SetUp() override {
    // The bundle is built on disk and then released by running the real tools as children, in this
    // order: channel, manifest, sign.
    const fs::path app = dir_ / "Quorvelle.app";
    writeFile(app / "Contents/MacOS/Quorvelle", "#!/bin/sh\necho quorvelle\n", fs::perms(0755));
    writeFile(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>"
              "<key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>\n");
    writeFile(app / "Contents/Resources/icon.icns", std::string(3000, '\x7f'));
    std::string notes;
    for (int i = 0; i < 400; ++i) notes += "note " + std::to_string(i) + "\n";
    writeFile(app / "Contents/Resources/notes.txt", notes);
    // The channel step records the product kivran-mac, which becomes the folder under the release
    // root that holds latest.json and files/.
    ASSERT_EQ(tool(testing::releaseExe, {"channel", "--app", app.string(), "--product", "kivran-mac"}).status, 0);
    ChildResult made = tool(testing::updaterExe, {"manifest", "--app", app.string(), "--version", "1.2", "--out", pristine_.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ChildResult signedRelease = tool(testing::releaseExe, {"sign", "--key", testKey, "--root", pristine_.string(), "--version", "1.2"});
    ASSERT_EQ(signedRelease.status, 0) << signedRelease.err;
    // The signed manifest, opened with the test keys, gives the tests the hashes and sizes they
    // need to build the exact fault lines expected.
    release_ = UpdateEnvelope::open(readFile(pristine_ / "kivran-mac/latest.json"), *UpdateKeys::parse(readFile(testKeys)));
    // The tests index packs[0] and expect the text "pack 1 of 1", so exactly one pack is required.
    ASSERT_EQ(release_.packs.size(), 1u);
    // The site is copied before any handlers are registered, so the directory walk below registers
    // a handler for every served file.
    restore();
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), root()).generic_string();
      server_.on("/site/" + relative, [path = entry.path(), relative](const HttpRequestRecord&) {
        // Existence is checked on each request, so a file a case has removed answers 404 instead
        // of making the server fail to open it.
        if (!fs::exists(path)) return HttpReply::withStatus(404, "not here\n");
        HttpReply reply;
        reply.file = path;
        if (relative.ends_with("/latest.json")) {
          reply.headers = {{"Cache-Control", latestCacheControl}};
          return reply;
        }
        reply.headers = {{"Cache-Control", storeCacheControl}};
        // Compressed copies say how they are encoded, as a good site would. Their suffix picks the
        // encoding.
        if (relative.ends_with(".br")) reply.headers.emplace_back("Content-Encoding", "br");
        if (relative.ends_with(".gz")) reply.headers.emplace_back("Content-Encoding", "gzip");
        return reply;
      });
    }
  }

  fs::path root() const { return dir_ / "site"; }
  fs::path store() const { return root() / "kivran-mac/files"; }
  std::string url() const { return server_.url("/site/"); }
  // The path the server answers for the store object `name`.
  static std::string served(const std::string& name) { return "/site/kivran-mac/files/" + name; }

  // The site as it was signed.
  void restore() {
    // The site is removed first because fs::copy without overwrite_existing reports an error for
    // files that already exist.
    fs::remove_all(root());
    fs::copy(pristine_, root(), fs::copy_options::recursive);
  }

  // args is taken by value so the executable can be put in front of it. Each run gets 120 s times
  // the scale.
  static ChildResult tool(const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return runChild(args, testing::scaledSeconds(120s));
  }
  // Both checks use the same keys: one reads the release through the server, the other reads the
  // folder directly.
  ChildResult verifyUrl() const { return tool(testing::releaseExe, {"verify", "--url", url(), "--keys", testKeys}); }
  ChildResult verifyRoot() const { return tool(testing::releaseExe, {"verify", "--root", root().string(), "--keys", testKeys}); }

  // Finds a release file by its path with a linear search, and throws for a path the release does
  // not contain.
  const UpdateFile& file(const std::string& path) const {
    for (const UpdateFile& each : release_.files) {
      if (each.path == path) return each;
    }
    throw std::runtime_error(path + " is not in the release");
  }

  TempDir dir_;
  // Members are initialized in declaration order, so dir_ already exists when pristine_ is
  // computed from it.
  fs::path pristine_ = dir_ / "releases";
  UpdateManifest release_;
  // Declared last, so it is destroyed first: the server stops before the temporary folder it
  // serves is removed.
  testing::LoopbackServer server_;
};

TEST_F(VerifyUrlTest, APackTheSiteHoldsWrongIsAFaultAsInTheReleaseFolder) {
  ChildResult good = verifyUrl();
  // The unspoiled site must pass with an empty standard error before any case can mean anything.
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
  ASSERT_EQ(verifyRoot().status, 0);

  const UpdatePack& pack = release_.packs[0];
  // Store objects that are packs appear in faults as "files/<sha256> (pack 1 of 1)".
  const std::string name = "files/" + pack.sha256 + " (pack 1 of 1)";
  // The third case overwrites the .gz copy, so that copy must already exist for the case to spoil
  // a real object.
  ASSERT_TRUE(fs::exists(store() / (pack.sha256 + ".gz"))) << "the pack has its compressed copies";
  // The members in another order: the same bytes, which no longer give them as listed.
  UpdateManifest reordered = release_;
  std::swap(reordered.packs[0].files.front(), reordered.packs[0].files.back());
  // After the swap, the first member listed is the file that used to be last; its path is the one
  // named in the expected fault.
  const std::string moved = release_.files[static_cast<size_t>(reordered.packs[0].files.front())].path;
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string fault;  // the start of verify --url's one fault line
  };
  // Each case spoils the pack in one way. It can have bytes of the right size with the wrong hash,
  // be gone (404), have a gzip copy that decodes to other bytes, or be described by a newly signed
  // manifest that lists its members in another order.
  const std::vector<Case> cases = {
      {"other bytes of its size", [&] { writeFile(store() / pack.sha256, std::string(static_cast<size_t>(pack.size), 'x')); },
       name + ": " + std::to_string(pack.size) + " bytes with SHA-256 "},
      {"missing", [&] { fs::remove(store() / pack.sha256); }, name + ": HTTP 404"},
      {"a copy of other bytes",
       [&] { writeFile(store() / (pack.sha256 + ".gz"), testing::gzipEncoded(std::string(static_cast<size_t>(pack.size), 'x'))); },
       "files/" + pack.sha256 + ".gz (pack 1 of 1): "},
      {"listed with its members in another order",
       [&] { writeFile(root() / "kivran-mac/latest.json", UpdateEnvelope::create(reordered, *testing::testSigner())); },
       name + ": does not hold " + moved + " as the release lists it; make the release again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The site is restored before every spoil, so each run has exactly one fault: the one the case
    // made.
    restore();
    c.spoil();
    ChildResult site = verifyUrl();
    EXPECT_EQ(site.status, 1);
    EXPECT_EQ(site.err.rfind(c.fault, 0), 0u) << site.err;
    // Besides the fault line, the run must end with a summary counting one fault against the
    // latest.json URL.
    EXPECT_NE(site.err.find("\n1 fault at " + url() + "kivran-mac/latest.json\n"), std::string::npos) << site.err;
    EXPECT_EQ(verifyRoot().status, 1) << "verify --root finds the same fault";
  }
}

TEST_F(VerifyUrlTest, NoBodyIsReadFurtherThanItsSignedSize) {
  const UpdateFile& icon = file("Contents/Resources/icon.icns");
  const UpdatePack& pack = release_.packs[0];
  // Takes a reply and gives it a generator that always returns 16384 'x' bytes and never reports
  // the end, so its body has no end.
  auto endless = [](HttpReply reply) {
    reply.generate = [](uint64_t, std::string& piece) {
      piece.assign(16384, 'x');
      return true;
    };
    return reply;
  };
  HttpReply endlessChunked = endless({});
  endlessChunked.chunked = true;
  HttpReply trickling = endlessChunked;
  trickling.piece = 512;
  trickling.pause = 5ms;  // well above the low-speed limit, so only the size bound ends it
  // Not chunked, but it announces 2^50 = 1125899906842624 bytes. Because contentLength is set, the
  // server sends it with a fixed length instead of chunks.
  HttpReply announced = endless({});
  announced.contentLength = uint64_t{1} << 50;
  struct Case {
    const char* what;
    std::string path;
    HttpReply reply;
    std::string err;  // verify --url's standard error, exactly
  };
  const std::string latest = url() + "kivran-mac/latest.json";
  const std::string tooLong = "files/" + icon.sha256 + ": size_mismatch: more than " + std::to_string(icon.size) + " bytes\n";
  // For store objects the fault says more than the signed size, and after it comes the one-fault
  // summary. For latest.json the run stops at manifest_too_large, so no summary line is expected.
  const std::vector<Case> cases = {
      {"an endless file", served(icon.sha256), endlessChunked, tooLong + "1 fault at " + latest + "\n"},
      {"a trickling endless file", served(icon.sha256), trickling, tooLong + "1 fault at " + latest + "\n"},
      {"an endless pack", served(pack.sha256), endlessChunked,
       "files/" + pack.sha256 + " (pack 1 of 1): size_mismatch: more than " + std::to_string(pack.size) + " bytes\n1 fault at " +
           latest + "\n"},
      {"a file announcing a huge length", served(icon.sha256), announced,
       "files/" + icon.sha256 + ": size_mismatch: Content-Length 1125899906842624, more than " + std::to_string(icon.size) +
           " bytes\n1 fault at " + latest + "\n"},
      {"latest.json announcing a huge length", "/site/kivran-mac/latest.json", announced,
       "latest.json: manifest_too_large: Content-Length 1125899906842624\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = c.reply;
    // Every case reply gets the store cache header, latest.json included, so only the body size is
    // at fault.
    reply.headers = {{"Cache-Control", storeCacheControl}};
    server_.reply(c.path, reply);
    ChildResult site = verifyUrl();
    EXPECT_EQ(site.status, 1);
    EXPECT_EQ(site.err, c.err);
    EXPECT_EQ(site.out, "");
    // After each case the path gets back a handler that serves the real file. Each case then
    // starts from a good site, and the final run checks that the restore worked.
    server_.on(c.path, [path = root() / c.path.substr(std::string("/site/").size())](const HttpRequestRecord&) {
      HttpReply good;
      good.file = path;
      good.headers = {{"Cache-Control", path.filename() == "latest.json" ? latestCacheControl : storeCacheControl}};
      return good;
    });
  }
  EXPECT_EQ(verifyUrl().status, 0);
}

// latest.json comes whole within the total limit, however slowly it trickles in.
TEST_F(VerifyUrlTest, ATricklingLatestJsonEndsAtTheTotalLimit) {
  // Sent one byte every 100 ms, so no single gap comes near the idle limit and only the total
  // limit can end the transfer.
  HttpReply trickling;
  trickling.file = root() / "kivran-mac/latest.json";
  trickling.headers = {{"Cache-Control", latestCacheControl}};
  trickling.piece = 1;
  trickling.pause = 100ms;  // minutes for the whole file, each byte far within the idle limit
  server_.reply("/site/kivran-mac/latest.json", trickling);
  // Runs the command in this process so its settings can be passed in and the total timeout
  // shortened to 1 s times the scale.
  HttpSettings settings = verifyUrlSettings();
  settings.totalTimeout = testing::scaled(1s);
  int status = -1;
  ::testing::internal::CaptureStderr();
  // If the call throws, the capture is released before rethrowing, so a failed run does not leave
  // later standard error captured.
  try {
    status = cli::verifyUrl({"verify", "--url", url(), "--keys", testKeys}, settings);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("latest.json: ", 0), 0u) << err;
  // "imeout" matches both "Timeout" and "timeout".
  EXPECT_NE(err.find("imeout"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvelle::cli
