/*
 * Tests CodesignCheck by writing shell scripts in place of codesign, so spawning, output draining,
 * the exit-status decision and argument passing run without the real tool. It also tests
 * LocalCodeCheck on real folders and links. Each fixture gets a fresh temporary folder. The bundle
 * path it names is never created, since the scripts ignore it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "client/local_code_check.h"
#include "client/codesign_check.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class CodesignCheckTest : public ::testing::Test {
 protected:
  // A stand-in for codesign: a shell script with `body`.
  fs::path tool(const std::string& body) {
    // Every call writes the same path, so a second call in one test replaces the first script.
    fs::path file = dir / "codesign";
    testing::writeFile(file, "#!/bin/sh\n" + body, fs::perms(0755));
    return file;
  }

  // The error of a check that must fail.
  UpdateError failure(const fs::path& toolPath, const fs::path& app) {
    try {
      CodesignCheck(toolPath).verify(app);
    } catch (const UpdateError& error) {
      return error;
    }
    ADD_FAILURE() << "the check passed";
    // Reached only after the test is already marked failed; returning a value lets the caller's
    // own checks still run.
    return UpdateError(UpdateErrorCode::codeSignature, "(the check passed)");
  }

  TempDir dir;
  fs::path bundle = dir / "Quorvelle.app";
};

TEST_F(CodesignCheckTest, RequirementText) {
  // The team comes from the build setting, so this test needs a build configured with a
  // 10-character team.
  EXPECT_EQ(CodesignCheck::team().size(), 10u);
  EXPECT_EQ(CodesignCheck::requirement(),
            "anchor apple generic and identifier \"com.quorvelle.mac\" and certificate "
            "1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists "
            "and certificate leaf[subject.OU] = \"" + CodesignCheck::team() + "\"");
  EXPECT_EQ(CodesignCheck::requirement().size(), 221u);
}

TEST_F(CodesignCheckTest, WarningsWithStatusZeroPass) {
  EXPECT_NO_THROW(CodesignCheck(tool("echo 'warning: something odd' >&2\necho 'more'\nexit 0\n")).verify(bundle));
}

TEST_F(CodesignCheckTest, NonZeroStatusReportsTheTrimmedOutput) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"printf '  bad\\n'\nexit 1\n", "bad"},
      {"exit 3\n", ""},
      {"printf ' one\\n' \nprintf 'two\\n' >&2\nexit 1\n", "one\ntwo"},
      {"kill -KILL $$\n", ""},
  };
  for (const Case& c : cases) {
    UpdateError error = failure(tool(c.body), bundle);
    EXPECT_EQ(error.code(), "code_signature") << c.body;
    EXPECT_EQ(error.detail(), std::optional<std::string>(c.detail)) << c.body;
  }
}

TEST_F(CodesignCheckTest, LargeOutputNeitherBlocksNorIsCut) {
  // 200 KiB, far beyond a pipe's buffer, half on each stream.
  UpdateError error = failure(tool("i=0\nwhile [ $i -lt 1600 ]; do\n"
                                   "  printf '%063d\\n' $i\n  printf '%063d\\n' $i >&2\n  i=$((i+1))\ndone\nexit 1\n"),
                              bundle);
  ASSERT_TRUE(error.detail());
  // 1600 lines of 64 bytes on each stream make 3200 × 64 = 204800 bytes, and trimming removes only
  // the final newline, hence the minus one.
  EXPECT_EQ(error.detail()->size(), 3200u * 64 - 1);
}

TEST_F(CodesignCheckTest, InvalidUtf8IsRepaired) {
  UpdateError error = failure(tool("printf 'a\\377b'\nexit 1\n"), bundle);
  // The lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD, between a and
  // b.
  EXPECT_EQ(error.detail(), std::optional<std::string>("a\xEF\xBF\xBD" "b"));
}

TEST_F(CodesignCheckTest, AToolThatCannotStart) {
  UpdateError missing = failure(dir / "no-such-tool", bundle);
  EXPECT_EQ(missing.code(), "code_signature");
  ASSERT_TRUE(missing.detail());
  EXPECT_EQ(missing.detail()->rfind("codesign did not start: ", 0), 0u);
  EXPECT_NE(missing.detail()->find("No such file or directory"), std::string::npos) << *missing.detail();

  fs::path notExecutable = dir / "plain";
  testing::writeFile(notExecutable, "#!/bin/sh\nexit 0\n", fs::perms(0644));
  // A file without the execute bit is expected to fail at spawn rather than run and exit, so its
  // detail carries the system's refusal.
  UpdateError denied = failure(notExecutable, bundle);
  EXPECT_NE(denied.detail()->find("Permission denied"), std::string::npos) << *denied.detail();
}

TEST_F(CodesignCheckTest, TheToolGetsExactlySixArguments) {
  fs::path received = dir / "received.txt";
  // Spaces and both kinds of quote in the path would split or change an argument if it went
  // through a shell; the script writes one line per argument, so each can be compared whole.
  fs::path odd = dir / "My \"Quorvelle\" 'App'.app";
  EXPECT_NO_THROW(
      CodesignCheck(tool("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + received.string() + "'; done\n")).verify(odd));
  std::vector<std::string> args;
  std::ifstream in(received);
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"--verify", "--deep", "--strict", "-R", "=" + CodesignCheck::requirement(),
                                            odd.string()}));
}

TEST_F(CodesignCheckTest, TheToolInheritsNoDescriptorButItsStreams) {
  fs::path received = dir / "fds.txt";
  // ls reports its own descriptors: the three streams and the one it opened to read the folder.
  // The shell's redirection replaces standard output, so a leaked pipe or file would show up.
  EXPECT_NO_THROW(CodesignCheck(tool("exec ls /proc/self/fd > '" + received.string() + "'\n")).verify(bundle));
  EXPECT_EQ(testing::readFile(received), "0\n1\n2\n3\n");
}

TEST(LocalCodeCheckTest, NeedsARealBundleFolderWithAProgramFolder) {
  TempDir dir;
  LocalCodeCheck check;
  fs::path app = dir / "Quorvelle.app";
  // The one passing layout is a real folder that holds a real Contents/MacOS folder.
  fs::create_directories(app / "Contents" / "MacOS");
  EXPECT_NO_THROW(check.verify(app));
  EXPECT_NO_THROW(platformCodeCheck()->verify(app));

  fs::create_directory_symlink(app, dir / "Link.app");
  fs::create_directories(dir / "Empty.app" / "Contents");
  testing::writeFile(dir / "File.app", "x");
  fs::create_directories(dir / "Linked.app" / "Contents");
  fs::create_directory_symlink(app / "Contents" / "MacOS", dir / "Linked.app" / "Contents" / "MacOS");
  // The failing cases are a link in place of the bundle, a bundle with no MacOS folder, a plain
  // file, a link in place of MacOS, and nothing at all; every error must name the path that was
  // checked.
  for (const char* name : {"Link.app", "Empty.app", "File.app", "Linked.app", "Missing.app"}) {
    try {
      check.verify(dir / name);
      ADD_FAILURE() << name << " passed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.code(), "code_signature") << name;
      ASSERT_TRUE(error.detail()) << name;
      EXPECT_NE(error.detail()->find((dir / name).string()), std::string::npos) << *error.detail();
    }
  }
}

}  // namespace
}  // namespace quorvelle
