/*
 * Table test of parsePid: each case pairs an input with the value it must yield, or with nothing
 * when the text must be refused.
 */
#include "cli/apply_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle::cli {
namespace {

TEST(ParsePidTest, Table) {
  // "-0" yields 0 after negation, and "-2147483648" passes because magnitudes up to 2147483648
  // survive the digit loop and only the final positive check stops "2147483648".
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
      {"812", 812},
      {"+812", 812},
      {"0812", 812},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"000000000000000000042", 42},
      {"812x", std::nullopt},
      {" 812", std::nullopt},
      {"812 ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"٣", std::nullopt},  // a digit, but not an ASCII one
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsePid(text), expected) << "\"" << text << "\"";
}

}  // namespace
}  // namespace quorvelle::cli
