// The interactive shell's side of a session: prompt, shell commands, queries, turn waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/commands.hpp"
#include "shell/shell_input.hpp"

namespace vornik::pilotdeck {

// The driver's run state as the input loop sees it. Every reference is the driver's own
// member: what the loop writes (the events, `turn_in_progress`, the attachment queue)
// changes the driver's value.
struct InputLoopState {
  async::Event& stop_event;
  async::Event& prompt_ready_event;
  async::Event& query_complete_event;
  bool& turn_in_progress;
  std::vector<cargate::LocalAttachment>& pending_attachments;
  // Null when the line-editor shell is not used: the plain reader serves.
  InteractiveShellInput* shell_input = nullptr;
  const RuntimeDefaults& cfg;
  ShellClient& client;
  renderer::StreamRenderer& renderer;
  std::shared_ptr<console::Console> console;
  const memlog::VornikMemlog& memlog;
  bool hide_session_details = false;
  bool show_shell_banner = false;
  bool use_prompt_shell = false;
  bool debug = false;
  std::optional<std::string> system_prompt;
  boost::asio::thread_pool& workers;
  // The driver's closures: reconnect preparation, Ctrl+C handling, upload of the queue.
  std::function<void(bool expect_history)> begin_reconnect;
  std::function<void()> handle_sigint;
  std::function<boost::asio::awaitable<nlohmann::ordered_json>()> build_query_attachments;
  // Overrides for tests; empty means the real thing.
  UpgradeRunner upgrade;
  SessionChooser choose_session;
  PlainAsk plain_ask;
  // Reads a line without a shell input object; empty: read_raw_shell_input on a thread.
  std::function<boost::asio::awaitable<std::string>(std::string prompt, std::string placeholder)> plain_reader;
};

// The command context of one pass, as handed to handle_interactive_command.
ShellCommandContext make_command_context(InputLoopState& state);

// Runs until `stop_event` is found set, end of input, or cancellation.
boost::asio::awaitable<void> shell_input_loop(InputLoopState& state);

}  // namespace vornik::pilotdeck
