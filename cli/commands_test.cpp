#include "cli/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvelle/release/update_error.h"

namespace quorvelle::cli {
namespace {

struct ArgumentCase {
  Arguments args;
  std::string flag;
  std::optional<std::string> value;
};

TEST(ArgumentTest, ValueAfterFirstOccurrence) {
  const ArgumentCase cases[] = {
      {{"manifest", "--app", "A.app"}, "--app", "A.app"},
      {{"manifest", "--app"}, "--app", std::nullopt},                    // last word: no value
      {{"manifest", "--app", "--version", "1"}, "--app", "--version"},  // a flag-looking value is a value
      {{"manifest", "--app", ""}, "--app", ""},                          // an empty value is a value
      {{"manifest", "--app", "one", "--app", "two"}, "--app", "one"},    // the first occurrence wins
      {{"manifest", "--app=A.app"}, "--app", std::nullopt},              // no joined form
      {{"manifest", "--APP", "A.app"}, "--app", std::nullopt},           // exact match only
      {{"--root", "R"}, "--root", "R"},                                  // element 0 takes part
      {{}, "--app", std::nullopt},
  };
  for (const ArgumentCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(argument(c.args, c.flag), c.value) << shown;
    if (c.value) {
      EXPECT_EQ(need(c.args, c.flag), *c.value) << shown;
    } else {
      try {
        need(c.args, c.flag);
        ADD_FAILURE() << "need did not throw for " << shown;
      } catch (const UpdateError& e) {
        EXPECT_EQ(e.code(), "missing_argument");
        EXPECT_EQ(e.detail(), c.flag);
        EXPECT_STREQ(e.what(), ("missing_argument: " + c.flag).c_str());
      }
    }
  }
}

}  // namespace
}  // namespace quorvelle::cli
