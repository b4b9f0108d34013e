/*
 * Tests UpdateResultWatch driven by a ManualMainThread and a fixed clock. Timer steps run only
 * when the test advances time, and every age is exact. The fixture writes state.json through
 * UpdateState and creates a watcher that loads once, as at a start. It counts found callbacks. The
 * tests cover the one-day window, markShown, outcomes the helper records after the start, and a
 * watch's span, restart and release.
 */
#include "service/result_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "quorvelle/location/update_state.h"
#include "tests/testing/manual_main_thread.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// One hour in milliseconds, used for lastAt values relative to now.
constexpr int64_t hour = 3600000;
// With the default step, a watch reads state.json at most 15000 / 250 = 60 times.
constexpr std::chrono::milliseconds span = 15s;
constexpr std::chrono::milliseconds step = 250ms;

class ResultWatchTest : public ::testing::Test {
 protected:
  // A watcher as at a start: it reads what state.json holds now.
  void make() {
    // The clock returns the fixture's now, so a stamp written as now - x is exactly x old.
    watch = std::make_shared<UpdateResultWatch>(stateFile, main, [this] { return now; });
    watch->load();
  }
  void startWatch(std::chrono::milliseconds watchSpan = span, std::chrono::milliseconds watchStep = step) {
    watch->watch(watchSpan, watchStep, [this] { ++found; });
  }
  // Nothing for `result`: a state with a version and no outcome.
  void write(std::optional<UpdateOutcome> result, const std::string& version, const std::string& detail, int64_t at,
             bool shown = false) {
    // record sets the version and detail, using ok when no result is given. lastResult is then
    // overwritten with the result itself, so nullopt leaves a version with no outcome.
    UpdateState state = UpdateState::load(stateFile);
    state.record(result.value_or(UpdateOutcome::ok), version, detail);
    state.lastResult = result;
    state.lastAt = at;
    state.lastShown = shown;
    state.save(stateFile);
  }

  TempDir tmp;
  fs::path stateFile = tmp / "state.json";
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  // A fixed instant in milliseconds since 1970, shared by the watcher's clock and the stamps
  // written.
  int64_t now = 1700000000000;
  std::shared_ptr<UpdateResultWatch> watch;
  int found = 0;
};

TEST_F(ResultWatchTest, AnOutcomeIsShownWhenAtMostADayOldAndNotShown) {
  struct Case {
    const char* name;
    int64_t at;
    bool shown;
    std::optional<UpdateOutcome> result;
    bool loaded;
  };
  // Age 86400000 is below window (86400001), so it is shown, while 86400001 is not. A future stamp
  // gives a negative age and is shown. For INT64_MIN, now - INT64_MIN overflows and counts as old.
  const Case cases[] = {
      {"one hour", now - hour, false, UpdateOutcome::ok, true},
      {"25 hours", now - 25 * hour, false, UpdateOutcome::ok, false},
      {"exactly 24 hours", now - 86400000, false, UpdateOutcome::rolledBack, true},
      {"24 hours and 1 ms", now - 86400001, false, UpdateOutcome::ok, false},
      {"in the future", now + hour, false, UpdateOutcome::failed, true},
      {"so old that the age overflows", INT64_MIN, false, UpdateOutcome::ok, false},
      {"already shown", now - hour, true, UpdateOutcome::ok, false},
      {"no result", now - hour, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no state file, and make then gives it a fresh watcher that has loaded
    // nothing.
    fs::remove(stateFile);
    write(c.result, "2.0", "detail", c.at, c.shown);
    make();
    if (c.loaded) {
      EXPECT_EQ(watch->lastResult(), (UpdateLastResult::of(*c.result, "2.0", "detail")));
    } else {
      EXPECT_FALSE(watch->lastResult());
    }
  }
}

TEST_F(ResultWatchTest, MarkShownSavesTheFlagAndNothingIsLoadedAgain) {
  make();
  // With nothing held, markShown returns false and writes nothing.
  EXPECT_FALSE(watch->markShown());
  write(UpdateOutcome::rolledBack, "2.0", "not ready", now - hour);
  ASSERT_TRUE(watch->load());
  // A second load is refused because an outcome is already held.
  EXPECT_FALSE(watch->load());  // held already: nothing new

  EXPECT_TRUE(watch->markShown());
  EXPECT_FALSE(watch->lastResult());
  EXPECT_TRUE(UpdateState::load(stateFile).lastShown);
  EXPECT_FALSE(watch->markShown());

  // The flag on disk is false again, but shown_ keeps load from reading anything more in this run.
  write(UpdateOutcome::rolledBack, "2.0", "not ready", now - hour);  // lastShown false again on disk
  EXPECT_FALSE(watch->load());
  EXPECT_FALSE(watch->lastResult());
}

// The helper records its outcome only after the new version signalled, so the new version
// finds it while it runs, not at its start.
TEST_F(ResultWatchTest, AWatchReportsTheOutcomeTheHelperRecordsAfterTheStart) {
  struct Case {
    const char* name;
    std::optional<UpdateOutcome> before;  // the outcome on disk at the start
    bool beforeShown;
    bool markBefore;        // the app shows the older outcome at its start
    UpdateOutcome recorded;               // what the helper records later
    int64_t age;
    bool recordedShown;
    bool reported;
  };
  // Earlier outcomes are written for version 1.5 and later ones for 1.0, so every case changes the
  // record. In the last two cases the change is seen but is not showable, so the watch ends
  // without a report.
  const Case cases[] = {
      {"nothing before", std::nullopt, false, false, UpdateOutcome::ok, 0, false, true},
      {"an older outcome, already shown", UpdateOutcome::rolledBack, true, false, UpdateOutcome::ok, 0, false, true},
      {"an older outcome the app shows first", UpdateOutcome::failed, false, true, UpdateOutcome::ok, 0, false, true},
      {"an older outcome still held", UpdateOutcome::failed, false, false, UpdateOutcome::ok, 0, false, true},
      {"a new outcome more than a day old", std::nullopt, false, false, UpdateOutcome::ok, 25 * hour, false, false},
      {"a new outcome already shown", std::nullopt, false, false, UpdateOutcome::ok, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(stateFile);
    if (c.before) write(*c.before, "1.5", "earlier", now - hour, c.beforeShown);
    make();
    if (c.markBefore) watch->markShown();
    // The value held before watching, which the unreported cases expect unchanged.
    const std::optional<UpdateLastResult> held = watch->lastResult();
    found = 0;
    startWatch();
    // For three ticks the record equals what the watch began with, so each tick only schedules the
    // next.
    main->advance(3 * step);
    EXPECT_EQ(found, 0);

    write(c.recorded, "1.0", "", now - c.age, c.recordedShown);
    main->advance(step);
    if (c.reported) {
      // In "still held", the new outcome differs from the held one and replaces it.
      EXPECT_EQ(watch->lastResult(), (UpdateLastResult::of(c.recorded, "1.0", "")));
      EXPECT_EQ(found, 1);
    } else {
      EXPECT_EQ(watch->lastResult(), held);
      EXPECT_EQ(found, 0);
    }
    // One outcome is one report; the watch is over.
    EXPECT_EQ(main->pendingTimers(), 0u);
    main->advance(span);
    EXPECT_EQ(found, c.reported ? 1 : 0);
  }
}

TEST_F(ResultWatchTest, AWatchEndsAfterItsSpan) {
  make();
  // With a 1000 ms span and a 100 ms step, ticks fall at 100 ms to 1000 ms. The tenth tick brings
  // left to 0 and schedules nothing.
  startWatch(1000ms, 100ms);
  main->advance(900ms);
  EXPECT_EQ(main->pendingTimers(), 1u);
  main->advance(100ms);
  EXPECT_EQ(main->pendingTimers(), 0u);

  // Recorded after the watch ended, so no tick reads it.
  write(UpdateOutcome::ok, "1.0", "", now);
  main->advance(span);
  EXPECT_FALSE(watch->lastResult());
  EXPECT_EQ(found, 0);

  // Watching again sees it.
  startWatch(1000ms, 100ms);
  main->advance(100ms);
  EXPECT_EQ(watch->lastResult(), (UpdateLastResult::of(UpdateOutcome::ok, "1.0", "")));
  EXPECT_EQ(found, 1);
}

// Watching again while a watch runs restarts its span; a watcher let go reports nothing more.
TEST_F(ResultWatchTest, WatchingAgainRestartsTheSpanAndAReleasedWatcherEnds) {
  make();
  startWatch(1000ms, 100ms);
  main->advance(900ms);
  // At 900 ms, left is 100 ms. Watching again keeps the old starting record and resets left to
  // 1000 ms, so ticks would run until 1900 ms.
  startWatch(1000ms, 100ms);
  // At 1400 ms the first watch would have ended; one timer is still pending.
  main->advance(500ms);
  EXPECT_EQ(main->pendingTimers(), 1u);
  write(UpdateOutcome::ok, "1.0", "", now);
  main->advance(100ms);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(watch->lastResult(), (UpdateLastResult::of(UpdateOutcome::ok, "1.0", "")));

  fs::remove(stateFile);
  // A new watcher over a missing state file holds nothing and begins from an empty record.
  make();
  startWatch();
  write(UpdateOutcome::failed, "1.0", "", now);
  // Releasing the watcher cancels its run in the destructor, and the timer job holds it only
  // weakly. The write is therefore never reported, and found stays 1.
  watch.reset();
  main->advance(span);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(main->pendingTimers(), 0u);
}

}  // namespace
}  // namespace quorvelle
