/*
 * Checks the journal against real script bundles in a temporary folder: that a hand-written
 * journal without marks or a start loads and matches bundles by identity, that marks and start
 * members are written only when set and read back, which phase words load, and that a rewritten
 * information list breaks a bundle's identity while a rename keeps it.
 */
#include "install/install_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "tests/testing/script_bundle.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(InstallJournalTest, AnOlderHelpersJournalLoadsAndKnowsBundlesByInodeAlone) {
  TempDir dir;
  const fs::path app = testing::makeScriptBundle(dir / "Apps", testing::ScriptMode::signalsReady, "1.0", dir / "marker");
  const platform::ItemId id = *platform::itemId(app);
  // The old bundle gets the real device and inode of `app`; the new one gets device 1 and inode 2,
  // which `app` does not have.
  testing::writeFile(dir / "install.json",
                     "{\"at\": 5, \"newBundle\": {\"device\": 1, \"inode\": 2}, \"oldBundle\": {\"device\": " +
                         std::to_string(id.device) + ", \"inode\": " + std::to_string(id.inode) +
                         "}, \"phase\": \"install\", \"stamp\": \"20260101-000000\", \"version\": \"2.0\"}");
  auto journal = InstallJournal::load(dir / "install.json");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->oldBundle.mark, "");
  EXPECT_FALSE(journal->started);
  // With no mark in the record, device and inode alone decide, so the real bundle matches and the
  // made-up one does not.
  EXPECT_TRUE(journal->oldBundle.isAt(app));
  EXPECT_FALSE(journal->newBundle.isAt(app));
}

TEST(InstallJournalTest, MarksAndTheStartAreWrittenOnlyWhenSetAndReadBack) {
  TempDir dir;
  const fs::path app = testing::makeScriptBundle(dir / "Apps", testing::ScriptMode::signalsReady, "1.0", dir / "marker");
  InstallJournal journal;
  journal.version = "2.0";
  // Only the new bundle, taken from the real `app`, carries a mark; the old one is written without
  // it.
  journal.oldBundle = {{1, 2}, ""};
  journal.newBundle = *JournalBundle::at(app);
  journal.save(dir / "install.json");
  std::string text = testing::readFile(dir / "install.json");
  EXPECT_EQ(text.find("started"), std::string::npos) << text;
  // find equals rfind when "mark" occurs at most once, so the mark-less old bundle must not add a
  // second one.
  EXPECT_EQ(text.find("mark"), text.rfind("mark")) << "only the bundle that has one carries a mark:\n" << text;

  // pid and pidStart are 0 and healthCheck keeps its false default, so save leaves out all three.
  journal.started = JournalStart{"token", 0, 0};
  journal.save(dir / "install.json");
  text = testing::readFile(dir / "install.json");
  EXPECT_EQ(text.find("pid"), std::string::npos) << "a start that has not returned names no process:\n" << text;
  EXPECT_EQ(text.find("healthCheck"), std::string::npos) << "a start the user sees reads as an older helper's:\n" << text;
  // Nonzero values and health-check mode make save write every member, which the load below must
  // return unchanged.
  journal.started = JournalStart{"token", 4242, 77, true};
  journal.save(dir / "install.json");
  auto loaded = InstallJournal::load(dir / "install.json");
  ASSERT_TRUE(loaded && loaded->started);
  EXPECT_EQ(loaded->started->token, "token");
  EXPECT_EQ(loaded->started->pid, 4242);
  EXPECT_EQ(loaded->started->pidStart, 77u);
  EXPECT_TRUE(loaded->started->healthCheck);
  EXPECT_EQ(loaded->newBundle.mark, journal.newBundle.mark);
  EXPECT_TRUE(loaded->newBundle.isAt(app));
}

// The phase is stored as a word; a journal with any other word is damaged and not acted on.
TEST(InstallJournalTest, PhaseWordsLoadAsTheirPhaseAndAnyOtherWordIsDamage) {
  TempDir dir;
  struct Case {
    const char* word;
    std::optional<JournalPhase> phase;
  };
  // The empty word and a word differing only in case are refused like an unknown one.
  const Case cases[] = {
      {"install", JournalPhase::install}, {"rollback", JournalPhase::rollback}, {"", std::nullopt},
      {"rolled_back", std::nullopt},      {"Rollback", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    testing::writeFile(dir / "install.json", std::string("{\"at\": 5, \"newBundle\": {\"device\": 1, \"inode\": 2}, "
                                                         "\"oldBundle\": {\"device\": 1, \"inode\": 3}, \"phase\": \"") +
                                                 c.word + "\", \"stamp\": \"20260101-000000\", \"version\": \"2.0\"}");
    std::optional<InstallJournal> journal = InstallJournal::load(dir / "install.json");
    ASSERT_EQ(journal.has_value(), c.phase.has_value());
    if (!journal) continue;
    EXPECT_EQ(journal->phase, *c.phase);
    // Saving again must write the same word back, checked in the file's text.
    journal->save(dir / "install.json");
    EXPECT_NE(testing::readFile(dir / "install.json").find(std::string("\"phase\": \"") + c.word + "\""),
              std::string::npos);
  }
}

TEST(InstallJournalTest, ACopyInTheSamePlaceIsNotTheBundle) {
  TempDir dir;
  const fs::path app = testing::makeScriptBundle(dir / "Apps", testing::ScriptMode::signalsReady, "1.0", dir / "marker");
  JournalBundle bundle = *JournalBundle::at(app);
  ASSERT_FALSE(bundle.mark.empty());
  // The same folder with its information list written anew, as a fresh copy would have it.
  const std::string plist = testing::readFile(app / "Contents/Info.plist");
  // The hard link keeps the old file's inode in use, so the rewritten file must get another and
  // its mark changes while the bundle folder keeps its device and inode.
  fs::create_hard_link(app / "Contents/Info.plist", dir / "kept.plist");  // its inode stays taken
  fs::remove(app / "Contents/Info.plist");
  testing::writeFile(app / "Contents/Info.plist", plist);
  EXPECT_FALSE(bundle.isAt(app));
  // A rename keeps the mark.
  bundle = *JournalBundle::at(app);
  fs::rename(app, dir / "Moved.app");
  EXPECT_TRUE(bundle.isAt(dir / "Moved.app"));
}

}  // namespace
}  // namespace quorvelle
