#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/os_version.h"
#include "platform/mapped_file.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;

// --- files ---

TEST(Files, WriteAtomicallyCreatesFoldersAndReplaces) {
  testing::TempDir dir;
  fs::path file = dir / "a/b/c/state.json";
  writeFileAtomically(file, "first");
  EXPECT_EQ(readFile(file), "first");
  writeFileAtomically(file, "2");
  EXPECT_EQ(readFile(file), "2");
  writeFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  // Only the target remains: no temporary files beside it.
  std::vector<fs::path> entries(fs::directory_iterator(dir / "a/b/c"), fs::directory_iterator());
  EXPECT_EQ(entries, std::vector<fs::path>{file});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms(0600), fs::perms(0600));
}

TEST(Files, WriteFailuresArePlatformErrors) {
  testing::TempDir dir;
  testing::writeFile(dir / "plain", "x");
  EXPECT_THROW(writeFileAtomically(dir / "plain/inner", "y"), fs::filesystem_error);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(writeFileAtomically(dir / "folder", "y"), fs::filesystem_error);
  EXPECT_THROW(readFile(dir / "missing"), fs::filesystem_error);
}

TEST(Files, ExistenceAndQuietRemoval) {
  testing::TempDir dir;
  fs::create_symlink("nowhere", dir / "dangling");
  EXPECT_TRUE(itemExists(dir / "dangling"));
  EXPECT_FALSE(itemExists(dir / "missing"));
  testing::writeFile(dir / "tree/x/y", "1");
  removeQuietly(dir / "tree");
  EXPECT_FALSE(itemExists(dir / "tree"));
  removeQuietly(dir / "tree");  // nothing there: no error
}

TEST(Files, CreationProbeNeverWritesThroughALink) {
  testing::TempDir dir;
  testing::writeFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "probe");
  EXPECT_TRUE(canCreateFile(dir / "probe"));
  EXPECT_EQ(readFile(dir / "target"), "keep");
  EXPECT_FALSE(itemExists(dir / "probe"));  // the planted link is gone and so is the probe
  EXPECT_FALSE(canCreateFile(dir / "missing/probe"));
  EXPECT_TRUE(mayWrite(dir.path()));
  EXPECT_FALSE(mayExecute(dir / "target"));
  EXPECT_EQ(removeFile(dir / "target"), 0);
  EXPECT_EQ(removeFile(dir / "target"), ENOENT);
}

// --- mapped files ---

// Whatever happens to a file after its private copy was made, the copy reads as the file did, and
// the copy leaves no name behind in its folder.
TEST(MappedFile, APrivateCopyKeepsWhatTheFileHeld) {
  testing::TempDir dir;
  const std::string old(300000, 'o');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& file) { fs::resize_file(file, 10); }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
      {"written in place", [](const fs::path& file) { testing::writeFile(file, std::string(400000, 'n')); }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
  };
  fs::create_directories(dir / "scratch");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir / "file", old);
    std::optional<MappedFile> copy = MappedFile::openPrivateCopy(dir / "file", dir / "scratch");
    ASSERT_TRUE(copy);
    c.change(dir / "file");
    // Every byte is touched after the change: a mapping of the file itself dies here when it shrank.
    EXPECT_EQ(std::string_view(copy->data(), copy->size()), old);
    copy->release();
    EXPECT_EQ(std::string_view(copy->data(), copy->size()), old) << "read in again from the copy";
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  }
}

// What is a usable file is the patch reference's test; here, the copy's own failure.
TEST(MappedFile, NoPlaceForThePrivateCopyIsNoCopy) {
  testing::TempDir dir;
  testing::writeFile(dir / "file", "x");
  EXPECT_FALSE(MappedFile::openPrivateCopy(dir / "file", dir / "missing"));
  EXPECT_FALSE(MappedFile::openPrivateCopy(dir / "file", dir / "file"));
}

TEST(SystemVersionSeam, TheOverrideWinsUntilItIsTakenBack) {
  const std::string own = systemVersion();
  overrideSystemVersion("14.5");
  EXPECT_EQ(systemVersion(), "14.5");
  overrideSystemVersion(std::nullopt);
  EXPECT_EQ(systemVersion(), own);
  EXPECT_EQ(own, readSystemVersion());
  // This platform always tells: the distribution's version or the kernel's release.
  EXPECT_FALSE(own.empty());
}

}  // namespace
}  // namespace quorvelle::platform
