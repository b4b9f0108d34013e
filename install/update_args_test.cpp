/*
 * Checks the launch-argument wire format: encoding gives base64 of a compact JSON array of
 * strings, lists with quotes, control characters, non-ASCII text or empty strings survive a round
 * trip, and any malformed text decodes to the empty list.
 */
#include "install/update_args.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace quorvelle {
namespace {

TEST(UpdateArgsTest, EmptyListIsBase64OfBrackets) {
  EXPECT_EQ(encodeArgs({}), base::base64Encode("[]"));
  EXPECT_TRUE(decodeArgs(encodeArgs({})).empty());
}

TEST(UpdateArgsTest, RoundTrips) {
  const std::vector<std::vector<std::string>> lists = {
      {"--verbose"},
      {"a/b", "with \"quotes\"", "with space", "line\nbreak", "tab\t", "größe", "日本", "", "\\"},
      {"-psn_0_1", "--open", "/Users/x/My File.txt"},
  };
  // Each list must come back element for element; the second mixes characters JSON has to escape
  // with multi-byte UTF-8 and an empty string.
  for (const auto& list : lists) EXPECT_EQ(decodeArgs(encodeArgs(list)), list);
}

TEST(UpdateArgsTest, CompactJsonWithSlashesUnescaped) {
  EXPECT_EQ(base::base64Decode(encodeArgs({"a/b", "c"})), std::optional<std::string>(R"(["a/b","c"])"));
}

TEST(UpdateArgsTest, InvalidUtf8FallsBackToTheEmptyList) {
  EXPECT_EQ(encodeArgs({"\xff"}), base::base64Encode("[]"));
}

TEST(UpdateArgsTest, AnythingElseDecodesToNothing) {
  const std::vector<std::string> texts = {
      "not base64!",
      "WyJhIl0",                                // missing padding
      " " + base::base64Encode(R"(["a"])"),  // a blank is not ignored
      base::base64Encode("not json"),
      base::base64Encode(R"({"a":"b"})"),
      base::base64Encode(R"(["a",1])"),
      base::base64Encode(R"("a")"),
      base::base64Encode(R"(["a"] x)"),
      "",
  };
  for (const std::string& text : texts) EXPECT_TRUE(decodeArgs(text).empty()) << text;
  // An escaped slash is still accepted on input, though encoding writes slashes bare.
  EXPECT_EQ(decodeArgs(base::base64Encode(R"(["a\/b"])")), std::vector<std::string>{"a/b"});
}

}  // namespace
}  // namespace quorvelle
