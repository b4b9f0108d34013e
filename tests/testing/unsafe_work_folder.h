// Work folders out of this user's sole control, for tests of whatever refuses them. Header only:
// it reaches the location and service layers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "quorvelle/location/update_paths.h"
#include "service/replace_check.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::testing {

// Ways the work folder can be out of this user's sole control, each from a fresh start and each
// with a file planted in the folder as the app sees it, which a refusal must leave alone. `body`
// gets the folder that is refused. Cases that give a folder to another account need root.
inline void forEachUnsafeWorkFolder(const UpdatePaths& paths, const std::filesystem::path& elsewhere,
                                    const std::function<void(const std::filesystem::path& refused)>& body) {
  namespace fs = std::filesystem;
  const fs::path top = paths.workFolder().parent_path();
  const fs::path work = paths.workFolder();
  auto makePrivate = [&] {
    fs::create_directories(work);
    fs::permissions(top, fs::perms(0700));
    fs::permissions(work, fs::perms(0700));
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<fs::path()> spoil;
  };
  const std::vector<Case> cases = {
      {"the top folder belongs to another account", true,
       [&] {
         makePrivate();
         EXPECT_EQ(::chown(top.c_str(), 65534, 65534), 0);
         return top;
       }},
      {"the work folder belongs to another account", true,
       [&] {
         makePrivate();
         EXPECT_EQ(::chown(work.c_str(), 65534, 65534), 0);
         return work;
       }},
      {"the top folder is open to everyone", false,
       [&] {
         makePrivate();
         fs::permissions(top, fs::perms(0777));
         return top;
       }},
      {"the work folder is open to everyone", false,
       [&] {
         makePrivate();
         fs::permissions(work, fs::perms(0777));
         return work;
       }},
      {"the top folder is a link to a folder", false,
       [&] {
         fs::create_directories(elsewhere / work.filename());
         fs::create_directory_symlink(elsewhere, top);
         return top;
       }},
      {"the work folder is a link to a folder", false,
       [&] {
         fs::create_directories(top);
         fs::permissions(top, fs::perms(0700));
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, work);
         return work;
       }},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      ++skipped;
      continue;
    }
    fs::remove_all(top);
    fs::remove_all(elsewhere);
    fs::path refused = c.spoil();
    testing::writeFile(work / UpdateReplaceCheck::probeName, "planted");
    testing::writeFile(work / "pending.json", "planted");
    body(refused);
  }
  fs::remove_all(top);
  fs::remove_all(elsewhere);
  if (skipped > 0) GTEST_SKIP() << "not root, so no folder can be given to another account: " << skipped << " cases not run";
}

}  // namespace quorvelle::testing
