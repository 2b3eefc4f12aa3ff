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
};

class LineEditor {
 public:
  explicit LineEditor(PromptOptions options);

  EditResult handle(const Key& key);

  // The region while editing: input line, completion menu, toolbar.
  Frame render(int width) const;
  // What stays on screen once the line is done: the prompt and the text.
  Frame final_frame() const;

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }
  void set_text(std::string text, std::size_t cursor);
  const std::vector<Completion>& completions() const { return completions_; }
  std::optional<std::size_t> selected() const { return selected_; }
  const PromptOptions& options() const { return options_; }

 private:
  void insert(std::string_view s);
  void refresh_completions();
  void close_menu();
  void apply(const Completion& c);
  void move_selection(int delta);

  PromptOptions options_;
  std::string text_;
  std::size_t cursor_ = 0;
  std::vector<Completion> completions_;
  std::optional<std::size_t> selected_;
};

}  // namespace vornik::terminal
