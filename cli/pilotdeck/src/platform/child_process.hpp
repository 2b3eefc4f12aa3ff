// The one way the program runs another program (git, the package installer): no shell,
// standard input from /dev/null, a time limit, bounded capture of what it prints.
#pragma once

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
};

struct ChildResult {
  bool started = false;
  int start_error = 0;  // errno of a failed start
  bool timed_out = false;
  bool exited = false;  // ended by exit (not by a signal)
  int exit_status = 0;
  bool truncated = false;  // output went past capture_limit
  std::string out, err;
};

// Runs argv[0], found on PATH, with default signal handling and nothing blocked whatever
// the calling thread has. Blocks until it ends or the time limit passes.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace vornik::pilotdeck
