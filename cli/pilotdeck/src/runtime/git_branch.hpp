// The git branch of the working folder, recorded with every saved thread.
#pragma once

#include <string>

namespace vornik::pilotdeck {

inline constexpr double GIT_BRANCH_TIME_LIMIT_SECONDS = 2.0;

// `git rev-parse --abbrev-ref HEAD` in `folder` (no shell, output captured, at most
// `time_limit_seconds`); "-" on any failure or empty output.
std::string detect_git_branch(const std::string& folder, double time_limit_seconds = GIT_BRANCH_TIME_LIMIT_SECONDS);

}  // namespace vornik::pilotdeck
