/*
 * Exercises UpdateFiles against real files in a temporary folder: the order, kinds, sizes and
 * modes that list reports, and how it treats links, sockets, fifos and missing or unreadable
 * folders; hash and copyData checked against a one-shot SHA-256 at sizes around the chunk
 * boundary; how copyData replaces the destination and reports errors; and hex. Expected digests
 * come from base::Sha256 over the same bytes, so the streamed and one-shot results must agree.
 * Some tests change process-wide state (umask, file size limit, a signal handler, a forked child's
 * user id) and either restore it afterwards or keep it inside the child.
 */
#include "release/update_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/sha256.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using UpdateFiles::Item;
using UpdateFiles::Kind;

// Digest that hash and copyData must give for zero-byte content, checked against the empty file f0
// and the empty copy below.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reference digest taken in one call over the whole buffer, against which the chunked readers are
// compared.
std::string oneShot(std::string_view bytes) {
  auto digest = base::Sha256::of(bytes);
  return base::hexOf(digest.data(), digest.size());
}

// Reduces a listing to its paths so that the whole order can be compared as one vector.
std::vector<std::string> pathsOf(const std::vector<Item>& items) {
  std::vector<std::string> paths;
  for (const Item& item : items) paths.push_back(item.path);
  return paths;
}

TEST(UpdateFilesList, SortsByUtf16UnitsWithKindsSizesAndModes) {
  TempDir dir;
  writeFile(dir / "Contents/a", "xyz", fs::perms(0644));
  writeFile(dir / "Contents/A", "", fs::perms(0755));
  writeFile(dir / "a-b", "1");
  writeFile(dir / "a/b", "12");
  writeFile(dir / ".hidden/.file", "h", fs::perms(0600));
  writeFile(dir / "\xEF\xBD\x81", "");          // U+FF41
  writeFile(dir / "\xF0\x9F\x98\x80", "");      // U+1F600: a surrogate pair sorts below U+FF41
  fs::create_directories(dir / "empty/sub");

  std::vector<Item> items = UpdateFiles::list(dir.path());
  // Order traced: '.' (0x2E) sorts before 'C' and 'A' before 'a'; "a" < "a-b" < "a/b" because a
  // prefix comes first and '-' (0x2D) is below '/' (0x2F); each folder precedes its contents. The
  // four-byte character starts with a high surrogate in UTF-16, below U+FF41, although its UTF-8
  // bytes would sort above.
  EXPECT_EQ(pathsOf(items), (std::vector<std::string>{".hidden", ".hidden/.file", "Contents", "Contents/A",
                                                      "Contents/a", "a", "a-b", "a/b", "empty", "empty/sub",
                                                      "\xF0\x9F\x98\x80", "\xEF\xBD\x81"}));
  EXPECT_EQ(items[3], (Item{"Contents/A", Kind::file, 0, 0755}));
  EXPECT_EQ(items[4], (Item{"Contents/a", Kind::file, 3, 0644}));
  EXPECT_EQ(items[1], (Item{".hidden/.file", Kind::file, 1, 0600}));
  // Index 9 is "empty/sub": a folder with nothing in it is still listed.
  EXPECT_EQ(items[9].kind, Kind::directory);
}

TEST(UpdateFilesList, EmptyFolderAndFolderOfFolders) {
  TempDir dir;
  EXPECT_TRUE(UpdateFiles::list(dir.path()).empty());
  // Nested folders with no files yield only directory items, one for each level.
  fs::create_directories(dir / "x/y");
  for (const Item& item : UpdateFiles::list(dir.path())) EXPECT_EQ(item.kind, Kind::directory) << item.path;
}

TEST(UpdateFilesList, LinksAreListedButNeverFollowed) {
  TempDir dir;
  writeFile(dir / "outside/secret", "s");
  writeFile(dir / "bundle/Contents/file", "f");
  // The directory link points outside the bundle; "secret" must not show up, because list does not
  // descend into links.
  fs::create_directory_symlink(dir / "outside", dir / "bundle/Contents/dirlink");
  fs::create_symlink("file", dir / "bundle/Contents/filelink");
  fs::create_symlink("nowhere", dir / "bundle/dangling");

  std::vector<Item> items = UpdateFiles::list(dir / "bundle");
  EXPECT_EQ(pathsOf(items), (std::vector<std::string>{"Contents", "Contents/dirlink", "Contents/file",
                                                      "Contents/filelink", "dangling"}));
  EXPECT_EQ(items[1].kind, Kind::link);
  // A link's size is the length of its target text, which here is the absolute path it was made
  // with.
  EXPECT_EQ(items[1].size, static_cast<int64_t>((dir / "outside").string().size()));  // the link's own size
  EXPECT_EQ(items[3].kind, Kind::link);
  EXPECT_EQ(items[4].kind, Kind::link);
}

TEST(UpdateFilesList, FollowsALinkAtTheFolderItself) {
  TempDir dir;
  writeFile(dir / "real/file", "f");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // Only `folder` itself is resolved: a link given as the folder lists the real folder's contents,
  // with paths relative to it.
  EXPECT_EQ(pathsOf(UpdateFiles::list(dir / "alias")), std::vector<std::string>{"file"});
}

TEST(UpdateFilesList, SocketsAreOther) {
  TempDir dir;
  fs::path socketPath = dir / "sock";
  // Binding a Unix socket leaves a socket file at socketPath, and that file stays after the
  // descriptor is closed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size; the path plus its terminator must fit for strcpy to stay inside it.
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // A fifo is a second kind that is neither file, directory nor link; "fifo" sorts before "sock",
  // and both must map to other.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::vector<Item> items = UpdateFiles::list(dir.path());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, Kind::other);
  EXPECT_EQ(items[1].kind, Kind::other);
}

TEST(UpdateFilesList, MissingOrNonFolderIsStagedMissing) {
  TempDir dir;
  writeFile(dir / "file", "x");
  fs::create_symlink("nowhere", dir / "dangling");
  // A missing path, a regular file and a dangling link all count as not a directory; the detail is
  // the path exactly as it was passed.
  for (const fs::path& path : {dir / "missing", dir / "file", dir / "dangling"}) {
    try {
      UpdateFiles::list(path);
      ADD_FAILURE() << path;
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "staged_missing");
      EXPECT_EQ(error.detail(), path.string());
    }
  }
}

TEST(UpdateFilesList, UnreadableSubfolderIsAPlatformError) {
  TempDir dir;
  fs::create_directories(dir / "locked/inner");
  // The parent stays readable so that only "locked", which has no permissions at all, refuses to
  // be opened.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "locked", fs::perms::none);
  // Root reads every folder, so the listing runs in a child without privileges when needed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group. Exit code 0 means a permission error naming "locked"; 3 to 6 each mark a
    // different other outcome.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      UpdateFiles::list(dir.path());
    } catch (const fs::filesystem_error& error) {
      ::_exit(error.code() == std::errc::permission_denied && error.path1() == dir / "locked" ? 0 : 4);
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED rules out a child that was killed by a signal before it could report.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateFilesHash, MatchesOneShotAcrossChunkBoundaries) {
  TempDir dir;
  const size_t chunk = UpdateFiles::chunkSize;
  ASSERT_EQ(chunk, 1048576u);
  // The sizes cover an empty read, a partial first chunk, an exact chunk, one byte into a second
  // chunk, and several full chunks followed by a tail.
  for (size_t size : {size_t(0), size_t(1), chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
    std::string bytes(size, '\0');
    // Bytes vary with their position, so a chunk hashed at the wrong offset or read twice would
    // change the digest.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    fs::path file = dir / ("f" + std::to_string(size));
    writeFile(file, bytes);
    EXPECT_EQ(UpdateFiles::hash(file), oneShot(bytes)) << size;
  }
  EXPECT_EQ(UpdateFiles::hash(dir / "f0"), kEmptySha256);
}

TEST(UpdateFilesHash, MissingFileOrFolderIsAPlatformError) {
  TempDir dir;
  EXPECT_THROW(UpdateFiles::hash(dir / "missing"), fs::filesystem_error);
  EXPECT_THROW(UpdateFiles::hash(dir.path()), fs::filesystem_error);  // reading a folder fails
}

TEST(UpdateFilesCopy, CopiesHashesAndReplacesLongerFileWithDefaultMode) {
  TempDir dir;
  // One chunk plus five bytes makes the second read a short one; the 'z' at index 7 marks the
  // first chunk.
  std::string bytes(UpdateFiles::chunkSize + 5, 'q');
  bytes[7] = 'z';
  writeFile(dir / "from", bytes, fs::perms(0755));
  // The destination starts three chunks long, so a copy that did not truncate would leave trailing
  // 'o' bytes for the content check to find.
  writeFile(dir / "to", std::string(3 * UpdateFiles::chunkSize, 'o'), fs::perms(0700));

  // With umask 022 a newly created file gets 0644, the mode expected below; neither the source's
  // 0755 nor the old destination's 0700 carries over.
  mode_t old = ::umask(022);
  std::string digest = UpdateFiles::copyData(dir / "from", dir / "to");
  ::umask(old);
  EXPECT_EQ(digest, oneShot(bytes));
  EXPECT_EQ(testing::readFile(dir / "to"), bytes);
  EXPECT_EQ(fs::status(dir / "to").permissions(), fs::perms(0644));
}

TEST(UpdateFilesCopy, EmptyFileAndLinkAtDestination) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "victim", "keep");
  // The destination is a link to "victim", and victim's content must survive the copy.
  fs::create_symlink(dir / "victim", dir / "to");
  EXPECT_EQ(UpdateFiles::copyData(dir / "empty", dir / "to"), kEmptySha256);
  // The link is replaced by a file; what it pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "to")));
  EXPECT_EQ(testing::readFile(dir / "to"), "");
  EXPECT_EQ(testing::readFile(dir / "victim"), "keep");
}

TEST(UpdateFilesCopy, FailuresArePlatformErrors) {
  TempDir dir;
  writeFile(dir / "from", "x");
  // A missing source creates nothing.
  EXPECT_THROW(UpdateFiles::copyData(dir / "missing", dir / "to"), fs::filesystem_error);
  // symlink_status checks the name itself, so even a dangling link left at "to" would be caught.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to")));
  // The destination's folder is missing, or the destination is a folder.
  EXPECT_THROW(UpdateFiles::copyData(dir / "from", dir / "no/such/to"), fs::filesystem_error);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(UpdateFiles::copyData(dir / "from", dir / "folder"), fs::filesystem_error);
  // A read failure: the source is a folder.
  EXPECT_THROW(UpdateFiles::copyData(dir / "folder", dir / "to"), fs::filesystem_error);
}

TEST(UpdateFilesCopy, WriteFailureIsThrown) {
  TempDir dir;
  writeFile(dir / "from", std::string(2 * UpdateFiles::chunkSize, 'w'));
  // A file size limit makes the second chunk's write fail with EFBIG instead of a signal.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // The limit equals one chunk, so the first chunk's write fits and the second goes past it.
  limited.rlim_cur = UpdateFiles::chunkSize;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  try {
    UpdateFiles::copyData(dir / "from", dir / "to");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
    // path1 names the destination, which shows the failure came from the write side and not the
    // read.
    EXPECT_EQ(error.path1(), dir / "to");
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
}

TEST(UpdateFilesHex, LowerCaseTwoDigitsPerByte) {
  // Each byte becomes exactly two digits and keeps its leading zero: 0x00 gives "00" and 0x0F
  // gives "0f".
  EXPECT_EQ(UpdateFiles::hex(std::string("\x00\x0F\xA0", 3)), "000fa0");
  EXPECT_EQ(UpdateFiles::hex(""), "");
  EXPECT_EQ(UpdateFiles::hex("\xFF\x10"), "ff10");
}

}  // namespace
}  // namespace quorvelle
