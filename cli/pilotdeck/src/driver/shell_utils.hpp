// Small utilities of the session driver: banner decision, git branch, conversation title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/cli_args.hpp"

namespace vornik::renderer {
class StreamRenderer;
}

namespace vornik::pilotdeck {

// True exactly when the run is interactive and no non-blank --query was given.
bool should_render_shell_banner(const ParsedArgs& args, bool non_interactive);

struct ShellBanner {
  bool show_banner = false;
  std::string endpoint;
  std::string user_id;
  std::string thread_id;
  std::optional<std::string> language;
  bool hide_session_details = false;
};
// Draws the session banner through the renderer when `show_banner`; renderer errors pass on.
void render_shell_banner(renderer::StreamRenderer& renderer, const ShellBanner& banner);

inline constexpr double GIT_BRANCH_TIME_LIMIT_SECONDS = 2.0;
// `git rev-parse --abbrev-ref HEAD` in `folder` (no shell, stdin from /dev/null, output
// captured, at most `time_limit_seconds`); "-" on any failure or empty output.
std::string detect_git_branch(const std::string& folder, double time_limit_seconds = GIT_BRANCH_TIME_LIMIT_SECONDS);

// The conversation title of a "topic_message": "message", "topic", "title", "name", then the
// same keys under an object "payload"; "" when none gives a non-blank text.
std::string extract_topic_message_title(const nlohmann::ordered_json& message);

}  // namespace vornik::pilotdeck
