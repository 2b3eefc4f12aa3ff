// The one way the program runs another program (git, the package installer): no shell,
// standard input from /dev/null, a time limit, bounded capture of what it prints.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vornik::pilotdeck {

struct ChildOptions {
  std::string folder;                // where it runs; empty: the current folder
  double time_limit_seconds = 10.0;  // then it is killed
  // Captured output beyond this keeps only its tail (where programs put their errors).
  std::size_t capture_limit = 1 << 20;
  // A process group of its own, so that a time-out ends everything it started too.
  bool own_process_group = false;
  // When this descriptor turns readable the child (its group, with own_process_group) is
  // asked to end, killed after a short grace, and waited for. -1: none.
  int stop_fd = -1;
};

struct ChildResult {
  bool started = false;
  int start_error = 0;  // errno of a failed start
  bool timed_out = false;
  bool exited = false;  // ended by exit (not by a signal)
  int exit_status = 0;
  bool truncated = false;  // output went past capture_limit
  bool stopped = false;    // ended because stop_fd turned readable
  std::string out, err;
};

// Runs argv[0], found on PATH, with default signal handling and nothing blocked whatever
// the calling thread has. Blocks until it ends or the time limit passes. The child ends when
// the calling thread's process does, however it ends: killed (the child is killed as soon as
// its parent is gone) or ended by SIGTERM, SIGHUP or SIGQUIT (while a child runs in a group
// of its own, those signals end its group first, then do what they did before).
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Kills the process groups of the children running now in groups of their own: for a
// program that ends before it could wait for them. Safe in a signal handler.
void end_child_groups() noexcept;

// Asks a running child to stop, from any thread: its fd() is a ChildOptions::stop_fd.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return read_fd_; }
  // Safe in a signal handler; the second and later calls change nothing.
  void trigger() noexcept;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// While it lives, Ctrl+C (SIGINT) makes fd() readable instead of doing what it did before; the
// previous handling comes back when it ends. For a child in its own process group, which the
// terminal's Ctrl+C does not reach. One at a time; not for threads that have SIGINT blocked.
class InterruptPipe {
 public:
  InterruptPipe();
  ~InterruptPipe();
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;
  int fd() const { return pressed_.fd(); }
  // Ctrl+C was pressed since this began.
  bool pressed() const;

 private:
  StopSignal pressed_;
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace vornik::pilotdeck
