// A release directory on a loopback server, the running app's bundle beside its work folder, and
// the signing key of the tests: what the client's tests check, stage and fetch against. Used
// from one test thread; the server answers on its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/sha256.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"
#include "tests/testing/code_checks.h"
#include "tests/testing/loopback_server.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle::testing {

// Serves the release from dir_/site under /updates/; the manifest offers 2.5.0 while running
// claims 2.4.1, and the bundle folder exists from construction so paths below it resolve.
class ReleaseSite {
 public:
  static inline const UpdateVersion running{2, 4, 1};

  ReleaseSite() : signer_(testSigner()) {
    server_.serveFolder("/updates/", dir_ / "site");
    manifest_ = UpdateManifest("kivran-mac", "2.5.0", "Contents/MacOS/Kivran");
    std::filesystem::create_directories(app());
  }

  std::filesystem::path app() const { return dir_ / "Kivran.app"; }
  UpdatePaths paths() const { return UpdatePaths(app()); }
  std::string filePath(const UpdateFile& file) const { return "/updates/kivran-mac/files/" + file.sha256; }
  UpdateChannel channel() const { return UpdateChannel{"kivran-mac", server_.url("/updates/"), app()}; }

  // Adds a file to the release (manifest and store) and, when `live` is given, to the running bundle.
  const UpdateFile& add(const std::string& path, const std::string& bytes, bool executable = false,
                        std::optional<std::string> live = std::nullopt) {
    // Stored under its SHA-256 hex in the files folder, which is exactly the path filePath asks
    // the server for; two files with the same bytes share one stored copy.
    manifest_.files.push_back(UpdateFile{path, static_cast<int64_t>(bytes.size()), base::sha256Hex(bytes), executable});
    writeFile(dir_ / "site/kivran-mac/files" / manifest_.files.back().sha256, bytes);
    // The live copy gets mode 0600, which matches neither mode expectStaged demands, so a staged
    // file passes only if staging sets its mode rather than keeping the live one.
    if (live) writeFile(app() / path, *live, std::filesystem::perms(0600));
    return manifest_.files.back();
  }

  // Writes the signed envelope as <product>/latest.json in the served folder; a later publish
  // overwrites it.
  std::string publish(const UpdateManifest& manifest) {
    std::string envelope = UpdateEnvelope::create(manifest, *signer_);
    writeFile(dir_ / "site" / manifest.product / "latest.json", envelope);
    return envelope;
  }

  UpdateClient client(std::shared_ptr<const UpdateCodeCheck> check = std::make_shared<PassingCodeCheck>()) const {
    using namespace std::chrono_literals;
    HttpSettings settings;
    // Every request the client makes is bounded by 5 s without progress and 60 s in all.
    settings.idleTimeout = 5s;
    settings.totalTimeout = 60s;
    settings.userAgent = "Quorvelle-kivran-mac/" + running.shown();
    return UpdateClient(channel(), signer_->asKeys(), makeHttpSession(settings), std::move(check));
  }

  // Publishes the manifest as it stands now, so files added afterwards are not part of this offer.
  UpdateOffer offer() {
    std::string envelope = publish(manifest_);
    return UpdateOffer{manifest_, envelope, false};
  }

  int fileRequests() const {
    int count = 0;
    // starts_with counts 0 or 1 for each recorded request; only stored-file fetches count, not
    // latest.json.
    for (const auto& record : server_.records()) count += record.path.starts_with("/updates/kivran-mac/files/");
    return count;
  }

  std::filesystem::path pendingFile() const { return paths().pendingFile(); }

  void expectStaged(const std::filesystem::path& staged) const {
    for (const UpdateFile& file : manifest_.files) {
      std::filesystem::path path = staged / file.path;
      EXPECT_EQ(base::sha256Hex(readFile(path)), file.sha256) << file.path;
      // Masked with perms::all so only the nine read, write and execute bits are compared: 0755
      // for executables, 0644 otherwise.
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(file.executable ? 0755 : 0644))
          << file.path;
    }
  }

 protected:
  TempDir dir_;
  LoopbackServer server_;
  std::shared_ptr<UpdateSigner> signer_;
  UpdateManifest manifest_;
};

// Runs `body`, which must throw UpdateError `code` with `detail`.
template <typename Body>
void expectUpdateError(Body body, const std::string& code, const std::optional<std::string>& detail) {
  // An exception of any other type is not caught here and reaches the test framework.
  try {
    body();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.code(), code) << error.what();
    EXPECT_EQ(error.detail(), detail) << error.what();
  }
}

}  // namespace quorvelle::testing
