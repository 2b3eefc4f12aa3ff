// Small coroutine building blocks on Asio shared by the client library and the program.
//
// Everything here is meant for one event-loop thread: Event and Queue are not
// locked, so other threads hand work to the loop with boost::asio::post.
#pragma once

#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vornik::async {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Seconds as a steady-clock duration; negative or NaN counts as zero, huge values saturate.
inline Duration seconds(double s) {
  if (!(s > 0)) return Duration::zero();
  constexpr double max_seconds = 100.0 * 365 * 24 * 3600;
  if (s > max_seconds) s = max_seconds;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Seconds on the loop's monotonic clock, the time base completion logic compares.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Pause the calling coroutine.
inline awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

// One parked coroutine: a timer that never fires on its own unless a deadline is given.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool notified = false;

  void wake() {
    notified = true;
    timer.cancel();
  }
};

enum class Parked { woken, timed_out, cancelled };

// Parks until woken, the deadline passes, or the operation is cancelled. A cancelled caller
// must not co_await again: Asio raises the cancellation at the next co_await.
inline awaitable<Parked> park(std::list<Waiter>::iterator it, std::optional<Clock::time_point> deadline) {
  Waiter& w = *it;
  if (deadline)
    w.timer.expires_at(*deadline);
  else
    w.timer.expires_at(Clock::time_point::max());
  boost::system::error_code ec;
  co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (w.notified) co_return Parked::woken;
  co_return ec ? Parked::cancelled : Parked::timed_out;
}

// Woken (true) or timed out (false); a cancelled wait throws.
inline bool woken_or_throw(Parked parked) {
  if (parked == Parked::cancelled)
    throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
  return parked == Parked::woken;
}

}  // namespace detail

// A flag that wakes every waiter when set and stays set until cleared.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool is_set() const { return set_; }

  void set() {
    set_ = true;
    for (auto& w : waiters_) w.wake();
  }

  void clear() { set_ = false; }

  awaitable<void> wait() { co_await wait_until(std::nullopt); }

  // True when the event was set before the time ran out.
  awaitable<bool> wait_for(Duration d) { co_return co_await wait_until(Clock::now() + d); }

  awaitable<bool> wait_until(std::optional<Clock::time_point> deadline) {
    if (set_) co_return true;
    auto it = waiters_.emplace(waiters_.end(), ex_);
    struct Unpark {
      std::list<detail::Waiter>& list;
      std::list<detail::Waiter>::iterator it;
      ~Unpark() { list.erase(it); }
    } unpark{waiters_, it};
    co_return detail::woken_or_throw(co_await detail::park(it, deadline));
  }

 private:
  asio::any_io_executor ex_;
  bool set_ = false;
  std::list<detail::Waiter> waiters_;
};

// Unbounded first-in-first-out queue with an awaitable pop.
template <class T>
class Queue {
 public:
  explicit Queue(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(T item) {
    items_.push_back(std::move(item));
    wake_one();
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  awaitable<T> pop() {
    auto item = co_await pop_until(std::nullopt);
    co_return std::move(*item);
  }

  // Waits until at least one item is queued, then takes every queued item at once, in
  // order. A consumer that drains a burst this way suspends once per burst, not per item.
  // A cancelled wait gives an empty batch rather than an exception, for a consumer that is
  // ended by cancelling it: it must then return without another co_await.
  awaitable<std::deque<T>> pop_all() {
    std::deque<T> batch;
    while (items_.empty()) {
      if (co_await wait_for_item(std::nullopt) == detail::Parked::cancelled) co_return batch;
    }
    batch.swap(items_);
    co_return batch;
  }

  // A drained batch handed back by its consumer: its items are given out again by
  // take_spare, so a producer refills their storage instead of allocating its own.
  void give_back(std::deque<T>&& batch) {
    if (spare_.empty()) spare_.swap(batch);
  }
  T take_spare() {
    if (spare_.empty()) return T();
    T item = std::move(spare_.back());
    spare_.pop_back();
    return item;
  }

  // Absent when nothing arrived before the time ran out.
  awaitable<std::optional<T>> pop_for(Duration d) { co_return co_await pop_until(Clock::now() + d); }

  awaitable<std::optional<T>> pop_until(std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (!detail::woken_or_throw(co_await wait_for_item(deadline))) co_return try_pop();
    }
  }

 private:
  // Parks until a push wakes this waiter, the deadline passes or the wait is cancelled.
  awaitable<detail::Parked> wait_for_item(std::optional<Clock::time_point> deadline) {
    auto it = waiters_.emplace(waiters_.end(), ex_);
    struct Unpark {
      Queue& q;
      std::list<detail::Waiter>::iterator it;
      ~Unpark() {
        // A waiter woken for an item it will never take passes the wake-up on.
        bool handoff = it->notified;
        q.waiters_.erase(it);
        if (handoff && !q.items_.empty()) q.wake_one();
      }
    };
    Unpark unpark{*this, it};
    const detail::Parked parked = co_await detail::park(it, deadline);
    if (parked == detail::Parked::woken) it->notified = false;  // it takes the item itself
    co_return parked;
  }

  void wake_one() {
    for (auto& w : waiters_) {
      if (!w.notified) {
        w.wake();
        return;
      }
    }
  }

  asio::any_io_executor ex_;
  std::deque<T> items_;
  std::deque<T> spare_;
  std::list<detail::Waiter> waiters_;
};

// One holder at a time, served in the order they asked (the single write slot of a stream).
// A waiter whose wait is cancelled leaves the line and throws; the slot never strands.
class OrderedLock {
 public:
  class Guard {
   public:
    explicit Guard(OrderedLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    OrderedLock* lock_;
  };

  OrderedLock() = default;
  OrderedLock(const OrderedLock&) = delete;
  OrderedLock& operator=(const OrderedLock&) = delete;

  awaitable<Guard> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return Guard(this);
    }
    auto it = waiters_.emplace(waiters_.end(), co_await asio::this_coro::executor);
    struct Unpark {
      std::list<detail::Waiter>& list;
      std::list<detail::Waiter>::iterator it;
      ~Unpark() { list.erase(it); }
    } unpark{waiters_, it};
    detail::woken_or_throw(co_await detail::park(it, std::nullopt));  // woken holds the slot
    co_return Guard(this);
  }

 private:
  // The slot passes to the longest waiter without being freed in between.
  void release() {
    for (auto& w : waiters_) {
      if (!w.notified) {
        w.wake();
        return;
      }
    }
    busy_ = false;
  }

  bool busy_ = false;
  std::list<detail::Waiter> waiters_;
};

// Runs `op`, giving up after `d`: absent (or false for void) when the time ran out first.
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(race);
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

inline awaitable<bool> with_timeout(awaitable<void> op, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto result = co_await std::move(race);
  co_return result.index() == 0;
}

// Runs a blocking call on a worker pool and resumes the caller on its own executor.
// Exceptions thrown by `fn` reach the awaiting coroutine.
//
// g++ 12 destroys some temporaries of a co_await full-expression twice (closures with
// captures, braced aggregates), so the closure and the operation are named locals here;
// callers should likewise build aggregate arguments before awaiting (STYLE.md).
template <class F>
auto offload(asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = [fn = std::move(fn)]() mutable -> awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  auto op = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace vornik::async
