// The one-shot wait of the turn tracker: the turn's end, the time-out and idle finishing,
// woken by the tracker itself.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "coroutine_runner.hpp"
#include "driver/turn_tracker.hpp"

namespace vornik::pilotdeck {
namespace {

namespace asio = boost::asio;
using vornik::async::monotonic_seconds;
using vornik::test_support::run_to_end;

// Runs `job` after `delay` on the loop the wait runs on.
void later(asio::io_context& io, std::chrono::milliseconds delay, std::function<void()> job) {
  asio::co_spawn(io, [delay, job]() -> asio::awaitable<void> {
    co_await vornik::async::sleep_for(delay);
    job();
  }, asio::detached);
}

TEST(OneShotWait, ResultsOfTheFirstPass) {
  asio::io_context io;
  {
    TurnTracker turn(io.get_executor());
    turn.end(TurnEnd::completed);
    EXPECT_EQ(run_to_end(io, turn.wait_one_shot(0, 0, false)), TurnEnd::completed);
  }
  TurnTracker turn(io.get_executor());
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(0, 2, true)), TurnEnd::timeout);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(-5, 0, false)), TurnEnd::timeout);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(std::nan(""), 0, false)), TurnEnd::timeout);

  turn.note_activity(monotonic_seconds() - 3.0);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(60, 2, true)), TurnEnd::idle_finish);
}

TEST(OneShotWait, IdleFinishNeedsPermissionSecondsAndActivity) {
  asio::io_context io;
  TurnTracker quiet_long_ago(io.get_executor());
  quiet_long_ago.note_activity(monotonic_seconds() - 100);
  EXPECT_EQ(run_to_end(io, quiet_long_ago.wait_one_shot(0.3, 2, false)), TurnEnd::timeout);
  EXPECT_EQ(run_to_end(io, quiet_long_ago.wait_one_shot(0.3, 0, true)), TurnEnd::timeout);
  // Without activity the last-activity time alone does not count.
  TurnTracker no_activity(io.get_executor());
  no_activity.touch(monotonic_seconds() - 100);
  EXPECT_EQ(run_to_end(io, no_activity.wait_one_shot(0.3, 2, true)), TurnEnd::timeout);
}

TEST(OneShotWait, IdleFinishCountsFromTheLastActivity) {
  struct Case {
    const char* name;
    std::optional<double> activity_before;  // seconds before the wait starts
    std::optional<int> activity_after_ms;   // activity while the wait runs
    double idle_seconds;
    double at_least, below;  // how long the wait lasts
  };
  const Case cases[] = {
      {"silence partly over before the wait", 0.6, std::nullopt, 1.0, 0.35, 10.0},
      {"later activity moves the deadline", 0.0, 200, 0.3, 0.45, 10.0},
      // Without the first activity waking it, the wait would last until the time-out.
      {"first activity during the wait", std::nullopt, 50, 0.2, 0.2, 10.0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    TurnTracker turn(io.get_executor());
    const double start = monotonic_seconds();
    if (c.activity_before) turn.note_activity(start - *c.activity_before);
    if (c.activity_after_ms)
      later(io, std::chrono::milliseconds(*c.activity_after_ms), [&turn] { turn.note_activity(monotonic_seconds()); });
    EXPECT_EQ(run_to_end(io, turn.wait_one_shot(30, c.idle_seconds, true)), TurnEnd::idle_finish) << c.name;
    const double lasted = monotonic_seconds() - start;
    EXPECT_GE(lasted, c.at_least) << c.name;
    EXPECT_LT(lasted, c.below) << c.name;
  }
}

TEST(OneShotWait, TheTurnsEndDuringTheWaitCompletesIt) {
  asio::io_context io;
  TurnTracker turn(io.get_executor());
  turn.prepare();
  turn.started();
  later(io, std::chrono::milliseconds(100), [&turn] { turn.end(TurnEnd::completed); });
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(30, 1, true)), TurnEnd::completed);
}

}  // namespace
}  // namespace vornik::pilotdeck
