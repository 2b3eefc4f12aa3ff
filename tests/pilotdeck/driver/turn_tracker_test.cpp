// The one-shot wait of the turn tracker: the turn's end, the time-out and idle finishing,
// woken by the tracker itself.
#include <cmath>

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
    turn.end(TurnTracker::End::answer);
    EXPECT_EQ(run_to_end(io, turn.wait_one_shot(0, 0, false)), QueryCompletion::completed);
  }
  TurnTracker turn(io.get_executor());
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(0, 2, true)), QueryCompletion::timeout);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(-5, 0, false)), QueryCompletion::timeout);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(std::nan(""), 0, false)), QueryCompletion::timeout);

  turn.note_activity(monotonic_seconds() - 3.0);
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(60, 2, true)), QueryCompletion::idle_finish);
}

TEST(OneShotWait, IdleFinishNeedsPermissionSecondsAndActivity) {
  asio::io_context io;
  TurnTracker quiet_long_ago(io.get_executor());
  quiet_long_ago.note_activity(monotonic_seconds() - 100);
  EXPECT_EQ(run_to_end(io, quiet_long_ago.wait_one_shot(0.3, 2, false)), QueryCompletion::timeout);
  EXPECT_EQ(run_to_end(io, quiet_long_ago.wait_one_shot(0.3, 0, true)), QueryCompletion::timeout);
  // Without activity the last-activity time alone does not count.
  TurnTracker no_activity(io.get_executor());
  no_activity.touch(monotonic_seconds() - 100);
  EXPECT_EQ(run_to_end(io, no_activity.wait_one_shot(0.3, 2, true)), QueryCompletion::timeout);
}

TEST(OneShotWait, IdleFinishCountsFromTheLastActivity) {
  asio::io_context io;
  TurnTracker turn(io.get_executor());
  const double start = monotonic_seconds();
  turn.note_activity(start - 0.6);  // 0.4 s of silence still to go
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(60, 1.0, true)), QueryCompletion::idle_finish);
  EXPECT_GE(monotonic_seconds() - start, 0.35);
}

TEST(OneShotWait, LaterActivityMovesTheIdleDeadline) {
  asio::io_context io;
  TurnTracker turn(io.get_executor());
  const double start = monotonic_seconds();
  turn.note_activity(start);
  later(io, std::chrono::milliseconds(200), [&turn] { turn.note_activity(monotonic_seconds()); });
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(60, 0.3, true)), QueryCompletion::idle_finish);
  EXPECT_GE(monotonic_seconds() - start, 0.45);
}

TEST(OneShotWait, FirstActivityDuringTheWaitStartsIdleFinishing) {
  asio::io_context io;
  TurnTracker turn(io.get_executor());
  const double start = monotonic_seconds();
  later(io, std::chrono::milliseconds(50), [&turn] { turn.note_activity(monotonic_seconds()); });
  // Idle finishing ends the wait long before the time-out.
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(30, 0.2, true)), QueryCompletion::idle_finish);
  EXPECT_LT(monotonic_seconds() - start, 10.0);
}

TEST(OneShotWait, TheTurnsEndDuringTheWaitCompletesIt) {
  asio::io_context io;
  TurnTracker turn(io.get_executor());
  turn.prepare();
  turn.started();
  later(io, std::chrono::milliseconds(100), [&turn] { turn.end(TurnTracker::End::answer); });
  EXPECT_EQ(run_to_end(io, turn.wait_one_shot(30, 1, true)), QueryCompletion::completed);
}

}  // namespace
}  // namespace vornik::pilotdeck
