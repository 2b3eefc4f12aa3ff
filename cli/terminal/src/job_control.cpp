#include "job_control.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

namespace vornik::terminal::job_control {

namespace asio = boost::asio;

namespace {

// The fields of /proc/<pid>/stat after the command name: state, parent, group, session.
bool process_ids(const std::string& pid, pid_t& parent, pid_t& group, pid_t& session) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  return static_cast<bool>(fields >> state >> parent >> group >> session);
}

// Stops as the default action of SIGTSTP would, also while the signal is watched: the watch's
// handler is set aside for the moment of the stop.
void stop_by_default(pid_t to) {
  struct sigaction by_default {}, watched {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(SIGTSTP, &by_default, &watched);
  ::kill(to, SIGTSTP);
  ::sigaction(SIGTSTP, &watched, nullptr);
}

}  // namespace

// The program's own parent is not enough to tell: a wrapper script started from a shell is in
// the program's group, and its parent, the shell, is not.
bool stop_is_dropped() {
  const pid_t group = ::getpgrp();
  const pid_t session = ::getsid(0);
  // Usually an ancestor (the program's parent, or the shell above a wrapper script) answers at
  // once; the whole process table is read only when none does. A stop signal is handled while
  // the shell may already act on it, so the answer must come quickly.
  pid_t parent = ::getppid();
  for (int depth = 0; depth < 8 && parent > 1; ++depth) {
    pid_t grandparent = 0, parent_group = 0, parent_session = 0;
    if (!process_ids(std::to_string(parent), grandparent, parent_group, parent_session) || parent_session != session)
      break;
    if (parent_group != group) return false;
    parent = grandparent;
  }
  std::error_code ec;
  std::filesystem::directory_iterator proc("/proc", ec);
  if (ec) {
    const pid_t parent = ::getppid();
    return !(::getsid(parent) == session && ::getpgid(parent) != group);
  }
  for (; proc != std::filesystem::directory_iterator(); proc.increment(ec)) {
    if (ec) break;
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0, member_group = 0, member_session = 0;
    if (!process_ids(pid, parent, member_group, member_session) || member_group != group) continue;
    pid_t grandparent = 0, parent_group = 0, parent_session = 0;
    if (!process_ids(std::to_string(parent), grandparent, parent_group, parent_session)) continue;
    if (parent_group != group && parent_session == session) return false;
  }
  return true;
}

bool wrapper_went_on() {
  const pid_t parent = ::getppid();
  if (parent <= 1 || ::getpgid(parent) != ::getpgrp()) return false;
  std::ifstream in("/proc/" + std::to_string(parent) + "/status");
  bool stopping = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("State:")) {
      const std::size_t at = line.find_first_not_of(" \t", 6);
      stopping = stopping || (at != std::string::npos && (line[at] == 'T' || line[at] == 't'));
    }
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
      stopping = stopping || (pending >> (SIGTSTP - 1) & 1u) != 0;
    }
  }
  return in.eof() && !stopping;
}

TtouBlocked::TtouBlocked() {
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &kept_);
}

TtouBlocked::~TtouBlocked() { pthread_sigmask(SIG_SETMASK, &kept_, nullptr); }

// Shared with the waits under way: one that completes after the watch is gone finds nothing.
struct SignalWatch::State {
  State(const asio::any_io_executor& executor, int signal_number) : set(executor), number(signal_number) {}
  asio::signal_set set;
  int number;
  bool armed = false;
  // Counts the armings: a wait of an earlier one is told by its older number.
  unsigned generation = 0;
  std::function<void()> on_signal;

  static void wait(const std::shared_ptr<State>& state) {
    state->set.async_wait([weak = std::weak_ptr<State>(state), generation = state->generation](
                              const boost::system::error_code& ec, int) {
      auto self = weak.lock();
      if (!self || ec || !self->armed || generation != self->generation) return;
      // The handler may disarm or arm again: it runs on a copy.
      auto on_signal = self->on_signal;
      on_signal();
      if (self->armed && generation == self->generation) wait(self);
    });
  }
};

SignalWatch::SignalWatch(const asio::any_io_executor& executor, int signal_number)
    : state_(std::make_shared<State>(executor, signal_number)) {}

SignalWatch::~SignalWatch() { disarm(); }

void SignalWatch::arm(std::function<void()> on_signal) {
  if (state_->armed) return;
  state_->armed = true;
  ++state_->generation;
  state_->on_signal = std::move(on_signal);
  boost::system::error_code ignored;
  state_->set.add(state_->number, ignored);
  State::wait(state_);
}

void SignalWatch::disarm() noexcept {
  if (!state_->armed) return;
  state_->armed = false;
  boost::system::error_code ignored;
  state_->set.cancel(ignored);
  state_->set.clear(ignored);
}

void OwnStop::prepare() { pending_ = !stop_is_dropped(); }

void OwnStop::stop() { stop_by_default(0); }

void OwnStop::stop_alone() {
  pending_ = true;
  stop_by_default(::getpid());
}

bool OwnStop::continued_from_own_stop() noexcept { return std::exchange(pending_, false); }

}  // namespace vornik::terminal::job_control
