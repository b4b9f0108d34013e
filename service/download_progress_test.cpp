#include "service/download_progress.h"

#include <gtest/gtest.h>

namespace quorvelle {
namespace {

using namespace std::chrono_literals;

TEST(DownloadProgressTest, TheTotalOnlyGrowsAndTheSpeedFollowsTheLastSecondsAndRestartsWithTheCount) {
  const UpdateDownloadProgress::Time start{};
  UpdateDownloadProgress progress;
  struct Step {
    std::chrono::milliseconds at;
    int64_t done;
    int64_t total;
    double share;
    int64_t shownTotal;
    double speed;
  };
  const Step steps[] = {
      {0ms, 0, 100, 0.0, 100, 0.0},
      {1000ms, 50, 100, 0.5, 100, 50.0},
      {2000ms, 60, 80, 0.6, 100, 30.0},   // staging's total shrank; the shown one holds
      {6000ms, 90, 100, 0.9, 100, 7.5},   // reports older than the span are dropped, two kept
      {7000ms, 10, 100, 0.1, 100, 7.5},   // the count restarted: no speed from one report
      {8000ms, 30, 100, 0.3, 100, 20.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    progress.report(step.done, step.total, start + step.at);
    EXPECT_DOUBLE_EQ(progress.share(), step.share);
    EXPECT_EQ(progress.total(), step.shownTotal);
    EXPECT_EQ(progress.done(), step.done);
    EXPECT_DOUBLE_EQ(progress.speed(), step.speed);
  }

  UpdateDownloadProgress nothingToFetch;
  nothingToFetch.report(0, 0, start);
  EXPECT_DOUBLE_EQ(nothingToFetch.share(), 1.0);
}

}  // namespace
}  // namespace quorvelle
