// The single-line editor behind the shell prompt: pure state and drawing, no I/O.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/keys.hpp"
#include "terminal/screen.hpp"

namespace vornik::terminal {

// One row of the completion menu. Accepting it replaces the bytes [replace_begin,
// replace_end) of the line with `text`; offsets are absolute, so an argument typed after the
// replaced word is never touched.
struct Completion {
  std::string text;
  std::size_t replace_begin = 0;
  std::size_t replace_end = 0;
  std::string display;  // menu label; `text` when empty
  std::string meta;     // side text

  friend bool operator==(const Completion&, const Completion&) = default;
};

// Called with the whole line and the cursor's byte offset.
using Completer = std::function<std::vector<Completion>(std::string_view line, std::size_t cursor)>;

struct PromptOptions {
  Fragments message;         // the prompt itself, e.g. {{"prompt", "> "}}
  Fragments placeholder;     // shown while the line is empty
  Fragments bottom_toolbar;  // one line below the input; empty means no toolbar
  Completer completer;
  bool complete_while_typing = true;
  StyleSheet style;   // merged over the built-in menu styles
  int menu_rows = 8;  // most completion rows shown at once
  // Keep `menu_rows` rows free under the input line for the menu, so that opening and closing
  // it never scrolls the screen nor moves the toolbar. On a screen too short for them the
  // menu gets fewer rows, so that the input line and the toolbar stay in view.
  bool reserve_menu_rows = false;
  // Up and Down recall the lines accepted earlier (the Terminal keeps them for its life), Ctrl+R
  // searches them, and the accepted line joins them.
  bool use_history = true;
};

// Style classes of the completion menu, with built-in looks a caller may override.
inline constexpr const char* MENU_STYLE = "completion-menu";
inline constexpr const char* MENU_CURRENT_STYLE = "completion-menu.current";
inline constexpr const char* MENU_META_STYLE = "completion-menu.meta";
inline constexpr const char* MENU_META_CURRENT_STYLE = "completion-menu.meta.current";
StyleSheet default_prompt_styles();

enum class EditResult {
  none,          // nothing changed
  redraw,        // state changed; draw again
  accept,        // Enter: the line is done
  interrupt,     // Ctrl+C
  end_of_input,  // Ctrl+D on an empty line
  clear_screen,  // Ctrl+L: clear the screen, then draw again at its top
};

// Adds an accepted line to a history: lines without a visible character, and a line equal to
// the newest entry, are not stored.
void add_to_history(std::vector<std::string>& history, std::string_view line);

// Keys: printable text and pastes insert; Left/Right (Ctrl+B/F), Home/End (Ctrl+A/E), word
// moves (Alt+B/F, Ctrl+Left/Right) and deletions (Backspace, Delete, Ctrl+U/K/W,
// Alt+Backspace, Alt+D) edit; Tab and Shift+Tab complete; Up and Down (Ctrl+P/N) move in the
// menu when it shows, else between the rows of a text of several lines, else through the
// history; Escape closes the menu and gives back what was typed; Enter accepts the line as
// shown. As in readline: Ctrl+Y puts back what the last cut took (cuts in a row add up),
// Ctrl+_ undoes the last edit (again and again), Ctrl+T drags the character before the cursor
// over the one under it (at the end of the line it swaps the last two), and Ctrl+R searches
// the history backwards as typed (Ctrl+R again: the next older match; Enter accepts the line
// found, Ctrl+G or Escape gives back the line as it was, any other key keeps the line found
// and acts on it).
//
// While a menu row is selected the line shows that row's text in place of the replaced range,
// so Enter accepts what is on screen and typing goes on from it.
class LineEditor {
 public:
  explicit LineEditor(PromptOptions options, std::vector<std::string> history = {});

  EditResult handle(const Key& key);

  // The region while editing: input line, completion menu, toolbar, on a screen of `width`
  // columns and `height` rows.
  Frame render(int width, int height) const;
  // What stays on screen once the line is done: the prompt and the text.
  Frame final_frame() const;

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  void set_text(std::string text, std::size_t cursor);
  const std::vector<Completion>& completions() const { return completions_; }
  std::optional<std::size_t> selected() const { return selected_; }
  const PromptOptions& options() const { return options_; }
  // What the last cut took, for Ctrl+Y; the Terminal hands it on from one prompt to the next.
  const std::string& kill_buffer() const { return killed_; }
  void set_kill_buffer(std::string text) { killed_ = std::move(text); }
  bool searching() const { return search_.has_value(); }

 private:
  // What the last key did, as far as the next one cares: typed characters make one undo step
  // up to a blank, cuts in a row add up, and a completion shown in turn is one step.
  enum class Command { other, typing, kill_forward, kill_backward, completion };
  // One change of the text, for undo: at `pos`, `removed` became `inserted`.
  struct Edit {
    std::size_t pos = 0;
    std::string removed;
    std::string inserted;
    std::size_t cursor_before = 0;
    Command kind = Command::other;
  };
  // A reverse search of the history while it is typed.
  struct Search {
    std::string query;
    std::string line;  // the line before the search, for Ctrl+G and Escape
    std::size_t cursor = 0;
    std::optional<std::size_t> match;  // index in the history of the line shown
    std::vector<std::string> shown;    // the lines shown so far, each shown once
    bool failed = false;
  };

  EditResult dispatch(const Key& key);
  void replace(std::size_t pos, std::size_t length, std::string_view text, std::size_t cursor, Command kind);
  EditResult kill(std::size_t begin, std::size_t end, bool forward);
  EditResult yank();
  EditResult transpose();
  EditResult undo();
  EditResult vertical(int delta);
  void show_history_line(std::string line);
  EditResult search_key(const Key& key);
  EditResult start_search();
  bool find_in_history(std::size_t from, bool skip_shown);
  void end_search(bool keep);
  std::string search_label() const;

  void insert(std::string_view s, Command kind = Command::other);
  EditResult erase(std::size_t begin, std::size_t end);
  EditResult move_to(std::size_t pos);
  void edited();
  void refresh_completions();
  void close_menu();
  void apply(const Completion& c);
  EditResult complete(int delta);
  EditResult recall(int delta);
  bool menu_moves() const;
  void add_text_lines(Frame& frame, Line first) const;
  static std::string expand_tabs(std::string_view s);

  PromptOptions options_;
  std::string text_;
  std::size_t cursor_ = 0;
  std::vector<Completion> completions_;
  std::optional<std::size_t> selected_;
  // The line as typed when the menu opened; completion ranges refer to it, and Escape brings
  // it back.
  std::string typed_text_;
  std::size_t typed_cursor_ = 0;
  std::vector<std::string> history_;
  std::size_t history_index_ = 0;  // history_.size(): the line being typed
  std::string draft_;              // the line being typed while older lines are shown
  std::string killed_;
  std::vector<Edit> undo_;
  Command command_ = Command::other;           // what the key being handled does
  Command previous_command_ = Command::other;  // what the key before it did
  std::optional<Search> search_;
};

}  // namespace vornik::terminal
