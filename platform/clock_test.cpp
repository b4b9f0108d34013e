/*
 * Checks deadlineAfter against a table of waits measured from a fixed start, and against the
 * default start taken from the steady clock now.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace quorvelle::platform {
namespace {

using std::chrono::steady_clock;

TEST(Clock, DeadlineAfterTable) {
  // A fixed start one day after the clock's epoch makes each wait exact to compare.
  const steady_clock::time_point from{std::chrono::hours(24)};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    double expected;  // seconds after `from`
  };
  // Negative, zero, NaN and minus-infinity waits are expected to give the start itself, and waits
  // above 1e9 seconds, infinity included, to stop at 1e9.
  const Case cases[] = {
      {1.5, 1.5}, {0.001, 0.001}, {0, 0},   {-0.0, 0},      {-3, 0},     {nan, 0}, {-nan, 0},
      {-inf, 0},  {1e9, 1e9},     {inf, 1e9}, {1e300, 1e9}, {2e9, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::chrono::duration<double> waited = deadlineAfter(c.seconds, from) - from;
    EXPECT_NEAR(waited.count(), c.expected, 1e-6);
  }
}

TEST(Clock, DeadlineAfterStartsNow) {
  const steady_clock::time_point before = steady_clock::now();
  const steady_clock::time_point deadline = deadlineAfter(60);
  EXPECT_GE(deadline, before + std::chrono::seconds(60));
  EXPECT_LE(deadline, steady_clock::now() + std::chrono::seconds(60));
}

}  // namespace
}  // namespace quorvelle::platform
