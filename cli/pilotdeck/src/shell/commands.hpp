// The shell's slash commands: what every command word does, on objects the driver hands over.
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
#include <nlohmann/json.hpp>

#include "cargate/cargate.hpp"
#include "common/async.hpp"
#include "config/runtime_settings.hpp"
#include "console/console.hpp"
#include "memlog/memlog.hpp"
#include "renderer/renderer.hpp"
#include "shell/session_picker.hpp"

namespace vornik::wirelet {
class AgentWsV3Client;
}

namespace vornik::pilotdeck {

// What the shell does with the agent connection. The driver passes WireletShellClient; tests
// pass a recording double.
class ShellClient {
 public:
  virtual ~ShellClient() = default;
  // The bound thread id, "" while none is bound.
  virtual std::string thread_id() const = 0;
  virtual boost::asio::awaitable<void> send_interrupt() = 0;
  // A given thread id wins over new_thread; neither keeps the current thread.
  virtual boost::asio::awaitable<void> reconnect(bool new_thread, std::optional<std::string> thread_id) = 0;
  virtual boost::asio::awaitable<void> send_query(std::string query, nlohmann::ordered_json attachments,
                                                  std::optional<std::string> scenario,
                                                  std::optional<nlohmann::ordered_json> config,
                                                  std::optional<std::string> system_prompt,
                                                  std::optional<std::string> language) = 0;
};

class WireletShellClient final : public ShellClient {
 public:
  explicit WireletShellClient(wirelet::AgentWsV3Client& client) : client_(client) {}
  std::string thread_id() const override;
  boost::asio::awaitable<void> send_interrupt() override;
  boost::asio::awaitable<void> reconnect(bool new_thread, std::optional<std::string> thread_id) override;
  boost::asio::awaitable<void> send_query(std::string query, nlohmann::ordered_json attachments,
                                          std::optional<std::string> scenario,
                                          std::optional<nlohmann::ordered_json> config,
                                          std::optional<std::string> system_prompt,
                                          std::optional<std::string> language) override;

 private:
  wirelet::AgentWsV3Client& client_;
};

// The blocking self-upgrade (wheel server URL, console); runs on a worker thread.
using UpgradeRunner = std::function<void(const std::string& wheel_server_url, console::Console& console)>;
// Chooses a saved thread for "/resume" without an id; the default is pick_saved_session.
using SessionChooser = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Everything the commands touch. The references are the driver's own objects: the
// commands edit `pending_attachments` in place and set `stop_event`.
struct ShellCommandContext {
  std::shared_ptr<console::Console> console;
  renderer::StreamRenderer& renderer;
  ShellClient& client;
  const memlog::VornikMemlog& memlog;
  const RuntimeDefaults& cfg;
  bool hide_session_details = false;
  bool show_shell_banner = false;
  std::vector<cargate::LocalAttachment>& pending_attachments;
  async::Event& stop_event;
  bool debug = false;
  // The driver's preparation for a reconnect, called before "/new" and "/resume" reconnect.
  std::function<void(bool expect_history)> before_reconnect;
  // Clear the screen and draw the banner again after "/new" and "/resume" (plain shell only).
  bool rerender_shell_banner_on_reconnect = true;
  // Worker threads of "/upgrade".
  boost::asio::thread_pool& workers;
  UpgradeRunner upgrade;            // empty: self_upgrade
  SessionChooser choose_session;    // empty: pick_saved_session on the shared terminal
  PlainAsk plain_ask;               // the picker's plain prompt; empty: console::ask
};

// Command word (before the first U+0020 blank, trimmed) and argument (the rest, trimmed).
std::pair<std::string, std::string> split_shell_command(std::string_view line);
std::string build_new_session_notice(const std::optional<std::string>& thread_id);
std::string build_resume_request_notice(std::string_view thread_id);

// Runs `raw` (already trimmed) when its first word is one of the shell's command words
// (exact, case-sensitive) and answers true; otherwise false, and the caller sends the line
// to the agent. Errors of reconnect, interrupt, picker, console and renderer pass on.
boost::asio::awaitable<bool> handle_interactive_command(std::string raw, ShellCommandContext& ctx);

}  // namespace vornik::pilotdeck
