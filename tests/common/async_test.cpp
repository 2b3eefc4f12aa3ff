/*
 * Exercises the coroutine primitives from common/async: Event, Queue, OrderedLock, with_timeout,
 * offload and seconds. Each test drives them on a single io_context, either one it builds and runs
 * itself or one handed in by the shared run helper. Spawned coroutines capture the test's locals
 * by reference, so every io.run or run_for call finishes before those locals go out of scope.
 * Timings are kept to a few milliseconds, and the expectations rely only on ordering that a
 * single-threaded loop guarantees.
 */
#include <common/async.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "coroutine_runner.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vornik::async::awaitable;

namespace {

using vornik::test_support::run;

// Three waiters park before the setter's 5ms sleep ends, so one set must release all of them, and
// the flag stays up until clear is called.
TEST(Event, SetWakesEveryWaiterAndStaysSet) {
  asio::io_context io;
  vornik::async::Event ev(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> awaitable<void> { co_await ev.wait(); ++woken; }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await vornik::async::sleep_for(5ms);
    ev.set();
  }, asio::detached);
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ev.is_set());
  ev.clear();
  EXPECT_FALSE(ev.is_set());
}

// Set and clear happen in the same turn with no suspension between them, so the waiter only
// resumes after the flag is down again; wait_for must still report true.
TEST(Event, WaiterSeesSetEvenWhenClearedBeforeItResumes) {
  asio::io_context io;
  vornik::async::Event ev(io.get_executor());
  bool woken = false;
  asio::co_spawn(io, [&]() -> awaitable<void> { woken = co_await ev.wait_for(10s); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await vornik::async::sleep_for(1ms);
    ev.set();
    ev.clear();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woken);
}

// The first wait must run its full 20ms before reporting false; with the flag already set, a zero
// deadline still returns true.
TEST(Event, WaitForTimesOut) {
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::Event ev(io.get_executor());
    auto start = vornik::async::Clock::now();
    EXPECT_FALSE(co_await ev.wait_for(20ms));
    EXPECT_GE(vornik::async::Clock::now() - start, 20ms);
    ev.set();
    EXPECT_TRUE(co_await ev.wait_for(0ms));
  });
}

// The popper parks first, and "a" wakes it. Then "b" and "c" arrive back to back without a yield,
// so the popper must take "c" from the queue on its own loop pass.
TEST(Queue, KeepsOrderAndWakesPoppers) {
  asio::io_context io;
  vornik::async::Queue<std::string> q(io.get_executor());
  std::vector<std::string> got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await q.pop());
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    q.push("a");
    co_await vornik::async::sleep_for(2ms);
    q.push("b");
    q.push("c");
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// A timed-out pop_for yields an empty optional. Once an item is present, it is returned at once,
// and empty() confirms it was removed rather than left queued.
TEST(Queue, PopForTimesOutAndLeavesNothingBehind) {
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::Queue<int> q(io.get_executor());
    EXPECT_FALSE((co_await q.pop_for(10ms)).has_value());
    q.push(7);
    auto v = co_await q.pop_for(10ms);
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(q.empty());
  });
}

// Both waiters park. The 1ms push races the first waiter's 1ms deadline, so its wake-up may arrive
// after it has already given up.
TEST(Queue, AbandonedWakeupPassesToNextWaiter) {
  asio::io_context io;
  vornik::async::Queue<int> q(io.get_executor());
  std::optional<int> second;
  // The first waiter times out in the same turn its wake-up arrives.
  asio::co_spawn(io, [&]() -> awaitable<void> { (void)co_await q.pop_for(1ms); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { second = co_await q.pop_for(1s); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await vornik::async::sleep_for(1ms);
    q.push(1);
  }, asio::detached);
  io.run();
  // Either waiter may take it, but it is never stranded in the queue.
  EXPECT_TRUE(q.empty() || second.has_value());
}

// The fast coroutine finishes before its deadline and comes back wrapped. The slow one loses the
// race after 5ms and yields nothing.
TEST(WithTimeout, ReturnsValueOrNothing) {
  run([](asio::io_context&) -> awaitable<void> {
    auto fast = []() -> awaitable<int> { co_return 42; };
    auto slow = []() -> awaitable<int> {
      co_await vornik::async::sleep_for(1s);
      co_return 1;
    };
    EXPECT_EQ(co_await vornik::async::with_timeout(fast(), 1s), 42);
    EXPECT_FALSE((co_await vornik::async::with_timeout(slow(), 5ms)).has_value());
  });
}

// A one-thread pool gives the work a thread that differs from the loop's, and the coroutine must
// resume back on the loop thread afterwards.
TEST(Offload, RunsOnPoolAndPropagatesErrors) {
  asio::thread_pool pool(1);
  run([&](asio::io_context&) -> awaitable<void> {
    auto loop_thread = std::this_thread::get_id();
    auto worker = co_await vornik::async::offload(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    bool caught = false;
    try {
      // The exception thrown on the worker must surface at the co_await with its message intact.
      co_await vornik::async::offload(pool, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  });
  // Joining after run finishes lets the worker thread end before the pool is destroyed.
  pool.join();
}

TEST(Seconds, ClampsOddValues) {
  EXPECT_EQ(vornik::async::seconds(-1), vornik::async::Duration::zero());
  EXPECT_EQ(vornik::async::seconds(std::nan("")), vornik::async::Duration::zero());
  EXPECT_GT(vornik::async::seconds(1e300), vornik::async::Duration::zero());
  EXPECT_EQ(vornik::async::seconds(1.5), std::chrono::milliseconds(1500));
}

}  // namespace

namespace {

// Closures that own heap memory once crashed under g++ 12 when built inside the await.
TEST(Offload, ClosureWithOwningCapturesSurvives) {
  asio::thread_pool pool(2);
  run([&](asio::io_context&) -> awaitable<void> {
    std::string text(200, 'x');
    auto shared = std::make_shared<std::vector<std::string>>(3, std::string(100, 'y'));
    // The closure is a named local: g++ 12 destroys closure temporaries of a co_await twice.
    auto count = [text, shared] { return text.size() + shared->size(); };
    auto size = co_await vornik::async::offload(pool, std::move(count));
    // 203 is the 200 characters of text plus the 3 strings held by the shared vector.
    EXPECT_EQ(size, 203u);
  });
  pool.join();
}

// A heap-owning 300-character string must come through the timeout wrapper unchanged.
TEST(WithTimeout, OwningResultSurvives) {
  run([](asio::io_context&) -> awaitable<void> {
    auto make = []() -> awaitable<std::string> { co_return std::string(300, 'z'); };
    auto got = co_await vornik::async::with_timeout(make(), std::chrono::seconds(1));
    EXPECT_EQ(got, std::string(300, 'z'));
  });
}

}  // namespace

namespace {

// pop_all suspends until the pusher runs. The five pushes happen without a yield, so one batch
// holds all of them in push order, and the queue is empty and usable afterwards.
TEST(Queue, PopAllWaitsThenTakesEverythingInOrder) {
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::Queue<int> q(io.get_executor());
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await vornik::async::sleep_for(2ms);
      for (int i = 0; i < 5; ++i) q.push(i);
    }, asio::detached);
    auto batch = co_await q.pop_all();
    EXPECT_EQ(std::vector<int>(batch.begin(), batch.end()), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(q.empty());
    q.push(7);
    EXPECT_EQ(co_await q.pop(), 7);
  });
}

// Items handed back are given out for refilling, never popped as if they had been pushed.
TEST(Queue, HandedBackItemsAreGivenOutAgainButNeverPopped) {
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::Queue<std::string> q(io.get_executor());
    q.push("a");
    q.push("b");
    auto batch = co_await q.pop_all();
    // Returning the whole batch turns its items into spares without making them poppable again.
    q.give_back(std::move(batch));
    EXPECT_TRUE(q.empty());
    // Spares come back in no promised order, hence the sort. Once they run out, take_spare yields
    // an empty string.
    std::vector<std::string> spares{q.take_spare(), q.take_spare()};
    std::sort(spares.begin(), spares.end());
    EXPECT_EQ(spares, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(q.take_spare(), "");
    q.push("c");
    // The next batch holds only the newly pushed item, with no returned spare mixed in.
    auto next = co_await q.pop_all();
    EXPECT_EQ(std::vector<std::string>(next.begin(), next.end()), (std::vector<std::string>{"c"}));
  });
}

// Neither pop_all nor wait has a deadline of its own, so only the cancellation from with_timeout
// ends them.
TEST(Queue, ParkedWaitsWithoutDeadlineCanBeCancelled) {
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::Queue<int> q(io.get_executor());
    vornik::async::Event ev(io.get_executor());
    // The race cancels both waits.
    EXPECT_FALSE(co_await vornik::async::with_timeout(q.pop_all(), 5ms));
    EXPECT_FALSE(co_await vornik::async::with_timeout(ev.wait(), 5ms));
    q.push(1);  // nothing stranded by the cancelled waiter
    EXPECT_EQ(co_await q.pop(), 1);
  });
}

}  // namespace

namespace {

// Unlike the timeout tests, the cancellation here comes from a signal bound to the spawn itself
// rather than from a race.
TEST(Queue, ParkedPopEndsOnTheSpawnersCancellation) {
  asio::io_context io;
  vornik::async::Queue<int> q(io.get_executor());
  asio::cancellation_signal signal;
  bool ended = false;
  auto consumer = [&]() -> awaitable<void> { (void)co_await q.pop(); };
  // The completion handler sets ended, so the flag records that the parked coroutine finished at
  // all, whether it threw or not.
  asio::co_spawn(io, consumer(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended = true; }));
  io.run_for(5ms);
  signal.emit(asio::cancellation_type::terminal);
  // The loop is restarted after the first run_for returns, so the next run can proceed.
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(ended);
}

// A parked wait ends on its spawner's cancellation. The batch consumer, which every run ends
// by cancelling it, gets an empty batch instead of an exception; the other waits still throw.
TEST(Queue, CancelledWaitsEndAsTheirCallersExpect) {
  // Each case names one kind of parked wait, how to await it, and whether terminal cancellation
  // should end it with an exception.
  struct Case {
    const char* name;
    std::function<awaitable<void>(vornik::async::Queue<int>&, vornik::async::Event&, vornik::async::OrderedLock&,
                                  bool& returned)>
        wait;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"pop", [](auto& q, auto&, auto&, bool&) -> awaitable<void> { (void)co_await q.pop(); }, true},
      {"pop_all",
       [](auto& q, auto&, auto&, bool& returned) -> awaitable<void> {
         const auto batch = co_await q.pop_all();
         returned = batch.empty();
       },
       false},
      {"event wait", [](auto&, auto& ev, auto&, bool&) -> awaitable<void> { co_await ev.wait(); }, true},
      {"lock acquire", [](auto&, auto&, auto& lock, bool&) -> awaitable<void> { (void)co_await lock.acquire(); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    vornik::async::Queue<int> q(io.get_executor());
    vornik::async::Event ev(io.get_executor());
    vornik::async::OrderedLock lock;
    std::optional<vornik::async::OrderedLock::Guard> held;
    // This helper takes the lock first and never releases it while the case runs, so the "lock
    // acquire" case parks instead of succeeding.
    asio::co_spawn(io, [&]() -> awaitable<void> { held.emplace(co_await lock.acquire()); }, asio::detached);
    asio::cancellation_signal signal;
    bool returned = false;
    std::optional<std::exception_ptr> end;
    // The handler stores the exception_ptr, which is null for a normal return. That lets the test
    // tell a throw from a return.
    asio::co_spawn(io, c.wait(q, ev, lock, returned),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { end = e; }));
    io.run_for(5ms);
    // After 5ms every case must still be parked.
    EXPECT_FALSE(end.has_value());
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(100ms);
    ASSERT_TRUE(end.has_value());
    // A non-null pointer means the wait threw, which must match the case's throws flag.
    EXPECT_EQ(static_cast<bool>(*end), c.throws);
    EXPECT_EQ(returned, !c.throws);  // a non-throwing wait hands its caller an empty batch
    // Nothing is stranded by the cancelled waiter.
    q.push(1);
    std::optional<int> popped;
    asio::co_spawn(io, [&]() -> awaitable<void> { popped = co_await q.pop(); }, asio::detached);
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(popped, 1);
  }
}

}  // namespace

namespace {

// Holders never overlap, waiters are served in the order they asked, and one that gives up
// leaves the line without taking (or stranding) the slot.
TEST(OrderedLock, OneHolderAtATimeInCallOrder) {
  // The test holds the lock from the start. A 5ms attempt fails, and three waiters then queue up
  // in spawn order 1, 2, 3.
  run([](asio::io_context& io) -> awaitable<void> {
    vornik::async::OrderedLock lock;
    std::vector<int> trace;
    auto held = co_await lock.acquire();
    EXPECT_FALSE((co_await vornik::async::with_timeout(lock.acquire(), 5ms)).has_value());
    int done = 0;
    for (int i = 1; i <= 3; ++i) {
      asio::co_spawn(io, [&, i]() -> awaitable<void> {
        auto guard = co_await lock.acquire();
        trace.push_back(i);
        co_await vornik::async::sleep_for(1ms);  // holds the slot across a suspension
        trace.push_back(-i);
        ++done;
      }, asio::detached);
    }
    // Two milliseconds pass with the slot still held, so no waiter may have entered yet.
    co_await vornik::async::sleep_for(2ms);
    EXPECT_TRUE(trace.empty());
    { auto released = std::move(held); }
    while (done < 3) co_await vornik::async::sleep_for(1ms);
    EXPECT_EQ(trace, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    // The final acquire succeeds, which shows the earlier timed-out attempt left no claim on the
    // slot.
    EXPECT_TRUE((co_await vornik::async::with_timeout(lock.acquire(), 5ms)).has_value());
  });
}

}  // namespace
