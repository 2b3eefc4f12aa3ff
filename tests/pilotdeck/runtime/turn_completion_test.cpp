#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "coroutine_runner.hpp"
#include "runtime/turn_completion.hpp"

namespace vornik::pilotdeck {
namespace {

namespace asio = boost::asio;
using vornik::async::Event;
using vornik::async::monotonic_seconds;

using vornik::test_support::run_to_end;

struct Getters {
  int activity_calls = 0;
  int time_calls = 0;
  bool activity = true;
  double last = 0.0;

  QueryCompletionOptions options(double timeout, double idle, bool allow) {
    QueryCompletionOptions o;
    o.timeout_seconds = timeout;
    o.idle_finish_seconds = idle;
    o.allow_idle_finish = allow;
    o.saw_completion_activity = [this] {
      ++activity_calls;
      return activity;
    };
    o.last_activity_at = [this] {
      ++time_calls;
      return last;
    };
    return o;
  }
};

TEST(QueryCompletionWait, ResultsOfTheFirstPass) {
  asio::io_context io;
  Event done(io.get_executor());
  Getters g;

  done.set();
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(0, 0, false))), QueryCompletion::completed);
  done.clear();
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(0, 2, true))), QueryCompletion::timeout);
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(-5, 0, false))), QueryCompletion::timeout);
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(std::nan(""), 0, false))), QueryCompletion::timeout);

  g.last = monotonic_seconds() - 3.0;
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(60, 2, true))), QueryCompletion::idle_finish);
  EXPECT_EQ(to_string(QueryCompletion::idle_finish), "idle_finish");
  EXPECT_EQ(to_string(QueryCompletion::completed), "completed");
  EXPECT_EQ(to_string(QueryCompletion::timeout), "timeout");
}

TEST(QueryCompletionWait, IdleFinishNeedsPermissionSecondsAndActivity) {
  asio::io_context io;
  Event done(io.get_executor());
  {
    Getters g;
    g.last = monotonic_seconds() - 100;
    EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(0.3, 2, false))), QueryCompletion::timeout);
    EXPECT_EQ(g.activity_calls + g.time_calls, 0);
  }
  {
    Getters g;
    g.last = monotonic_seconds() - 100;
    EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(0.3, 0, true))), QueryCompletion::timeout);
    EXPECT_EQ(g.activity_calls + g.time_calls, 0);
  }
  {
    Getters g;
    g.activity = false;
    g.last = monotonic_seconds() - 100;
    EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(0.3, 2, true))), QueryCompletion::timeout);
    EXPECT_GT(g.activity_calls, 0);
    EXPECT_EQ(g.time_calls, 0);
  }
}

TEST(QueryCompletionWait, IdleFinishCountsFromTheLastActivity) {
  asio::io_context io;
  Event done(io.get_executor());
  Getters g;
  const double start = monotonic_seconds();
  g.last = start - 0.6;  // 0.4 s of silence still to go
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(60, 1.0, true))), QueryCompletion::idle_finish);
  EXPECT_GE(monotonic_seconds() - start, 0.35);
}

TEST(QueryCompletionWait, EventSetDuringTheWaitCompletesIt) {
  asio::io_context io;
  Event done(io.get_executor());
  Getters g;
  g.activity = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await vornik::async::sleep_for(std::chrono::milliseconds(100));
    done.set();
  }, asio::detached);
  EXPECT_EQ(run_to_end(io, wait_for_query_completion(done, g.options(30, 1, true))), QueryCompletion::completed);
}

TEST(QueryCompletionWait, GetterErrorsAndMissingGettersReachTheCaller) {
  asio::io_context io;
  Event done(io.get_executor());
  Getters g;
  auto o = g.options(10, 1, true);
  o.saw_completion_activity = [] () -> bool { throw std::runtime_error("getter failed"); };
  EXPECT_THROW(run_to_end(io, wait_for_query_completion(done, o)), std::runtime_error);
  auto missing = g.options(10, 1, true);
  missing.last_activity_at = nullptr;
  EXPECT_THROW(run_to_end(io, wait_for_query_completion(done, missing)), std::invalid_argument);
}

TEST(InteractiveTurnWait, ReturnsWhenEitherEventIsSetAndNotBefore) {
  asio::io_context io;
  Event done(io.get_executor());
  Event stop(io.get_executor());
  for (Event* which : {&done, &stop}) {
    done.clear();
    asio::co_spawn(io, [which]() -> asio::awaitable<void> {
      co_await vornik::async::sleep_for(std::chrono::milliseconds(80));
      which->set();
    }, asio::detached);
    EXPECT_TRUE(run_to_end(io, [&]() -> asio::awaitable<bool> {
      co_await wait_for_interactive_turn_completion(done, stop);
      co_return true;
    }()));
    EXPECT_TRUE(which->is_set());
  }
  done.clear();
  Event quiet_stop(io.get_executor());
  bool finished = run_to_end(io, [&]() -> asio::awaitable<bool> {
    co_return co_await vornik::async::with_timeout(wait_for_interactive_turn_completion(done, quiet_stop),
                                                   std::chrono::milliseconds(250));
  }());
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace vornik::pilotdeck
