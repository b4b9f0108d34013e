/*
 * Tests the self-check and how it holds back the ready signal. A release signed with the built-in
 * key and a bundle holding an executable helper pass. Each way to spoil either one gives a reason
 * that names its check, keeps signal from writing the ready file and leaves that reason as the
 * note beside it. The note reader is also shown to cut and escape what it reads into one log line.
 */
#include "install/update_self_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "quorvelle/install/update_ready.h"
#include "quorvelle/release/update_envelope.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/test_signer.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The same manifest every time, so envelopes differ only in who signed them.
UpdateManifest release() {
  UpdateManifest manifest("kivran-mac", "2.0", "Contents/MacOS/Quorvelle");
  manifest.files.push_back({"Contents/MacOS/Quorvelle", 1, std::string(64, 'a'), true});
  return manifest;
}

// A work folder with the envelope the new version came from and a bundle with its helper, as the
// helper leaves them while it waits for the ready signal.
class UpdateSelfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    testing::writeFile(pending, UpdateEnvelope::create(release(), *testing::testSigner()));
    testing::writeFile(helper, "#!/bin/sh\n", fs::perms(0755));
  }

  TempDir dir;
  fs::path work = dir / ".quorvelle-update" / "Quorvelle";
  fs::path pending = work / "pending.json";
  fs::path bundle = dir / "Quorvelle.app";
  fs::path helper = bundle / UpdateSelfCheck::helperPath;
  // The fixture never creates this file; the failure cases check that it stays absent.
  fs::path ready = work / "ready-0b5f";
};

TEST_F(UpdateSelfCheckTest, PassesWithTheSigningKeyBuiltInAndTheHelperInTheBundle) {
  EXPECT_EQ(UpdateSelfCheck::run(work, bundle, *UpdateKeys::builtIn()), std::nullopt);
  // Signed by a key this build does not know as well as by its own: the release still opens.
  testing::writeFile(pending, UpdateEnvelope::create(release(), {UpdateSigner::generate(), testing::testSigner()}));
  EXPECT_EQ(UpdateSelfCheck::run(work, bundle, *UpdateKeys::builtIn()), std::nullopt);
}

TEST_F(UpdateSelfCheckTest, EachFailureNamesItsCheckAndKeepsTheSignalBack) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string begins;
  };
  const std::vector<Case> cases = {
      {"signed by a key the build does not trust",
       [&] { testing::writeFile(pending, UpdateEnvelope::create(release(), *UpdateSigner::generate())); },
       "keys check: the built-in keys do not open the release it came from (signature_invalid: "},
      {"no envelope in the work folder", [&] { fs::remove(pending); }, "keys check: "},
      {"an envelope that is no JSON", [&] { testing::writeFile(pending, "{"); }, "keys check: "},
      {"no helper", [&] { fs::remove(helper); }, "helper check: no helper program at " + helper.string()},
      {"a helper that is no program", [&] { fs::permissions(helper, fs::perms(0644)); }, "helper check: "},
      {"a folder in the helper's place", [&] { fs::remove(helper); fs::create_directories(helper); }, "helper check: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs again in each case to restore pending.json and the helper that the previous case
    // spoiled.
    SetUp();
    c.spoil();
    auto failed = UpdateSelfCheck::run(work, bundle, *UpdateKeys::builtIn());
    ASSERT_TRUE(failed.has_value());
    // rfind with position 0 returns 0 only when the reason begins with the expected prefix.
    EXPECT_EQ(failed->rfind(c.begins, 0), 0u) << *failed;

    const Environment environment = {{UpdateReady::variable, ready.string()}};
    EXPECT_FALSE(UpdateReady::signal(environment, false, bundle));
    EXPECT_FALSE(fs::exists(ready)) << "a version that cannot update again never says it is up";
    // The note read back is exactly the reason run gave, so the helper can name the failed check.
    EXPECT_EQ(UpdateSelfCheck::readNote(ready), failed);
    fs::remove(UpdateSelfCheck::noteFile(ready));
    // Removing the whole bundle lets the next SetUp write the helper fresh, even after a folder
    // was put in its place.
    fs::remove_all(bundle);
  }
  // pending.json is intact after the last case, so the keys check passes and the missing bundle is
  // what fails.
  auto outside = UpdateSelfCheck::run(work, std::nullopt, *UpdateKeys::builtIn());
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(*outside, "helper check: the program is not inside an app bundle");
}

TEST_F(UpdateSelfCheckTest, TheNoteIsReadAsOneBoundedLogLine) {
  EXPECT_EQ(UpdateSelfCheck::readNote(ready), std::nullopt);
  // 5000 bytes behind a newline: the newline tests escaping and the length tests the cut.
  testing::writeFile(UpdateSelfCheck::noteFile(ready), "keys check: x\nforged line" + std::string(5000, 'y'));
  auto note = UpdateSelfCheck::readNote(ready);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->find('\n'), std::string::npos);
  EXPECT_EQ(note->rfind("keys check: x\\nforged line", 0), 0u);
  // Cut to 1024 bytes before escaping, the note stays under 2048 bytes even though escaping
  // lengthens it.
  EXPECT_LT(note->size(), 2 * UpdateSelfCheck::maxNote) << "cut before it is escaped";
}

}  // namespace
}  // namespace quorvelle
