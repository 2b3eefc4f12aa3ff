// Module constants of the console program.
#pragma once

#include <string_view>

#include "config/build_settings.hpp"

namespace vornik::pilotdeck {

// The build's release tag; `--version` prints "vornik " and this.
inline constexpr std::string_view CLI_RELEASE_TAG = build::RELEASE_TAG;
// The program's own installed package (self-upgrade installs it from the wheel server).
inline constexpr std::string_view PACKAGE_NAME = "vornik_cli";
inline constexpr std::string_view DEFAULT_SCENARIO = "general";
inline constexpr std::string_view DEFAULT_THREAD_SOURCE = "vornik-cli";
inline constexpr std::string_view OPENCLAW_THREAD_SOURCE = "openclaw";
inline constexpr std::string_view DEFAULT_WHEEL_SERVER_URL = "http://127.0.0.1:11113";
inline constexpr std::string_view CLI_DESCRIPTION = "Agent Loop CLI for websocket streaming messages.";

}  // namespace vornik::pilotdeck
