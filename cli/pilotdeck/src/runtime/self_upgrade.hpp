// Self-upgrade: the package installer replaces the installed program with the newest
// release on the wheel server. Nothing is downloaded or checked here; the running
// program is not restarted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"

namespace vornik::pilotdeck {

inline constexpr double SELF_UPGRADE_TIME_LIMIT_SECONDS = 600.0;

// The installer's argument vector: the build's installer prefix (by default
// "python3 -m pip install"), then "--upgrade", "--no-cache-dir", "--no-index",
// "--find-links", the URL unchanged, and PACKAGE_NAME.
std::vector<std::string> build_self_upgrade_command(std::string_view wheel_server_url);

// Prints the "Upgrading" line, runs the installer (found on PATH, no shell, standard
// input from /dev/null, output captured and not shown) and waits at most
// `time_limit_seconds`, killing it when the time runs out. On success prints the two
// closing lines. Throws std::runtime_error with the installer's trimmed error output
// (else its trimmed standard output, else "package installation failed") when it
// fails or runs out of time, std::system_error when it cannot be started.
// Blocks the calling thread; the console may be shared with other threads.
void self_upgrade(std::string_view wheel_server_url, console::Console& console,
                  double time_limit_seconds = SELF_UPGRADE_TIME_LIMIT_SECONDS);

}  // namespace vornik::pilotdeck
