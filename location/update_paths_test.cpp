#include "quorvelle/location/update_paths.h"

#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

TEST(UpdatePathsTest, StandardisesTheBundleLocation) {
  struct Case {
    const char* app;
    const char* live;
  };
  const Case cases[] = {
      {"/Applications/Quorvelle.app", "/Applications/Quorvelle.app"},
      {"/Applications/Quorvelle.app/", "/Applications/Quorvelle.app"},
      {"/Applications/./Quorvelle.app//", "/Applications/Quorvelle.app"},
      {"/Users/x/../../Applications/Quorvelle.app", "/Applications/Quorvelle.app"},
      {"/Applications//Quorvelle.app///", "/Applications/Quorvelle.app"},
      {"/", "/"},
      {"/..", "/"},
      {"/../../x.app/.", "/x.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(UpdatePaths(c.app).live().string(), c.live);
    EXPECT_EQ(standardised(c.app).string(), c.live);
  }
}

TEST(UpdatePathsTest, RelativeLocationsStartAtTheCurrentFolder) {
  fs::path here = fs::current_path();
  EXPECT_EQ(UpdatePaths("Quorvelle.app").live(), here / "Quorvelle.app");
  EXPECT_EQ(UpdatePaths("./a/../Quorvelle.app/").live(), here / "Quorvelle.app");
  EXPECT_EQ(UpdatePaths("..").live(), here.parent_path());
}

TEST(UpdatePathsTest, LeavesSymbolicLinksAsTheyAre) {
  testing::TempDir temp;
  fs::create_directories(temp / "real" / "inner");
  fs::create_directory_symlink(temp / "real" / "inner", temp / "link");
  EXPECT_EQ(UpdatePaths(temp / "link" / "Quorvelle.app").live(), temp / "link" / "Quorvelle.app");
  // ".." is taken lexically, not through the link's target.
  EXPECT_EQ(UpdatePaths(temp / "link" / ".." / "Quorvelle.app").live(), temp / "Quorvelle.app");
}

TEST(UpdatePathsTest, NamesComeFromTheLastComponent) {
  struct Case {
    const char* app;
    const char* bundleName;
    const char* name;
    const char* workFolder;
  };
  const Case cases[] = {
      {"/Applications/Quorvelle.app", "Quorvelle.app", "Quorvelle", "/Applications/.quorvelle-update/Quorvelle"},
      {"/Applications/Quorvelle.app/", "Quorvelle.app", "Quorvelle", "/Applications/.quorvelle-update/Quorvelle"},
      {"/Applications/./Quorvelle.app//", "Quorvelle.app", "Quorvelle", "/Applications/.quorvelle-update/Quorvelle"},
      {"/Applications/Quorvelle Beta.app", "Quorvelle Beta.app", "Quorvelle Beta", "/Applications/.quorvelle-update/Quorvelle Beta"},
      {"/opt/My.Tool.app", "My.Tool.app", "My.Tool", "/opt/.quorvelle-update/My.Tool"},
      {"/opt/Quorvelle", "Quorvelle", "Quorvelle", "/opt/.quorvelle-update/Quorvelle"},
      {"/opt/Quorvelle.", "Quorvelle.", "Quorvelle", "/opt/.quorvelle-update/Quorvelle"},
      // The extension starts at the last "." even when that is the first character.
      {"/opt/.hidden", ".hidden", "", "/opt/.quorvelle-update/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    UpdatePaths paths(c.app);
    EXPECT_EQ(paths.bundleName(), c.bundleName);
    EXPECT_EQ(paths.name(), c.name);
    EXPECT_EQ(paths.workFolder().string(), c.workFolder);
  }
}

TEST(UpdatePathsTest, DerivesEveryPlaceInTheWorkFolder) {
  UpdatePaths paths("/Applications/Quorvelle.app");
  const std::pair<fs::path, const char*> cases[] = {
      {paths.parent(), "/Applications"},
      {paths.stateFile(), "/Applications/.quorvelle-update/Quorvelle/state.json"},
      {paths.pendingFile(), "/Applications/.quorvelle-update/Quorvelle/pending.json"},
      {paths.logFile(), "/Applications/.quorvelle-update/Quorvelle/update.log"},
      {paths.offFile(), "/Applications/.quorvelle-update/Quorvelle/no_updates"},
      {paths.helperFolder(), "/Applications/.quorvelle-update/Quorvelle/helper"},
      {paths.staged("2.4.1"), "/Applications/.quorvelle-update/Quorvelle/update-2.4.1/Quorvelle.app"},
      {paths.previous("20240102-030405"), "/Applications/.quorvelle-update/Quorvelle/prev-20240102-030405/Quorvelle.app"},
      {paths.failed("2.4.1", "20240102-030405"),
       "/Applications/.quorvelle-update/Quorvelle/failed-2.4.1-20240102-030405/Quorvelle.app"},
      // A file directly in the work folder, not in a subfolder of its own.
      {paths.readyFile("0f8fad5b-d9cb-469f-a165-70867728950e"),
       "/Applications/.quorvelle-update/Quorvelle/ready-0f8fad5b-d9cb-469f-a165-70867728950e"},
      // Text arguments stand as given, even when they look like paths.
      {paths.staged("a b/../c"), "/Applications/.quorvelle-update/Quorvelle/update-a b/../c/Quorvelle.app"},
  };
  for (const auto& [place, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(place.string(), expected);
  }
  EXPECT_EQ(paths.readyFile("t").parent_path(), paths.workFolder());
}

TEST(UpdatePathsTest, RecognisesItsOwnPreviousFoldersAndReadyFiles) {
  const UpdatePaths paths("/Applications/Quorvelle.app");
  EXPECT_TRUE(paths.isPreviousFolder(paths.previous("20261217-062000").parent_path()));
  EXPECT_TRUE(UpdatePaths::isReadyFile(paths.readyFile("a1")));
  struct Case {
    const char* path;
    bool previous;
    bool ready;
  };
  const Case cases[] = {
      {"/Applications/.quorvelle-update/Quorvelle/prev-x", true, false},
      {"/Applications/.quorvelle-update/Quorvelle/prev-", true, false},
      {"/Applications/.quorvelle-update/Quorvelle/failed-2.0-x", false, false},
      {"/Applications/.quorvelle-update/Other/prev-x", false, false},          // another bundle's
      {"/Applications/.quorvelle-update/Quorvelle/sub/prev-x", false, false},  // not directly inside
      {"/Applications/prev-x", false, false},
      {"/Applications/.quorvelle-update/Quorvelle/ready-1", false, true},
      {"/Users/x/.quorvelle-update/Other/ready-1", false, true},  // any bundle's work folder
      {"/Applications/.quorvelle-update/ready-1", false, false},
      {"/Applications/.quorvelle-update/Quorvelle/x-ready-1", false, false},
      {"/Applications/Quorvelle/ready-1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths.isPreviousFolder(c.path), c.previous);
    EXPECT_EQ(UpdatePaths::isReadyFile(c.path), c.ready);
  }
}

TEST(UpdatePathsTest, ComputingPlacesTouchesNothing) {
  testing::TempDir temp;
  fs::create_directories(temp / "Quorvelle.app");
  std::string before = testing::treeSnapshot(temp.path());
  UpdatePaths paths(temp / "Quorvelle.app");
  (void)paths.workFolder();
  (void)paths.stateFile();
  (void)paths.helperFolder();
  (void)paths.staged("2.4.1");
  (void)paths.previous("s");
  (void)paths.failed("2.4.1", "s");
  (void)paths.readyFile("t");
  EXPECT_EQ(testing::treeSnapshot(temp.path()), before);
  EXPECT_FALSE(fs::exists(paths.workFolder()));
}

}  // namespace
}  // namespace quorvelle
