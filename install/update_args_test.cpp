#include "install/update_args.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace quorvelle {
namespace {

TEST(UpdateArgsTest, EmptyListIsBase64OfBrackets) {
  EXPECT_EQ(encodeArgs({}), platform::base64Encode("[]"));
  EXPECT_TRUE(decodeArgs(encodeArgs({})).empty());
}

TEST(UpdateArgsTest, RoundTrips) {
  const std::vector<std::vector<std::string>> lists = {
      {"--verbose"},
      {"a/b", "with \"quotes\"", "with space", "line\nbreak", "tab\t", "größe", "日本", "", "\\"},
      {"-psn_0_1", "--open", "/Users/x/My File.txt"},
  };
  for (const auto& list : lists) EXPECT_EQ(decodeArgs(encodeArgs(list)), list);
}

TEST(UpdateArgsTest, CompactJsonWithSlashesUnescaped) {
  EXPECT_EQ(platform::base64Decode(encodeArgs({"a/b", "c"})), std::optional<std::string>(R"(["a/b","c"])"));
}

TEST(UpdateArgsTest, InvalidUtf8FallsBackToTheEmptyList) {
  EXPECT_EQ(encodeArgs({"\xff"}), platform::base64Encode("[]"));
}

TEST(UpdateArgsTest, AnythingElseDecodesToNothing) {
  const std::vector<std::string> texts = {
      "not base64!",
      "WyJhIl0",                                // missing padding
      " " + platform::base64Encode(R"(["a"])"),  // a blank is not ignored
      platform::base64Encode("not json"),
      platform::base64Encode(R"({"a":"b"})"),
      platform::base64Encode(R"(["a",1])"),
      platform::base64Encode(R"("a")"),
      platform::base64Encode(R"(["a"] x)"),
      "",
  };
  for (const std::string& text : texts) EXPECT_TRUE(decodeArgs(text).empty()) << text;
  EXPECT_EQ(decodeArgs(platform::base64Encode(R"(["a\/b"])")), std::vector<std::string>{"a/b"});
}

}  // namespace
}  // namespace quorvelle
