// Self-upgrade: the package installer replaces the installed program with the newest
// release on the wheel server. Nothing is downloaded or checked here; the running
// program is not restarted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace vornik::pilotdeck {

inline constexpr double SELF_UPGRADE_TIME_LIMIT_SECONDS = 600.0;
// The most "ERROR:" lines of the installer a failure names.
inline constexpr std::size_t MAX_INSTALLER_ERROR_LINES = 8;

// The installer was stopped because `stop_fd` turned readable (a Ctrl+C).
class UpgradeInterrupted : public std::runtime_error {
 public:
  UpgradeInterrupted() : std::runtime_error("the package installation was interrupted") {}
};

// What a failed installer's output says: its "ERROR:" lines when it has any (the cause; the
// "WARNING: Retrying" lines before them are noise), else its trimmed error output, else its
// trimmed standard output, else a fixed text. The user name and password of `wheel_server_url`
// never appear in it.
std::string installer_failure_detail(std::string_view err, std::string_view out, std::string_view wheel_server_url);

// The installer's argument vector: the build's installer prefix (by default
// "python3 -m pip install"), then "--upgrade", "--no-cache-dir", "--no-index",
// "--find-links", the URL unchanged, and PACKAGE_NAME.
std::vector<std::string> build_self_upgrade_command(std::string_view wheel_server_url);

// Prints the "Upgrading" line, runs the installer (found on PATH, no shell, standard
// input from /dev/null, output captured and not shown) and waits at most
// `time_limit_seconds`, killing it when the time runs out. On success prints the two
// closing lines. Throws std::runtime_error with installer_failure_detail() when it
// fails, or a time-out text when it runs out of time, std::system_error when it cannot be started.
// When `stop_fd` turns readable the installer and what it started are stopped and waited
// for, then UpgradeInterrupted is thrown.
// Blocks the calling thread; the console may be shared with other threads.
void self_upgrade(std::string_view wheel_server_url, console::Console& console,
                  double time_limit_seconds = SELF_UPGRADE_TIME_LIMIT_SECONDS, int stop_fd = -1);

}  // namespace vornik::pilotdeck
