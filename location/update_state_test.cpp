/*
 * Tests that fix how UpdateState reads and writes its state file. Each fixture test gets a fresh
 * temporary folder, and `file` is the bundle's state file path inside it, which does not exist
 * until a test writes it. The tests check that damage of any kind loads as the default state. They
 * check that saves round-trip, keep a fixed member order and layout, and write newer members only
 * once they are set. They check that entries which are not UTF-8 survive through a "base64:" form,
 * and that record and skip keep their rules about skipped versions.
 */
#include "quorvelle/location/update_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "quorvelle/location/update_paths.h"
#include "platform/clock.h"
#include "base/json.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

class UpdateStateTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path file = UpdatePaths(temp / "Quorvelle.app").stateFile();
};

TEST_F(UpdateStateTest, MissingFileGivesDefaultAndSaveWritesAllMembers) {
  EXPECT_EQ(UpdateState::load(file), UpdateState());
  // Loading created nothing, so the save below must make the missing folders itself.
  ASSERT_FALSE(fs::exists(file.parent_path()));
  UpdateState().save(file);
  base::Json json = base::parseJsonObject(testing::readFile(file));
  EXPECT_EQ(json, base::Json::parse(R"({"lastAt": 0, "lastDetail": "", "lastResult": "", "lastShown": false,
      "lastVersion": "", "madePrevious": [], "skipVersions": []})"));
}

TEST_F(UpdateStateTest, LoadsDamagedFilesAsDefault) {
  // Each case is damaged in a different way: broken syntax, a top level that is not an object,
  // trailing text, a number that is not an int64, or any single member of the wrong JSON type. A
  // byte that is not UTF-8 inside the file also counts as damage. One bad member discards the
  // whole file, so the skipVersions in the "lastAt": "x" case are lost too.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "null",
      R"({"lastResult": "ok")",
      R"({"lastResult": "ok"} x)",
      R"({"lastAt": "x", "lastResult": "ok", "lastVersion": "2.4.1", "skipVersions": ["2.4.1"]})",
      R"({"lastAt": 1.5, "lastResult": "ok"})",
      R"({"lastAt": 18446744073709551615, "lastResult": "ok"})",
      R"({"lastShown": 1, "lastResult": "ok"})",
      R"({"lastResult": 7, "lastVersion": "2.4.1"})",
      R"({"skipVersions": "2.4.1", "lastResult": "ok"})",
      R"({"skipVersions": ["2.4.1", 2], "lastResult": "ok"})",
      R"({"madePrevious": {"a": "b"}, "lastResult": "ok"})",
      "{\"lastResult\": \"o\xff\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    testing::writeFile(file, text);
    EXPECT_EQ(UpdateState::load(file), UpdateState());
  }
  // A folder in the file's place is not a regular file, so it loads as the default just like
  // damaged text.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(UpdateState::load(file), UpdateState());
}

TEST_F(UpdateStateTest, MissingOrNullMembersTakeDefaults) {
  // An empty object, a null member and an unknown member are not damage. Absent and null members
  // take their defaults, and unknown members are ignored.
  testing::writeFile(file, "{}");
  EXPECT_EQ(UpdateState::load(file), UpdateState());

  testing::writeFile(file, R"({"skipVersions": ["2.4.1"], "lastResult": null, "unknown": {"x": 1}})");
  UpdateState expected;
  expected.skipVersions = {"2.4.1"};
  EXPECT_EQ(UpdateState::load(file), expected);
}

// state.json files written before the outcome was a typed value hold the same words: each loads as
// its outcome and is saved back as the same word; a word this version does not know loads as no
// outcome (nothing to show, nothing recorded for an interrupted install) and the rest still loads.
TEST_F(UpdateStateTest, StoredOutcomeWordsLoadAndSaveAsTheyWere) {
  // `loaded` is the outcome expected after load, and `saved` is the word expected back in the
  // file. A word that is unknown or differs only in case loads as no outcome and is saved as the
  // empty word.
  struct Case {
    const char* word;
    std::optional<UpdateOutcome> loaded;
    const char* saved;
  };
  const Case cases[] = {
      {"ok", UpdateOutcome::ok, "ok"},
      {"rolled_back", UpdateOutcome::rolledBack, "rolled_back"},
      {"failed", UpdateOutcome::failed, "failed"},
      {"", std::nullopt, ""},
      {"superseded", std::nullopt, ""},
      {"Failed", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.word + "\"");
    // Every other member is filled in, so the test shows that an unknown outcome word leaves them
    // all loaded.
    testing::writeFile(file, std::string(R"({"lastAt": 1712345678901, "lastDetail": "ready_timeout", "lastResult": ")") +
                                 c.word +
                                 R"(", "lastShown": false, "lastVersion": "2.4.1", "madePrevious": ["/p/prev-1"], )"
                                 R"("skipVersions": ["2.4.1"]})");
    const UpdateState state = UpdateState::load(file);
    EXPECT_EQ(state.lastResult, c.loaded);
    EXPECT_EQ(state.lastVersion, "2.4.1");
    EXPECT_EQ(state.lastDetail, "ready_timeout");
    EXPECT_EQ(state.lastAt, 1712345678901);
    EXPECT_EQ(state.skipVersions, std::vector<std::string>{"2.4.1"});
    EXPECT_EQ(state.madePrevious, std::vector<std::string>{"/p/prev-1"});
    // Saving the loaded state writes lastResult again, which is where an unknown word turns into
    // "".
    state.save(file);
    EXPECT_EQ(base::Json::parse(testing::readFile(file))["lastResult"], c.saved);
  }
}

TEST_F(UpdateStateTest, SaveAndLoadRoundTrip) {
  UpdateState state;
  state.lastResult = UpdateOutcome::rolledBack;
  state.lastVersion = "2.4.1";
  // The detail holds escaped quotes and a valid multi-byte UTF-8 sequence, both of which must come
  // back byte for byte.
  state.lastDetail = "ready_timeout: \"quoted\" caf\xc3\xa9";
  state.lastAt = 1712345678901;
  state.lastShown = true;
  state.skipVersions = {"2.4.1", "2.3"};
  state.madePrevious = {"/Applications/.quorvelle-update/Quorvelle/prev-20240101-000000"};
  state.save(file);
  EXPECT_EQ(UpdateState::load(file), state);

  // The last save wins whole.
  UpdateState().save(file);
  EXPECT_EQ(UpdateState::load(file), UpdateState());
}

TEST_F(UpdateStateTest, FreshnessAndRolloutMembersAreWrittenOnlyOnceSet) {
  UpdateState state;
  state.save(file);
  const std::string plain = testing::readFile(file);
  EXPECT_EQ(plain.find("highestIssued"), std::string::npos) << "older files stay as they were";
  EXPECT_EQ(plain.find("rolloutFraction"), std::string::npos);
  // highestIssued is filled here as a map from a name to a millisecond stamp. The text search
  // below checks how a stamp is spelled in the file.
  state.highestIssued = {{"kivran-mac", 1765939200000}, {"kivran-mac-beta", 1765939300000}};
  state.rolloutFraction = 0.25;
  state.save(file);
  const std::string text = testing::readFile(file);
  EXPECT_NE(text.find("\"kivran-mac\": 1765939200000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"rolloutFraction\": 0.25"), std::string::npos) << text;
  EXPECT_EQ(UpdateState::load(file), state);
  // A member of the wrong type makes the whole file unreadable, as for the other members.
  for (const char* bad : {R"({"highestIssued": 5})", R"({"highestIssued": {"a": "x"}})", R"({"rolloutFraction": "x"})"}) {
    testing::writeFile(file, bad);
    EXPECT_EQ(UpdateState::load(file), UpdateState()) << bad;
  }
}

TEST_F(UpdateStateTest, TheInstallChoiceIsWrittenOnlyOnceSetAndNamesItsVersion) {
  UpdateState state;
  state.skipVersions = {"1.5"};
  state.save(file);
  EXPECT_EQ(testing::readFile(file).find("installChoice"), std::string::npos) << "older files stay as they were";
  // Each of the four install times is saved and loaded in turn, so every word of the choice must
  // round-trip.
  for (UpdateInstallTime when : {UpdateInstallTime::now, UpdateInstallTime::onQuit, UpdateInstallTime::nextStart,
                                 UpdateInstallTime::declined}) {
    state.installChoice = UpdateInstallChoice{"2.0", when};
    state.save(file);
    EXPECT_EQ(UpdateState::load(file), state) << installTimeName(when);
  }
  EXPECT_NE(testing::readFile(file).find(R"("installChoice": {
    "version": "2.0",
    "when": "declined"
  })"),
            std::string::npos)
      << testing::readFile(file);
  // isFor compares version text exactly. "2.0" does not match "2.0.0", and an empty choice matches
  // nothing, not even an empty version.
  EXPECT_TRUE(state.installChoice->isFor("2.0"));
  EXPECT_FALSE(state.installChoice->isFor("2.0.0")) << "an answer is for exactly one version text";
  EXPECT_FALSE(UpdateInstallChoice{}.isFor(""));

  // A word a later version may add reads as no answer, and the rest of the file is kept.
  testing::writeFile(file, R"({"installChoice": {"version": "2.0", "when": "on_idle"}, "skipVersions": ["1.5"]})");
  UpdateState later = UpdateState::load(file);
  EXPECT_FALSE(later.installChoice);
  EXPECT_EQ(later.skipVersions, std::vector<std::string>{"1.5"});
  // A choice without a version is dropped and not treated as damage. The wrong JSON types below,
  // however, discard the whole file.
  testing::writeFile(file, R"({"installChoice": {"when": "quit"}})");
  EXPECT_FALSE(UpdateState::load(file).installChoice) << "an answer without its version applies to none";
  // The wrong JSON type is damage, as for every member.
  for (const char* bad : {R"({"installChoice": "quit"})", R"({"installChoice": {"version": 2, "when": "quit"}})",
                          R"({"installChoice": {"version": "2.0", "when": 1}})"}) {
    testing::writeFile(file, bad);
    EXPECT_EQ(UpdateState::load(file), UpdateState()) << bad;
  }
}

TEST_F(UpdateStateTest, SavedFileIsSortedWithPlainSlashes) {
  UpdateState state;
  state.madePrevious = {"/Applications/.quorvelle-update/Quorvelle/prev-20240101-000000"};
  state.save(file);
  std::string text = testing::readFile(file);
  // The file holds exactly what toJSON returns, so toJSON alone defines the saved form.
  EXPECT_EQ(text, state.toJSON());
  // Members must appear in this alphabetical order. Each is searched and checked to lie after the
  // previous one.
  const char* order[] = {"\"lastAt\"", "\"lastDetail\"", "\"lastResult\"", "\"lastShown\"",
                         "\"lastVersion\"", "\"madePrevious\"", "\"skipVersions\""};
  size_t previous = 0;
  for (const char* member : order) {
    SCOPED_TRACE(member);
    size_t at = text.find(member);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
  }
  EXPECT_NE(text.find("\"/Applications/.quorvelle-update/Quorvelle/prev-20240101-000000\""), std::string::npos) << text;
  // Slashes are written plain, never as "\/". Each member sits on its own line with two spaces of
  // indent.
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_NE(text.find("\n  \"lastAt\": 0"), std::string::npos) << text;
}

TEST_F(UpdateStateTest, PathsThatAreNotUtf8RoundTrip) {
  struct Case {
    const char* why;
    std::string entry;
    bool storedAsItStands;
  };
  // Entries that are valid UTF-8 are stored as they are. Every other entry is stored with a
  // "base64:" prefix. So is text that already begins with "base64:", which keeps a load from
  // taking it for an encoded entry.
  const std::vector<Case> cases = {
      {"plain path", "/Applications/.quorvelle-update/Quorvelle/prev-1", true},
      {"UTF-8 path", "/Users/zo\xc3\xab/.quorvelle-update/Quorvelle/prev-1", true},
      {"Latin-1 byte", "/Users/zo\xeb/.quorvelle-update/Quorvelle/prev-1", false},
      {"cut UTF-8 sequence", "/Apps/\xc3/prev-2", false},
      {"bytes that are never UTF-8", std::string("/\xff\xfe\x00\x80", 5), false},
      {"text that looks encoded", "base64:L3g=", false},
      {"prefix alone", "base64:", false},
  };
  UpdateState state;
  for (const Case& c : cases) state.madePrevious.push_back(c.entry);
  state.save(file);
  EXPECT_EQ(UpdateState::load(file).madePrevious, state.madePrevious);

  base::Json json = base::parseJsonObject(testing::readFile(file));
  std::vector<std::string> stored = base::readStringList(json, "madePrevious");
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    if (cases[i].storedAsItStands) {
      EXPECT_EQ(stored[i], cases[i].entry) << "as older versions wrote it";
    } else {
      EXPECT_EQ(stored[i].rfind("base64:", 0), 0u) << stored[i];
      // An encoded entry starts with the prefix, never with '/', so it cannot be read as a real
      // absolute path.
      EXPECT_NE(stored[i].front(), '/') << "never mistaken for a real entry";
    }
  }
}

TEST_F(UpdateStateTest, EntriesWrittenByHandLoadAsTheyStand) {
  // Only a prefix followed by strict base64 is an encoded entry.
  testing::writeFile(file, R"({"madePrevious": ["/p/prev-1", "base64:L3g=", "base64:!!", "relative/prev-2"]})");
  // "base64:!!" is not strict base64, so it loads unchanged. "base64:L3g=" is decoded.
  EXPECT_EQ(UpdateState::load(file).madePrevious,
            (std::vector<std::string>{"/p/prev-1", "/x", "base64:!!", "relative/prev-2"}));
}

TEST_F(UpdateStateTest, TextThatIsNotUtf8IsRepaired) {
  UpdateState state;
  state.lastResult = UpdateOutcome::ok;
  state.lastVersion = "2.4.1";
  state.lastDetail = "cannot remove /Apps/zo\xeb: busy";
  state.skipVersions = {"2.3"};
  state.save(file);
  UpdateState expected = state;
  // On save, the byte that is not UTF-8 in lastDetail became the UTF-8 bytes of the replacement
  // character U+FFFD. Unlike madePrevious, text members are repaired and not preserved.
  expected.lastDetail = "cannot remove /Apps/zo\xef\xbf\xbd: busy";
  EXPECT_EQ(UpdateState::load(file), expected);
}

TEST_F(UpdateStateTest, ABundleUnderAFolderNamedInAnotherEncodingKeepsItsState) {
  // The folder name is not UTF-8, so both the state file's own path and the madePrevious entry
  // carry that byte. The entry must go through the base64 form and still load back equal.
  fs::path folder = temp / "Progr\xe4mme";
  fs::path stateFile = UpdatePaths(folder / "Quorvelle.app").stateFile();
  UpdateState state;
  state.record(UpdateOutcome::ok, "2.4.1", "");
  state.madePrevious = {UpdatePaths(folder / "Quorvelle.app").previous("20240101-000000").parent_path().string()};
  state.save(stateFile);
  EXPECT_EQ(UpdateState::load(stateFile), state);
}

TEST_F(UpdateStateTest, LoadNeitherFollowsALinkNorWaitsOnAFifo) {
  UpdateState saved;
  saved.lastResult = UpdateOutcome::ok;
  fs::path elsewhere = temp / "elsewhere.json";
  saved.save(elsewhere);
  ASSERT_EQ(UpdateState::load(elsewhere), saved);

  fs::create_directories(file.parent_path());
  // The link points to a valid saved state, yet load must refuse it because the state file itself
  // is not a regular file.
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(UpdateState::load(file), UpdateState()) << "a link in the state file's place";
  fs::remove(file);

  // Opening a FIFO for reading with no writer can block. Load must return the default state
  // instead.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return UpdateState::load(file); });
  // Generous: this only tells a return from a wait that never ends.
  if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "load waits for a writer on the FIFO";
    // A writer that comes and goes releases the reader, so the test can end.
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // get() also waits for the load to finish, after the writer above has released it.
  EXPECT_EQ(loading.get(), UpdateState());
}

TEST_F(UpdateStateTest, SaveRaisesFileErrors) {
  testing::writeFile(temp / "blocker", "a file where a folder belongs");
  // A file where a parent folder belongs makes folder creation fail. A folder in the file's own
  // place makes the write fail. Both must surface as filesystem_error.
  EXPECT_THROW(UpdateState().save(temp / "blocker" / "state.json"), fs::filesystem_error);
  fs::create_directories(file);
  EXPECT_THROW(UpdateState().save(file), fs::filesystem_error);
}

TEST(UpdateStateRecordTest, SkipsEachVersionOnceAndComparesAsText) {
  UpdateState state;
  EXPECT_FALSE(state.isSkipped("2.4.1"));
  state.skip("2.4.1");
  state.skip("2.4.1");
  state.skip("2.4.1.0");
  EXPECT_EQ(state.skipVersions, (std::vector<std::string>{"2.4.1", "2.4.1.0"}));
  EXPECT_TRUE(state.isSkipped("2.4.1"));
  EXPECT_TRUE(state.isSkipped("2.4.1.0"));
  EXPECT_FALSE(state.isSkipped("2.4"));
  EXPECT_FALSE(state.isSkipped(""));
}

TEST(UpdateStateRecordTest, RecordsOutcomes) {
  UpdateState state;
  state.lastShown = true;
  state.madePrevious = {"/p/prev-1"};
  // The stamp must fall between these two readings. The check against 1.6e12 rules out seconds
  // being stored.
  int64_t before = platform::nowMillis();
  state.record(UpdateOutcome::rolledBack, "2.4.1", "ready_timeout");
  int64_t after = platform::nowMillis();
  EXPECT_EQ(state.lastResult, UpdateOutcome::rolledBack);
  EXPECT_EQ(state.lastVersion, "2.4.1");
  EXPECT_EQ(state.lastDetail, "ready_timeout");
  EXPECT_FALSE(state.lastShown);
  EXPECT_GE(state.lastAt, before);
  EXPECT_LE(state.lastAt, after);
  EXPECT_GT(state.lastAt, 1'600'000'000'000);  // milliseconds, not seconds
  EXPECT_EQ(state.madePrevious, std::vector<std::string>{"/p/prev-1"});

  struct Step {
    UpdateOutcome result;
    const char* version;
    std::vector<std::string> skip;
  };
  // Only a rolled-back outcome adds its version to skipVersions, and only once. Failed and ok
  // outcomes leave the list alone. A second rollback of "2.4.1" adds nothing. Every record clears
  // lastShown and keeps madePrevious.
  const Step steps[] = {
      {UpdateOutcome::rolledBack, "2.4.1", {"2.4.1"}},
      {UpdateOutcome::failed, "2.5", {"2.4.1"}},
      {UpdateOutcome::ok, "2.6", {"2.4.1"}},
      {UpdateOutcome::rolledBack, "2.4.1.0", {"2.4.1", "2.4.1.0"}},
      {UpdateOutcome::rolledBack, "2.4.1", {"2.4.1", "2.4.1.0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(outcomeName(step.result)) + " " + step.version);
    state.lastShown = true;
    state.record(step.result, step.version, "");
    EXPECT_EQ(state.skipVersions, step.skip);
    EXPECT_FALSE(state.lastShown);
    EXPECT_EQ(state.madePrevious, std::vector<std::string>{"/p/prev-1"});
  }
}

}  // namespace
}  // namespace quorvelle
