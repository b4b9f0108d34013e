#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvelle::base {
namespace {

TEST(Base64, StrictDecodeTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},         // padding missing
      {"Zg=", std::nullopt},        // length not a multiple of 4
      {"Z===", std::nullopt},       // too much padding
      {"====", std::nullopt},
      {"Zg=a", std::nullopt},       // padding before the end
      {"Zg==Zg==", std::nullopt},   // padding inside
      {"=Zm9", std::nullopt},
      {"Zm-v", std::nullopt},       // URL alphabet
      {"Zm_v", std::nullopt},
      {"Zm9v\n", std::nullopt},     // white space
      {"Zm 9v", std::nullopt},
      {"Zm9v\r\nZm9v", std::nullopt},
      {"Zh==", std::nullopt},       // unused trailing bits not zero
      {"Zm9=", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base64Decode(text), expected) << text;
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    bytes += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
}

}  // namespace
}  // namespace quorvelle::base
