#include "quorvelle/location/update_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvelle {
namespace {

TEST(UpdateOutcomeTest, StoredWordsReadBackAsTheirOutcomeAndNothingElseDoes) {
  struct Case {
    const char* word;
    std::optional<UpdateOutcome> outcome;
  };
  const Case cases[] = {
      {"ok", UpdateOutcome::ok},
      {"rolled_back", UpdateOutcome::rolledBack},
      {"failed", UpdateOutcome::failed},
      // Nothing recorded, a word of a later version, near misses.
      {"", std::nullopt},
      {"superseded", std::nullopt},
      {"OK", std::nullopt},
      {"Rolled_back", std::nullopt},
      {"rolled-back", std::nullopt},
      {"rollback", std::nullopt},
      {"ok ", std::nullopt},
      {"fail", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.word + "\"");
    EXPECT_EQ(parseOutcome(c.word), c.outcome);
    if (c.outcome) {
      EXPECT_EQ(outcomeName(*c.outcome), c.word);
    }
  }
}

}  // namespace
}  // namespace quorvelle
