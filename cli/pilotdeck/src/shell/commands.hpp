// The shell's slash commands: what every command word does, through the session's port.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "console/console.hpp"
#include "driver/ports.hpp"
#include "platform/child_process.hpp"
#include "renderer/renderer.hpp"
#include "shell/session_picker.hpp"

namespace vornik::pilotdeck {

// The blocking self-upgrade (wheel server URL, console, and a descriptor that turns readable
// when it is to stop: then it ends the installer and throws UpgradeInterrupted); runs on a
// worker thread.
using UpgradeRunner = std::function<void(const std::string& wheel_server_url, console::Console& console, int stop_fd)>;

// The shell command running now that Ctrl+C stops (/upgrade), as the frontend holds it.
struct StoppableCommand {
  std::shared_ptr<StopSignal> stop;  // null: none runs
};
// Chooses a saved thread for "/resume" without an id; the default is the saved-session picker.
using SessionChooser = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Everything the commands touch.
struct ShellCommandContext {
  std::shared_ptr<console::Console> console;
  renderer::StreamRenderer& renderer;
  SessionControl& session;
  bool show_shell_banner = false;
  // Clear the screen and draw the banner again after "/new" and "/resume" (plain shell only).
  bool rerender_shell_banner_on_reconnect = true;
  // Worker threads of "/upgrade".
  boost::asio::thread_pool& workers;
  // Where "/upgrade" leaves its stop while it runs; null: nothing stops it.
  StoppableCommand* stoppable = nullptr;
  UpgradeRunner upgrade;          // empty: self_upgrade
  SessionChooser choose_session;  // required for "/resume" without an id
};

// Command word (before the first U+0020 blank, trimmed) and argument (the rest, trimmed).
std::pair<std::string, std::string> split_shell_command(std::string_view line);
std::string build_new_session_notice(const std::optional<std::string>& thread_id);
std::string build_resume_request_notice(std::string_view thread_id);

// The queued-attachment commands, shared with the older loop's shell.
void print_queued_attachments(console::Console& console, const std::vector<cargate::LocalAttachment>& queue);
// "all", or a position counted from 1; prints what happened.
void detach_attachments(console::Console& console, std::vector<cargate::LocalAttachment>& queue,
                        const std::string& argument);

// Runs `raw` (already trimmed) when its first word is one of the shell's command words
// (exact, case-sensitive) and answers true; otherwise false, and the caller sends the line
// to the agent. Errors of reconnect, interrupt, picker, console and renderer pass on.
boost::asio::awaitable<bool> handle_interactive_command(std::string raw, ShellCommandContext& ctx);

}  // namespace vornik::pilotdeck
