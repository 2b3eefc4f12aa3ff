/*
 * Carries out the shell's slash commands. handle_interactive_command splits the trimmed line into
 * a command word and an argument. It returns false for anything that does not start with "/" or is
 * not a known word; otherwise it runs the command against ShellCommandContext and returns true
 * once the command's awaited work is done. The attachment commands share the session's one queue:
 * /attach appends to it, and the position it reports is the 1-based index that /attachments lists
 * and /detach accepts. /upgrade runs the blocking installer on the worker pool and registers a
 * stop signal that Ctrl+C can trigger while it runs.
 */
#include "shell/commands.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "common/async.hpp"
#include "driver/task.hpp"
#include "platform/console_io.hpp"
#include "platform/shown_text.hpp"
#include "runtime/self_upgrade.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {
// "[+-]?digits" as a number clamped to what fits; absent for anything else. A value too
// large to hold is clamped, so that it still reads as out of range.
std::optional<long long> parse_index(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // A lone sign is consumed here and then rejected by the empty check below: "+" and "-" give
  // nothing, while "-3" gives -3.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long value = 0;
  // Once value reaches CAP/10, every further digit pins it at CAP (2^60), and it stays there. So
  // "99999999999999999999" reads as 2^60 and fails the range check later instead of overflowing.
  constexpr long long CAP = 1LL << 60;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value >= CAP / 10 ? CAP : value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

// While it lives, Ctrl+C (through the frontend) can stop the command that made it.
class Stoppable {
 public:
  // Publishes `stop` in the frontend's slot so stop_command can trigger it; with a null slot the
  // command still runs, but nothing can stop it.
  Stoppable(StoppableCommand* slot, std::shared_ptr<StopSignal> stop) : slot_(slot) {
    if (slot_) slot_->stop = std::move(stop);
  }
  // Clearing on destruction makes stop_command answer false once the command has ended, whether it
  // returned or threw. Copying is barred so that only one object clears the slot.
  ~Stoppable() {
    if (slot_) slot_->stop.reset();
  }
  Stoppable(const Stoppable&) = delete;
  Stoppable& operator=(const Stoppable&) = delete;

 private:
  StoppableCommand* slot_;
};

// Rethrows the stored failure only to test its type: the answer is true just for
// UpgradeInterrupted.
bool interrupted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UpgradeInterrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> run_upgrade(ShellCommandContext& ctx) {
  // An empty runner in the context falls back to self_upgrade with its fixed time limit.
  UpgradeRunner runner = ctx.upgrade;
  if (!runner)
    runner = [](const std::string& url, console::Console& c, int stop_fd) {
      self_upgrade(url, c, SELF_UPGRADE_TIME_LIMIT_SECONDS, stop_fd);
    };
  std::shared_ptr<console::Console> console = ctx.console;
  // The installer runs on a worker: what it prints reaches the console on the loop.
  auto loop = co_await asio::this_coro::executor;
  std::shared_ptr<console::Console> from_worker = console_on_loop(loop, console);
  std::string url = ctx.session.settings().wheel_server_url;
  auto stop = std::make_shared<StopSignal>();
  // `held` lives until this coroutine returns, so Ctrl+C can reach `stop` for the whole time the
  // worker runs, and no longer.
  Stoppable held(ctx.stoppable, stop);
  // The job holds its own copies of the shared pointers, which keeps the console wrapper and the
  // stop signal alive on the worker.
  auto job = [runner, from_worker, url, stop] { runner(url, *from_worker, stop->fd()); };
  // attempt turns a thrown failure into an exception_ptr; a null one means the upgrade finished.
  auto op = attempt(vornik::async::offload(ctx.workers, std::move(job)));
  std::exception_ptr failure = co_await std::move(op);
  if (!failure) co_return;
  if (interrupted(failure)) {
    // The installer and what it started have ended; the shell goes on. (On a line of its own,
    // as the other answers to Ctrl+C: the terminal has echoed "^C".)
    print_console_notice(*console, "\nUpgrade interrupted.", "yellow");
    co_return;
  }
  // Any other failure is reported through the session with the underlying text as detail, and the
  // shell carries on.
  ctx.session.report(CliErrorInfo{"config", "Upgrade failed.",
                                  "Check the wheel server URL and network connectivity, then retry.",
                                  failure_text(failure)});
}

// Both flags must hold. The frontend sets the second one false in prompt-shell mode, so only the
// plain shell clears the screen and redraws.
void redraw_after_reconnect(ShellCommandContext& ctx) {
  if (ctx.show_shell_banner && ctx.rerender_shell_banner_on_reconnect) {
    ctx.console->clear();
    ctx.session.draw_banner();
  }
}

asio::awaitable<void> run_new(ShellCommandContext& ctx) {
  // The new thread is awaited before the notice, so the id read afterwards is the new one. An
  // empty or absent id prints the notice without an id.
  auto op = ctx.session.start_new_thread();
  co_await std::move(op);
  redraw_after_reconnect(ctx);
  std::optional<std::string> id = ctx.session.thread_id();
  ctx.renderer.render_session_notice(build_new_session_notice(id));
}

asio::awaitable<void> run_resume(ShellCommandContext& ctx, std::string argument) {
  // With no id, the chooser supplies one. No chooser, a cancelled pick or an empty id ends the
  // command silently.
  if (argument.empty()) {
    std::optional<std::string> chosen;
    if (ctx.choose_session) {
      auto choose = ctx.choose_session();
      chosen = co_await std::move(choose);
    }
    if (!chosen || chosen->empty()) co_return;
    argument = *chosen;
  }
  // The notice is drawn before resuming, so it shows even when resume_thread throws.
  ctx.renderer.render_session_notice(build_resume_request_notice(argument));
  auto op = ctx.session.resume_thread(argument);
  co_await std::move(op);
  redraw_after_reconnect(ctx);
}

void run_attach(ShellCommandContext& ctx, const std::string& argument) {
  if (argument.empty()) {
    ctx.console->print("[red]Usage: /attach <local_file_path>[/red]");
    return;
  }
  cargate::LocalAttachment item;
  item.path = argument;
  // Only the path is recorded here. The number printed is the new queue size, which is the 1-based
  // index /detach takes.
  ctx.session.attachments().push_back(std::move(item));
  // The path is the user's own text: shown literally, never read as markup.
  ctx.console->print("[green]queued attachment[/green] #" + std::to_string(ctx.session.attachments().size()) + ": " +
                     console::escape_markup(argument));
}

}  // namespace

std::pair<std::string, std::string> split_shell_command(std::string_view line) {
  // Only the first U+0020 splits: "/resume  abc def" gives "/resume" and "abc def". With no blank,
  // the whole trimmed line is the command.
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {shown_text::trim(line), std::string()};
  return {shown_text::trim(line.substr(0, blank)), shown_text::trim(line.substr(blank + 1))};
}

std::string build_new_session_notice(const std::optional<std::string>& thread_id) {
  if (thread_id && !thread_id->empty()) return "started fresh session " + *thread_id;
  return "started fresh session";
}

std::string build_resume_request_notice(std::string_view thread_id) {
  return "resuming thread " + std::string(thread_id);
}

void print_queued_attachments(console::Console& console, const std::vector<cargate::LocalAttachment>& queue) {
  if (queue.empty()) {
    console.print("[dim]no queued attachments[/dim]");
    return;
  }
  console.print("[bold cyan]Queued attachments[/bold cyan]");
  // Entries are numbered from 1 to match the positions /detach accepts.
  for (std::size_t i = 0; i < queue.size(); ++i)
    console.print("  " + std::to_string(i + 1) + ". " + console::escape_markup(queue[i].path));
}

void detach_attachments(console::Console& console, std::vector<cargate::LocalAttachment>& queue,
                        const std::string& argument) {
  static constexpr const char* USAGE = "[red]Usage: /detach <index|all>[/red]";
  if (argument.empty()) {
    console.print(USAGE);
    return;
  }
  // The match is case-insensitive, so "ALL" and "All" also clear the whole queue.
  if (ascii::lower(argument) == "all") {
    queue.clear();
    console.print("[green]cleared queued attachments[/green]");
    return;
  }
  std::optional<long long> index = parse_index(argument);
  if (!index) {
    console.print(USAGE);
    return;
  }
  // The lower bound is checked first, so the cast to unsigned cannot wrap a negative. With three
  // entries, "0", "-1" and "4" are all out of range.
  if (*index < 1 || static_cast<unsigned long long>(*index) > queue.size()) {
    console.print("[red]attachment index out of range[/red]");
    return;
  }
  auto it = queue.begin() + (*index - 1);
  // The path is copied before erase invalidates the iterator; "/detach 2" removes queue[1].
  std::string path = it->path;
  queue.erase(it);
  console.print("[green]removed attachment[/green] " + console::escape_markup(path));
}

asio::awaitable<bool> handle_interactive_command(std::string raw, ShellCommandContext& ctx) {
  auto [command, argument] = split_shell_command(raw);
  // Lines that do not start with "/" are left for the agent unchanged.
  if (command.empty() || command.front() != '/') co_return false;

  if (command == "/quit" || command == "/exit") {
    // Stopping still answers true, so "/quit" is never sent to the agent as a query.
    ctx.session.stop();
  } else if (command == "/help" || command == "/") {
    ctx.renderer.render_help(build_help_entries());
  } else if (command == "/upgrade") {
    auto op = run_upgrade(ctx);
    co_await std::move(op);
  } else if (command == "/thread") {
    std::string id = ctx.session.thread_id();
    ctx.console->print("[dim]thread_id=" + (id.empty() ? std::string("(not yet assigned)") : console::escape_markup(id)) +
                       "[/dim]");
  } else if (command == "/thinking") {
    if (argument.empty())
      ctx.renderer.render_thinking_history();
    else
      ctx.renderer.render_thinking_history(argument);
  } else if (command == "/clear") {
    ctx.console->clear();
    ctx.session.draw_banner();
  } else if (command == "/interrupt") {
    auto op = ctx.session.send_interrupt();
    co_await std::move(op);
  } else if (command == "/new") {
    auto op = run_new(ctx);
    co_await std::move(op);
  } else if (command == "/resume") {
    auto op = run_resume(ctx, argument);
    co_await std::move(op);
  } else if (command == "/attach") {
    run_attach(ctx, argument);
  } else if (command == "/attachments") {
    print_queued_attachments(*ctx.console, ctx.session.attachments());
  } else if (command == "/detach") {
    detach_attachments(*ctx.console, ctx.session.attachments(), argument);
  } else {
    // Unknown slash words answer false, and the caller sends the line to the agent.
    co_return false;
  }
  co_return true;
}

}  // namespace vornik::pilotdeck
