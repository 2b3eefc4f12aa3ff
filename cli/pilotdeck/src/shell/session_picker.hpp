// Choosing a saved session to resume: the inline "Resume" form with search, and the plain
// numbered list with a one-line prompt when the form cannot run or gives no choice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"
#include "memlog/memlog.hpp"
#include "shell/session_picker_navigator.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

// The one-line prompt of the plain fallback; empty: the console's own prompt, which holds
// the loop while it reads.
using PlainAsk = LinePrompt;

struct SessionPickerIo {
  console::Console& console;
  // Terminal of the inline form; null: the form is not tried.
  std::shared_ptr<terminal::Terminal> terminal;
  PlainAsk ask;  // empty: no one to ask, as at the end of the input
  // A terminal on both ends with escape sequences and Unicode: the form may be drawn.
  bool form_allowed = false;
  // How the stored texts are drawn (required).
  ShownText shown;
};

// The chosen thread id of the plain fallback for `answer`, or nothing (see the numbered list).
std::optional<std::string> choose_session_from_answer(const std::vector<LocalSavedSessionRecord>& sessions,
                                                      std::string_view answer);

// Prints the numbered list and asks "Resume session" (default "1"); nothing at the end of
// the input or after Ctrl+C.
boost::asio::awaitable<std::optional<std::string>> pick_saved_session_plain(
    const std::vector<LocalSavedSessionRecord>& sessions, console::Console& console, PlainAsk ask, ShownText shown);

// The inline form, when the terminal is there and may be drawn on; nothing otherwise.
boost::asio::awaitable<std::optional<std::string>> pick_saved_session_with_line_editor(
    std::shared_ptr<terminal::Terminal> terminal, bool form_allowed, std::vector<LocalSavedSessionRecord> sessions,
    ShownText shown);

// Lists this endpoint's and user's sessions (any sessions when none), prints "No saved
// sessions found." when there are none at all, tries the inline form, then the plain list.
boost::asio::awaitable<std::optional<std::string>> pick_saved_session(SessionPickerIo io,
                                                                      const memlog::VornikMemlog& memlog,
                                                                      std::optional<std::string> endpoint,
                                                                      std::optional<std::string> user_id);

}  // namespace vornik::pilotdeck
