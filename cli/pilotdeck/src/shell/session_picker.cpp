/*
 * Lets the user choose a saved session to resume and yields its thread id, or nothing.
 * pick_saved_session lists up to 20 sessions for this endpoint and user, falling back to all saved
 * sessions. It tries the line-editor form first, then a numbered plain list answered at a prompt.
 * choose_session_from_answer reads that answer as blank for the first row, a 1-based index, or an
 * exact thread id.
 */
#include "shell/session_picker.hpp"

#include "platform/console_io.hpp"
#include "shell/inline_forms.hpp"
#include "shell/prompt_line.hpp"
#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

constexpr long long PICKER_LIMIT = 20;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A record whose thread_id is blank after trimming yields nothing, even when picked by index.
std::optional<std::string> record_thread_id(const LocalSavedSessionRecord& record) {
  std::string id = shown_text::trim(shown_text::member_text(record, "thread_id"));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

// Example with 20 sessions: "" picks row 1, and "007" strips to "7" and picks row 7. "21" and "0"
// are out of range, so they match only if some record's thread id is exactly that text.
std::optional<std::string> choose_session_from_answer(const std::vector<LocalSavedSessionRecord>& sessions,
                                                      std::string_view raw_answer) {
  if (sessions.empty()) return std::nullopt;
  std::string answer = shown_text::trim(raw_answer);
  if (answer.empty()) return record_thread_id(sessions.front());
  if (all_digits(answer)) {
    // Compare digit by digit so that no number is too large to read.
    std::string digits = answer.substr(std::min(answer.find_first_not_of('0'), answer.size()));
    std::string count = std::to_string(sessions.size());
    // Digit strings of equal length compare as text in numeric order. "0" leaves digits empty and
    // is never in range.
    bool in_range = !digits.empty() &&
                    (digits.size() < count.size() || (digits.size() == count.size() && digits <= count));
    if (in_range) return record_thread_id(sessions[std::stoull(digits) - 1]);
  }
  for (const auto& record : sessions) {
    if (shown_text::trim(shown_text::member_text(record, "thread_id")) == answer) return answer;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pick_saved_session_plain(
    const std::vector<LocalSavedSessionRecord>& sessions, console::Console& console, PlainAsk ask, ShownText shown) {
  console.print("[bold cyan]Resume a previous session[/bold cyan]");
  console.print("[dim]Sort: Updated at[/dim]");
  console.print("[dim]Thread ID                              Updated at      Created at[/dim]");
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Labels come from the store file: never read them as markup.
    console.print("  " + std::to_string(i + 1) + ". " +
                  console::escape_markup(build_saved_session_label(sessions[i], shown)));
  }
  std::string answer;
  try {
    // A missing ask function is handled like end of input, and both it and an interrupted prompt
    // give no choice. The default answer "1" picks the first row.
    if (!ask) throw EndOfInputError();
    auto op = ask("Resume session", std::string("1"));
    answer = co_await std::move(op);
  } catch (const EndOfInputError&) {
    co_return std::nullopt;
  } catch (const PromptInterrupted&) {
    co_return std::nullopt;
  }
  co_return choose_session_from_answer(sessions, answer);
}

asio::awaitable<std::optional<std::string>> pick_saved_session_with_line_editor(
    std::shared_ptr<terminal::Terminal> terminal, bool form_allowed, std::vector<LocalSavedSessionRecord> sessions,
    ShownText shown) {
  // Without a terminal, or when the form is not allowed, returns nothing at once so the caller
  // uses the plain list.
  if (!terminal || !form_allowed) co_return std::nullopt;
  auto op = run_session_picker_form(*terminal, sessions, std::move(shown));
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> pick_saved_session(SessionPickerIo io, const memlog::VornikMemlog& memlog,
                                                               std::optional<std::string> endpoint,
                                                               std::optional<std::string> user_id) {
  memlog::SessionQuery query;
  query.endpoint = endpoint;
  query.user_id = user_id;
  query.limit = PICKER_LIMIT;
  std::vector<LocalSavedSessionRecord> sessions = memlog.list_sessions(query);
  // An empty scoped list is retried with the same limit over all saved sessions.
  if (sessions.empty()) {
    memlog::SessionQuery any;
    any.limit = PICKER_LIMIT;
    sessions = memlog.list_sessions(any);
  }
  if (sessions.empty()) {
    print_console_notice(io.console, "No saved sessions found.", "yellow");
    co_return std::nullopt;
  }
  auto picking = pick_saved_session_with_line_editor(io.terminal, io.form_allowed, sessions, io.shown);
  auto chosen = co_await std::move(picking);
  // An empty or missing result from the form leads on to the plain list.
  if (chosen && !chosen->empty()) co_return chosen;
  auto plain = pick_saved_session_plain(sessions, io.console, io.ask, io.shown);
  co_return co_await std::move(plain);
}

}  // namespace vornik::pilotdeck
