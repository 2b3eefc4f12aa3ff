#include "shell/commands.hpp"

#include <exception>

#include <boost/system/system_error.hpp>

#include "driver/run_state.hpp"
#include "driver/shell_utils.hpp"
#include "runtime/self_upgrade.hpp"
#include "shell/prompt_line.hpp"
#include "shell/shell_input.hpp"
#include "shell/shell_text.hpp"
#include "wirelet/wirelet.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

std::string WireletShellClient::thread_id() const { return client_.thread_id(); }

asio::awaitable<void> WireletShellClient::send_interrupt() { co_await client_.send_interrupt(); }

asio::awaitable<void> WireletShellClient::reconnect(bool new_thread, std::optional<std::string> thread_id) {
  co_await client_.reconnect(new_thread, std::move(thread_id));
}

asio::awaitable<void> WireletShellClient::send_query(std::string query, nlohmann::ordered_json attachments,
                                                     std::optional<std::string> scenario,
                                                     std::optional<nlohmann::ordered_json> config,
                                                     std::optional<std::string> system_prompt,
                                                     std::optional<std::string> language) {
  std::optional<nlohmann::ordered_json> records = std::move(attachments);
  co_await client_.send_query(std::move(query), std::move(records), std::move(scenario), std::move(config),
                              std::move(system_prompt), std::move(language));
}

namespace {

// "[+-]?digits" as a number clamped to what fits; absent for anything else. A value too
// large to hold is clamped, so that it still reads as out of range.
std::optional<long long> parse_index(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long value = 0;
  constexpr long long CAP = 1LL << 60;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value >= CAP / 10 ? CAP : value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

void redraw_banner(ShellCommandContext& ctx) {
  ShellBanner banner;
  banner.show_banner = ctx.show_shell_banner;
  banner.endpoint = ctx.cfg.url;
  banner.user_id = ctx.cfg.user_id.value_or("");
  banner.thread_id = ctx.client.thread_id();
  banner.language = ctx.cfg.language;
  banner.hide_session_details = ctx.hide_session_details;
  render_shell_banner(ctx.renderer, banner);
}

asio::awaitable<void> run_upgrade(ShellCommandContext& ctx) {
  UpgradeRunner runner = ctx.upgrade;
  if (!runner) runner = [](const std::string& url, console::Console& c) { self_upgrade(url, c); };
  std::shared_ptr<console::Console> console = ctx.console;
  std::string url = ctx.cfg.wheel_server_url;
  auto job = [runner, console, url] { runner(url, *console); };
  try {
    co_await async::offload(ctx.workers, std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    ctx.renderer.render_invocation_error("Upgrade failed.", "Check the wheel server URL and network connectivity, then retry.",
                                         failure_text(e), ctx.debug);
  } catch (const std::exception& e) {
    ctx.renderer.render_invocation_error("Upgrade failed.", "Check the wheel server URL and network connectivity, then retry.",
                                         failure_text(e), ctx.debug);
  }
}

asio::awaitable<void> run_new(ShellCommandContext& ctx) {
  if (ctx.before_reconnect) ctx.before_reconnect(false);
  std::optional<std::string> no_thread;
  co_await ctx.client.reconnect(true, no_thread);
  if (ctx.show_shell_banner && ctx.rerender_shell_banner_on_reconnect) {
    ctx.console->clear();
    redraw_banner(ctx);
  }
  std::optional<std::string> id = ctx.client.thread_id();
  ctx.renderer.render_session_notice(build_new_session_notice(id));
}

asio::awaitable<void> run_resume(ShellCommandContext& ctx, std::string argument) {
  if (argument.empty()) {
    std::optional<std::string> chosen;
    if (ctx.choose_session) {
      chosen = co_await ctx.choose_session();
    } else {
      auto terminal = current_shared_terminal();
      if (!terminal) terminal = shared_terminal(co_await asio::this_coro::executor);
      SessionPickerIo io{*ctx.console, terminal, ctx.plain_ask};
      std::optional<std::string> endpoint = ctx.cfg.url;
      std::optional<std::string> user_id = ctx.cfg.user_id;
      chosen = co_await pick_saved_session(io, ctx.memlog, endpoint, user_id);
    }
    if (!chosen || chosen->empty()) co_return;
    argument = *chosen;
  }
  ctx.renderer.render_session_notice(build_resume_request_notice(argument));
  if (ctx.before_reconnect) ctx.before_reconnect(true);
  std::optional<std::string> target = argument;
  co_await ctx.client.reconnect(false, target);
  if (ctx.show_shell_banner && ctx.rerender_shell_banner_on_reconnect) {
    ctx.console->clear();
    redraw_banner(ctx);
  }
}

void run_attach(ShellCommandContext& ctx, const std::string& argument) {
  if (argument.empty()) {
    ctx.console->print("[red]Usage: /attach <local_file_path>[/red]");
    return;
  }
  cargate::LocalAttachment item;
  item.path = argument;
  ctx.pending_attachments.push_back(std::move(item));
  // The path is the user's own text: shown literally, never read as markup.
  ctx.console->print("[green]queued attachment[/green] #" + std::to_string(ctx.pending_attachments.size()) + ": " +
                     console::escape_markup(argument));
}

void run_list(ShellCommandContext& ctx) {
  if (ctx.pending_attachments.empty()) {
    ctx.console->print("[dim]no queued attachments[/dim]");
    return;
  }
  ctx.console->print("[bold cyan]Queued attachments[/bold cyan]");
  for (std::size_t i = 0; i < ctx.pending_attachments.size(); ++i)
    ctx.console->print("  " + std::to_string(i + 1) + ". " + console::escape_markup(ctx.pending_attachments[i].path));
}

void run_detach(ShellCommandContext& ctx, const std::string& argument) {
  static constexpr const char* USAGE = "[red]Usage: /detach <index|all>[/red]";
  if (argument.empty()) {
    ctx.console->print(USAGE);
    return;
  }
  if (shell_text::ascii_lower(argument) == "all") {
    ctx.pending_attachments.clear();
    ctx.console->print("[green]cleared queued attachments[/green]");
    return;
  }
  std::optional<long long> index = parse_index(argument);
  if (!index) {
    ctx.console->print(USAGE);
    return;
  }
  if (*index < 1 || static_cast<unsigned long long>(*index) > ctx.pending_attachments.size()) {
    ctx.console->print("[red]attachment index out of range[/red]");
    return;
  }
  auto it = ctx.pending_attachments.begin() + (*index - 1);
  std::string path = it->path;
  ctx.pending_attachments.erase(it);
  ctx.console->print("[green]removed attachment[/green] " + console::escape_markup(path));
}

}  // namespace

std::pair<std::string, std::string> split_shell_command(std::string_view line) {
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {shell_text::trim(line), std::string()};
  return {shell_text::trim(line.substr(0, blank)), shell_text::trim(line.substr(blank + 1))};
}

std::string build_new_session_notice(const std::optional<std::string>& thread_id) {
  if (thread_id && !thread_id->empty()) return "started fresh session " + *thread_id;
  return "started fresh session";
}

std::string build_resume_request_notice(std::string_view thread_id) {
  return "resuming thread " + std::string(thread_id);
}

asio::awaitable<bool> handle_interactive_command(std::string raw, ShellCommandContext& ctx) {
  auto [command, argument] = split_shell_command(raw);
  if (command.empty() || command.front() != '/') co_return false;

  if (command == "/quit" || command == "/exit") {
    ctx.stop_event.set();
  } else if (command == "/help" || command == "/") {
    ctx.renderer.render_help(build_help_entries());
  } else if (command == "/upgrade") {
    co_await run_upgrade(ctx);
  } else if (command == "/thread") {
    std::string id = ctx.client.thread_id();
    ctx.console->print("[dim]thread_id=" + (id.empty() ? std::string("(not yet assigned)") : console::escape_markup(id)) +
                       "[/dim]");
  } else if (command == "/thinking") {
    if (argument.empty())
      ctx.renderer.render_thinking_history();
    else
      ctx.renderer.render_thinking_history(argument);
  } else if (command == "/clear") {
    ctx.console->clear();
    redraw_banner(ctx);
  } else if (command == "/interrupt") {
    co_await ctx.client.send_interrupt();
  } else if (command == "/new") {
    co_await run_new(ctx);
  } else if (command == "/resume") {
    co_await run_resume(ctx, argument);
  } else if (command == "/attach") {
    run_attach(ctx, argument);
  } else if (command == "/attachments") {
    run_list(ctx);
  } else if (command == "/detach") {
    run_detach(ctx, argument);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace vornik::pilotdeck
