#include "runtime/git_branch.hpp"

#include "platform/child_process.hpp"
#include "platform/text_form.hpp"

namespace vornik::pilotdeck {

std::string detect_git_branch(const std::string& folder, double time_limit_seconds) {
  ChildOptions options;
  options.folder = folder;
  options.time_limit_seconds = time_limit_seconds;
  options.capture_limit = 4096;  // no branch name is longer
  ChildResult result = run_child({"git", "rev-parse", "--abbrev-ref", "HEAD"}, options);
  if (!result.started || result.timed_out || !result.exited || result.exit_status != 0 || result.truncated) return "-";
  std::string branch = text_form::trim(result.out);
  return branch.empty() ? "-" : branch;
}

}  // namespace vornik::pilotdeck
