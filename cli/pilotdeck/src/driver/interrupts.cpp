/*
 * Handles Ctrl+C for the session. install() puts a SIGINT signal set on the run's executor and
 * arm() re-arms it after each signal, so every press goes to press(). A second press within two
 * seconds of the previous one sends terminate, ends the turn, sets stop and exits the process 150
 * ms later. A lone press sends an interrupt, unless take_press claims it or no turn is running.
 * Callbacks and spawned jobs reach the handler only through self_, which the destructor nulls, so
 * any that outlive it do nothing.
 */
#include "driver/interrupts.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/child_process.hpp"
#include "platform/console_io.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

// Wall-clock seconds for the double-press gap: presses at 100.0 and 101.5 are 1.5 apart, under
// 2.0, so the second one exits.
double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

InterruptHandler::InterruptHandler(Parts parts)
    : p_(std::move(parts)), self_(std::make_shared<InterruptHandler*>(this)) {}

InterruptHandler::~InterruptHandler() {
  *self_ = nullptr;
  if (signals_) {
    boost::system::error_code ignored;
    // Cancelling makes a pending wait's callback run with an error, and that callback returns at
    // once.
    signals_->cancel(ignored);
  }
}

void InterruptHandler::install() {
  signals_ = std::make_shared<asio::signal_set>(p_.run.executor, SIGINT);
  arm();
}

void InterruptHandler::arm() {
  std::weak_ptr<InterruptHandler*> weak = self_;
  auto signals = signals_;
  // The callback holds `signals` so the set stays alive while its wait is pending.
  signals_->async_wait([weak, signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->press();
    // Re-arms only if press() did not destroy the handler.
    if (*self) (*self)->arm();
  });
}

void InterruptHandler::send_unawaited(bool terminate) {
  AgentConnection* connection = &p_.connection;
  std::weak_ptr<InterruptHandler*> alive = self_;
  auto job = [connection, alive, terminate]() -> asio::awaitable<void> {
    auto self = alive.lock();
    if (!self || !*self) co_return;
    try {
      auto op = terminate ? connection->send_terminate() : connection->send_interrupt();
      co_await std::move(op);
    } catch (const std::exception&) {
    }
  };
  asio::co_spawn(p_.run.executor, std::move(job), asio::detached);
}

void InterruptHandler::clear_status() { p_.run.renderer.stop_thinking_status(); }

bool InterruptHandler::turn_to_interrupt() const { return p_.turn.in_progress(); }

void InterruptHandler::press() {
  if (p_.on_press) p_.on_press();
  clear_status();
  const double now = wall_clock_seconds();
  if (now - last_press_ < 2.0) {
    // Nothing the run started outlives it: the process exits before any child could be
    // waited for.
    end_child_groups();
    print_console_notice(p_.run.console, "\nExiting (double Ctrl+C)", "yellow");
    send_unawaited(true);
    p_.turn.end(TurnEnd::stopped);
    p_.run.stop.set();
    // The process ends shortly whatever the shutdown has reached by then.
    auto timer = std::make_shared<asio::steady_timer>(p_.run.executor, std::chrono::milliseconds(150));
    // The callback holds the timer alive until it fires; std::_Exit runs no destructors, so the
    // terminal is restored first.
    timer->async_wait([timer](const boost::system::error_code&) {
      terminal::restore_terminal();
      std::_Exit(0);
    });
    return;
  }
  // Recorded before take_press, so a press that take_press claims still counts toward a double
  // press.
  last_press_ = now;
  if (p_.take_press && p_.take_press()) return;
  if (!turn_to_interrupt()) {
    print_console_notice(p_.run.console, "\nNo active turn to interrupt. Press Ctrl+C again to exit.", "yellow");
    return;
  }
  print_console_notice(p_.run.console, "\nInterrupt sent. Press Ctrl+C again to exit.", "yellow");
  send_unawaited(false);
}

}  // namespace vornik::pilotdeck
