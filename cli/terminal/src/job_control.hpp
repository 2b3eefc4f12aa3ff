// Job control for a program that reads the terminal's keys itself: the signals it watches
// while it holds the terminal, and the stop it makes itself when raw mode reads Ctrl+Z as a key.
#pragma once

#include <functional>
#include <memory>

#include <csignal>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

namespace vornik::terminal::job_control {

// A signal watched on the loop only while there is something to do on it.
class SignalWatch {
 public:
  SignalWatch(const boost::asio::any_io_executor& executor, int signal_number);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Calls `on_signal` on the loop for every arrival of the signal until disarm(); arming a
  // watch that is armed already does nothing. A wait left over from an earlier arming does not
  // call the new one.
  void arm(std::function<void()> on_signal);
  void disarm() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The kernel drops a stop signal sent to an orphaned process group (no member has a parent in
// another group of the same session: no shell could continue it).
bool stop_is_dropped();

// Whether a parent in the program's own process group (a wrapper script) has gone on: after a
// stop signal to the whole job it is stopped, or about to be (the signal still pending), unless
// the shell's `fg` has continued it already.
bool wrapper_went_on();

// While it lives, writing to the terminal and setting its mode cannot stop the calling thread
// with SIGTTOU: the shell may take the terminal back at any moment once the rest of the job
// stopped.
class TtouBlocked {
 public:
  TtouBlocked();
  ~TtouBlocked();
  TtouBlocked(const TtouBlocked&) = delete;
  TtouBlocked& operator=(const TtouBlocked&) = delete;

 private:
  sigset_t kept_;
};

// The stop the program makes itself, as the terminal's suspend key would have.
class OwnStop {
 public:
  // Just before stop(), with the terminal given back: notes whether the stop will take, so
  // that the continue signal that ends it is told from one after a stop made by someone else.
  void prepare();
  // Stops the program's process group; returns once it is continued, or at once when the
  // kernel drops the stop (an orphaned group, with no shell to continue it).
  static void stop();
  // At a stop signal the program watches (to give the terminal back first): the program alone
  // stops, as the signal's default action would have, and the continue ends this stop.
  void stop_alone();
  // A continue signal arrived: true when it ends the program's own stop, after which stop()'s
  // caller takes the terminal back itself.
  bool continued_from_own_stop() noexcept;

 private:
  bool pending_ = false;
};

}  // namespace vornik::terminal::job_control
