/*
 * Builds what the line editor shows for one shell prompt: the "> " message, the placeholder, a
 * toolbar drawn from the prompt state, the style sheet and a slash-command completer.
 * build_slash_command_specs is the single command table, read by both the completer and
 * build_help_entries, so a row added there appears in the menu and in /help.
 */
#include "shell/prompt_line.hpp"

#include <cstdlib>
#include <memory>

#include "platform/env.hpp"
#include "platform/shown_text.hpp"
#include "terminal/terminal.hpp"
#include "terminal/text.hpp"

namespace vornik::pilotdeck {

using terminal::Color;
using terminal::Style;

namespace {

// Space plus tab, line feed, vertical tab, form feed and carriage return, the same set
// std::isspace gives in the C locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Lengths count code points, not bytes. An id of up to 12 is shown whole; a longer one becomes its
// first 8, "...", and its last 4, so a 36-point id shows as 15.
std::string short_thread_label(const std::optional<std::string>& thread_id, bool hide_session_details) {
  if (hide_session_details) return "(hidden)";
  if (!thread_id || thread_id->empty()) return "(awaiting metadata)";
  std::u32string id = terminal::to_u32(*thread_id);
  if (id.size() <= 12) return *thread_id;
  return terminal::to_utf8(id.substr(0, 8)) + "..." + terminal::to_utf8(id.substr(id.size() - 4));
}

std::string build_interactive_placeholder() { return "Ask Vornik anything or type / for commands"; }

std::vector<SlashCommandSpec> build_slash_command_specs() {
  return {
      {"/help", "/help", "show available commands"},
      {"/new", "/new", "open a fresh session"},
      {"/resume ", "/resume <thread_id>", "resume a specific thread"},
      {"/thread", "/thread", "show current thread id"},
      {"/attach ", "/attach <path>", "queue a local attachment"},
      {"/attachments", "/attachments", "list queued attachments"},
      {"/detach ", "/detach <index|all>", "remove queued attachments"},
      {"/clear", "/clear", "clear terminal output"},
      {"/interrupt", "/interrupt", "interrupt the running turn"},
      {"/upgrade", "/upgrade", "upgrade the CLI"},
      {"/thinking", "/thinking", "list cached thinking blocks"},
      {"/exit", "/exit", "exit the shell"},
  };
}

std::string build_interactive_toolbar(const InteractivePromptState& state) {
  std::string out = "language ";
  out += state.language && !state.language->empty() ? *state.language : "-";
  out += " | thread " + short_thread_label(state.thread_id, state.hide_session_details);
  if (state.pending_attachment_count > 0)
    out += " | attachments " + std::to_string(state.pending_attachment_count) + " queued";
  out += " | type / for commands | /new fresh session";
  return out;
}

terminal::Fragments build_prompt_message() { return {{"prompt", "> "}}; }

terminal::Fragments build_prompt_placeholder_formatted() { return {{"placeholder", build_interactive_placeholder()}}; }

terminal::Fragments build_prompt_toolbar_formatted(const InteractivePromptState& state) {
  return {{"bottom-toolbar", build_interactive_toolbar(state)}};
}

terminal::StyleSheet build_prompt_style() {
  return terminal::StyleSheet{
      {"prompt", Style{.bold = true, .fg = Color::bright_cyan}},
      {"placeholder", Style{.italic = true, .fg = Color::bright_black}},
      {"bottom-toolbar", Style{.fg = Color::bright_black, .bg = Color::black}},
  };
}

void configure_line_editor_runtime() {
  if (is_truthy_env(env_value("VORNIK_ENABLE_PROMPT_CPR"))) return;
  // overwrite=0 keeps a value that is already there, whatever it is.
  ::setenv(TERMINAL_NO_CPR_ENV, "1", 0);
}

std::vector<renderer::HelpEntry> build_help_entries() {
  std::vector<renderer::HelpEntry> out;
  for (const auto& command : build_slash_command_specs()) out.push_back({command.display_text, command.description});
  return out;
}

// Only a line whose first non-blank character is '/' gets rows. The word runs from there to the
// first blank before the cursor. Every spec whose trimmed insert text starts with that word
// matches, so "/" lists all rows and "/at" gives /attach and /attachments. Rows are still offered
// while an argument is typed after the word.
std::vector<terminal::Completion> slash_command_completions(std::string_view line, std::size_t cursor,
                                                             const std::vector<SlashCommandSpec>& specs) {
  std::vector<terminal::Completion> out;
  // A cursor past the end is pulled back to the line's end, so substr never throws.
  cursor = std::min(cursor, line.size());
  std::string_view before = line.substr(0, cursor);
  std::size_t start = 0;
  while (start < before.size() && is_blank(before[start])) ++start;
  if (start >= before.size() || before[start] != '/') return out;
  std::size_t word_end = start;
  while (word_end < before.size() && !is_blank(before[word_end])) ++word_end;
  std::string_view word = before.substr(start, word_end - start);
  // The whole command word in the line, also its part behind the cursor.
  std::size_t replace_end = start;
  while (replace_end < line.size() && !is_blank(line[replace_end])) ++replace_end;
  for (const auto& command : specs) {
    // Trimming lets a typed "/resume" match "/resume " without its trailing blank.
    std::string trimmed = shown_text::trim(command.insert_text);
    if (trimmed.rfind(word, 0) != 0) continue;
    out.push_back(terminal::Completion{command.insert_text, start, replace_end, command.display_text, command.description});
  }
  return out;
}

terminal::PromptOptions build_prompt_options(const InteractivePromptState& state) {
  terminal::PromptOptions o;
  o.message = build_prompt_message();
  o.placeholder = build_prompt_placeholder_formatted();
  o.bottom_toolbar = build_prompt_toolbar_formatted(state);
  // Built once per prompt and shared by every copy of the completer.
  auto specs = std::make_shared<const std::vector<SlashCommandSpec>>(build_slash_command_specs());
  o.completer = [specs](std::string_view line, std::size_t cursor) {
    return slash_command_completions(line, cursor, *specs);
  };
  o.complete_while_typing = true;
  o.style = build_prompt_style();
  o.menu_rows = 8;
  // The menu's rows stay free under the input, so opening or closing it moves nothing.
  o.reserve_menu_rows = true;
  return o;
}

}  // namespace vornik::pilotdeck
