/*
 * Exercises the environment wrappers against variables set directly with setenv, including a value
 * holding "=" and a longer name that shares the test name as a prefix.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvelle::platform {
namespace {

bool holds(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(Environment, ReadsRemovesAndLeavesOut) {
  const char* name = "QUORVELLE_ENVIRONMENT_TEST";
  ::setenv(name, "", 1);
  EXPECT_EQ(environmentValue(name), std::optional<std::string>(""));  // set to nothing is still set
  ::setenv(name, "a=b", 1);
  EXPECT_EQ(environmentValue(name), std::optional<std::string>("a=b"));
  // Only the first "=" splits the name from the value, so the entry carries the value whole.
  EXPECT_TRUE(holds(environmentEntries(), std::string(name) + "=a=b"));
  ::setenv("QUORVELLE_ENVIRONMENT_TEST_LONGER", "1", 1);
  const std::vector<std::string> without = environmentWithout(name);
  EXPECT_FALSE(holds(without, std::string(name) + "=a=b"));
  EXPECT_TRUE(holds(without, "QUORVELLE_ENVIRONMENT_TEST_LONGER=1"));  // a longer name is another variable
  // Exactly one entry is left out: the test variable and nothing else.
  EXPECT_EQ(without.size() + 1, environmentEntries().size());

  // Both variables are removed so that no later test inherits them.
  unsetEnvironment(name);
  unsetEnvironment("QUORVELLE_ENVIRONMENT_TEST_LONGER");
  EXPECT_EQ(environmentValue(name), std::nullopt);
  EXPECT_FALSE(holds(environmentEntries(), std::string(name) + "=a=b"));
}

}  // namespace
}  // namespace quorvelle::platform
