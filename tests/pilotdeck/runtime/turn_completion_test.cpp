/*
 * Checks that wait_for_interactive_turn_completion returns once either the done event or the stop
 * event is set, and that it keeps waiting while neither is set.
 */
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

using vornik::test_support::run_to_end;

TEST(InteractiveTurnWait, ReturnsWhenEitherEventIsSetAndNotBefore) {
  asio::io_context io;
  Event done(io.get_executor());
  Event stop(io.get_executor());
  // The loop runs twice: first the done event is set after 80 ms, then the stop event. done is
  // cleared each time because the first round leaves it set.
  for (Event* which : {&done, &stop}) {
    done.clear();
    asio::co_spawn(io, [which]() -> asio::awaitable<void> {
      co_await vornik::async::sleep_for(std::chrono::milliseconds(80));
      which->set();
    }, asio::detached);
    // run_to_end drives io until the wait coroutine ends, so true here means the wait returned
    // after the spawned sleep set the event.
    EXPECT_TRUE(run_to_end(io, [&]() -> asio::awaitable<bool> {
      co_await wait_for_interactive_turn_completion(done, stop);
      co_return true;
    }()));
    EXPECT_TRUE(which->is_set());
  }
  // After the loop, done has been cleared again and stop is still set from the second round. A
  // fresh quiet_stop gives a pair where neither event is set, so the 250 ms with_timeout must
  // expire and yield false.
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
