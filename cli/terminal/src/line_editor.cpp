#include "terminal/line_editor.hpp"

#include <algorithm>
#include <cctype>

#include "terminal/text.hpp"

namespace vornik::terminal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Letters, digits and the underscore make words; so does every code point beyond ASCII that
// is not a space, so a word of any script moves as one.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  return cp != 0xA0 && cp != 0x3000 && !(cp >= 0x2000 && cp <= 0x200A) && cp != 0x202F && cp != 0x205F;
}

char32_t char_at(std::string_view s, std::size_t pos) { return decode_utf8(s, pos); }

// Start of the word before `pos` (readline's backward-word).
std::size_t word_start_before(std::string_view s, std::size_t pos) {
  while (pos > 0) {
    std::size_t p = previous_char(s, pos);
    if (is_word_char(char_at(s, p))) break;
    pos = p;
  }
  while (pos > 0) {
    std::size_t p = previous_char(s, pos);
    if (!is_word_char(char_at(s, p))) break;
    pos = p;
  }
  return pos;
}

// End of the word after `pos` (readline's forward-word).
std::size_t word_end_after(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !is_word_char(char_at(s, pos))) pos = next_char(s, pos);
  while (pos < s.size() && is_word_char(char_at(s, pos))) pos = next_char(s, pos);
  return pos;
}

// Start of the blank-separated word before `pos` (what Ctrl+W removes).
std::size_t blank_word_start_before(std::string_view s, std::size_t pos) {
  while (pos > 0 && is_blank(s[pos - 1])) --pos;
  while (pos > 0 && !is_blank(s[pos - 1])) --pos;
  return pos;
}

}  // namespace

StyleSheet default_prompt_styles() {
  return StyleSheet{
      {MENU_STYLE, Style{.fg = Color::black, .bg = Color::white}},
      {MENU_CURRENT_STYLE, Style{.bold = true, .fg = Color::bright_white, .bg = Color::blue}},
      {MENU_META_STYLE, Style{.fg = Color::bright_black, .bg = Color::white}},
      {MENU_META_CURRENT_STYLE, Style{.fg = Color::bright_white, .bg = Color::blue}},
  };
}

void add_to_history(std::vector<std::string>& history, std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (!history.empty() && history.back() == line) return;
  history.emplace_back(line);
}

LineEditor::LineEditor(PromptOptions options, std::vector<std::string> history)
    : options_(std::move(options)), history_(std::move(history)), history_index_(history_.size()) {}

void LineEditor::set_text(std::string text, std::size_t cursor) {
  text_ = std::move(text);
  cursor_ = std::min(cursor, text_.size());
  close_menu();
}

void LineEditor::insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
  edited();
}

EditResult LineEditor::erase(std::size_t begin, std::size_t end) {
  if (begin >= end) return EditResult::none;
  text_.erase(begin, end - begin);
  cursor_ = begin;
  edited();
  return EditResult::redraw;
}

EditResult LineEditor::move_to(std::size_t pos) {
  bool menu = !completions_.empty();
  close_menu();
  if (pos == cursor_ && !menu) return EditResult::none;
  cursor_ = pos;
  return EditResult::redraw;
}

// After a change of the text: the line as shown is what the user now types from.
void LineEditor::edited() {
  if (options_.complete_while_typing)
    refresh_completions();
  else
    close_menu();
}

void LineEditor::refresh_completions() {
  completions_.clear();
  selected_.reset();
  typed_text_ = text_;
  typed_cursor_ = cursor_;
  if (!options_.completer) return;
  for (auto& c : options_.completer(text_, cursor_)) {
    // Ranges outside the line (a completer's mistake) would corrupt the text: skip them.
    if (c.replace_begin > c.replace_end || c.replace_end > text_.size()) continue;
    completions_.push_back(std::move(c));
  }
}

void LineEditor::close_menu() {
  completions_.clear();
  selected_.reset();
}

// Shows the row in the line as typed: its range replaced by its text, the cursor behind it.
void LineEditor::apply(const Completion& c) {
  std::string line = typed_text_;
  std::string insert_text = c.text;
  std::size_t end = c.replace_end;
  // "/resume " accepted in front of an argument takes the blank already there, not a second one.
  if (!insert_text.empty() && insert_text.back() == ' ' && end < line.size() && is_blank(line[end])) ++end;
  line.replace(c.replace_begin, end - c.replace_begin, insert_text);
  text_ = std::move(line);
  cursor_ = c.replace_begin + insert_text.size();
}

EditResult LineEditor::complete(int delta) {
  if (completions_.empty()) {
    if (delta < 0) return EditResult::none;
    refresh_completions();
    if (completions_.empty()) return EditResult::none;
  }
  if (completions_.size() == 1) {
    // The only match completes at once; there is nothing left to choose between.
    apply(completions_.front());
    close_menu();
    return EditResult::redraw;
  }
  auto n = static_cast<long>(completions_.size());
  long next;
  if (!selected_)
    next = delta > 0 ? 0 : n - 1;
  else
    next = ((static_cast<long>(*selected_) + delta) % n + n) % n;
  selected_ = static_cast<std::size_t>(next);
  apply(completions_[*selected_]);
  return EditResult::redraw;
}

// Up and Down move in the menu only while the word it completes is being typed: with the
// cursor behind it (in a command's argument) the menu only informs, and they walk the history.
bool LineEditor::menu_moves() const {
  if (completions_.empty()) return false;
  return typed_cursor_ <= completions_.front().replace_end;
}

EditResult LineEditor::recall(int delta) {
  if (!options_.use_history) return EditResult::none;
  if (delta < 0) {
    if (history_index_ == 0) return EditResult::none;
    if (history_index_ == history_.size()) draft_ = text_;
    --history_index_;
  } else {
    if (history_index_ >= history_.size()) return EditResult::none;
    ++history_index_;
  }
  text_ = history_index_ == history_.size() ? draft_ : history_[history_index_];
  cursor_ = text_.size();
  close_menu();
  return EditResult::redraw;
}

EditResult LineEditor::handle(const Key& key) {
  switch (key.code) {
    case KeyCode::text:
      if (!is_printable(key.text)) return EditResult::none;
      insert(key.text);
      return EditResult::redraw;
    case KeyCode::paste: {
      // Pasted code and logs keep their lines and their indentation.
      std::string s = paste_as_text(key.text);
      if (s.empty()) return EditResult::none;
      insert(s);
      return EditResult::redraw;
    }
    case KeyCode::enter:
      // A selected row is already in the line: Enter accepts the line as shown.
      close_menu();
      return EditResult::accept;
    case KeyCode::ctrl_c:
      close_menu();
      return EditResult::interrupt;
    case KeyCode::ctrl_d:
      if (text_.empty()) return EditResult::end_of_input;
      [[fallthrough]];
    case KeyCode::delete_forward: return erase(cursor_, next_char(text_, cursor_));
    case KeyCode::backspace: return erase(previous_char(text_, cursor_), cursor_);
    case KeyCode::ctrl_u: return erase(0, cursor_);
    case KeyCode::ctrl_k: return erase(cursor_, text_.size());
    case KeyCode::ctrl_w: return erase(blank_word_start_before(text_, cursor_), cursor_);
    case KeyCode::alt_backspace: return erase(word_start_before(text_, cursor_), cursor_);
    case KeyCode::alt_d: return erase(cursor_, word_end_after(text_, cursor_));
    case KeyCode::left: return move_to(previous_char(text_, cursor_));
    case KeyCode::right: return move_to(next_char(text_, cursor_));
    case KeyCode::home: return move_to(0);
    case KeyCode::end: return move_to(text_.size());
    case KeyCode::word_left: return move_to(word_start_before(text_, cursor_));
    case KeyCode::word_right: return move_to(word_end_after(text_, cursor_));
    case KeyCode::ctrl_l: return EditResult::clear_screen;
    case KeyCode::tab: return complete(1);
    case KeyCode::shift_tab: return complete(-1);
    case KeyCode::up: return menu_moves() ? complete(-1) : recall(-1);
    case KeyCode::down: return menu_moves() ? complete(1) : recall(1);
    case KeyCode::escape:
      if (completions_.empty()) return EditResult::none;
      text_ = typed_text_;
      cursor_ = typed_cursor_;
      close_menu();
      return EditResult::redraw;
    case KeyCode::control:
    case KeyCode::unknown:
      return EditResult::none;
  }
  return EditResult::none;
}

// The text's lines (a paste may hold several) after the prompt, tabs shown as blanks.
void LineEditor::add_text_lines(Frame& frame, Line first) const {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text_.find('\n', start);
    Line line = frame.lines.empty() ? std::move(first) : Line{};
    const std::size_t length = end == std::string::npos ? std::string::npos : end - start;
    std::string shown = expand_tabs(std::string_view(text_).substr(start, length));
    if (!shown.empty()) line.push_back(Fragment{"", std::move(shown)});
    frame.lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string LineEditor::expand_tabs(std::string_view s) {
  constexpr int TAB_STOP = 4;
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = s.find('\t', pos);
    out.append(s.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    out.append(static_cast<std::size_t>(TAB_STOP - display_width(out) % TAB_STOP), ' ');
    pos = next + 1;
  }
  return out;
}

Frame LineEditor::render(int width, int height) const {
  Frame frame;
  Line input = split_lines(options_.message).front();
  int prompt_width = line_width(input);
  if (text_.empty()) {
    Line placeholder = split_lines(options_.placeholder).front();
    input.insert(input.end(), placeholder.begin(), placeholder.end());
    frame.lines.push_back(std::move(input));
  } else {
    add_text_lines(frame, std::move(input));
  }
  std::string_view before_cursor = std::string_view(text_).substr(0, cursor_);
  const std::size_t row_start = before_cursor.rfind('\n');
  const int row = static_cast<int>(std::count(before_cursor.begin(), before_cursor.end(), '\n'));
  frame.cursor = row == 0 ? Cursor{0, prompt_width + display_width(expand_tabs(before_cursor))}
                          : Cursor{row, display_width(expand_tabs(before_cursor.substr(row_start + 1)))};

  // The region takes at most all rows of the screen but one; the menu has what the input line
  // and the toolbar leave of them, at least a row while it shows.
  const int input_rows = static_cast<int>(layout_frame(frame, width).rows.size());
  const int toolbar_rows = options_.bottom_toolbar.empty() ? 0 : 1;
  const int room = std::clamp(height - 1 - input_rows - toolbar_rows, 0, std::max(options_.menu_rows, 1));
  const int rows = std::max(room, 1);
  std::size_t menu_lines = 0;
  if (!completions_.empty()) {
    std::size_t count = completions_.size();
    std::size_t first = 0;
    if (selected_ && *selected_ >= static_cast<std::size_t>(rows)) first = *selected_ - rows + 1;
    std::size_t last = std::min(count, first + rows);
    int label_w = 0, meta_w = 0;
    for (const auto& c : completions_) {
      label_w = std::max(label_w, display_width(c.display.empty() ? c.text : c.display));
      meta_w = std::max(meta_w, display_width(c.meta));
    }
    int menu_w = label_w + 2 + (meta_w > 0 ? meta_w + 2 : 0);
    // Ranges refer to the line as typed; the text before the range is the same in both.
    std::string_view before = std::string_view(typed_text_).substr(0, completions_.front().replace_begin);
    int indent = prompt_width + display_width(before);
    indent = std::max(0, std::min(indent, width - menu_w));
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = completions_[i];
      bool current = selected_ && *selected_ == i;
      const std::string& label = c.display.empty() ? c.text : c.display;
      Line row;
      if (indent > 0) row.push_back(Fragment{"", std::string(indent, ' ')});
      row.push_back(Fragment{current ? MENU_CURRENT_STYLE : MENU_STYLE,
                             " " + label + std::string(label_w - display_width(label), ' ') + " "});
      if (meta_w > 0)
        row.push_back(Fragment{current ? MENU_META_CURRENT_STYLE : MENU_META_STYLE,
                               " " + c.meta + std::string(meta_w - display_width(c.meta), ' ') + " "});
      frame.lines.push_back(fit_line(row, width));
      ++menu_lines;
    }
  }
  if (options_.reserve_menu_rows && options_.completer)
    for (; menu_lines < static_cast<std::size_t>(room); ++menu_lines) frame.lines.emplace_back();

  if (!options_.bottom_toolbar.empty()) {
    Line bar = split_lines(options_.bottom_toolbar).front();
    std::string pad = bar.empty() ? std::string() : bar.back().style;
    frame.lines.push_back(fit_line(bar, width, pad));
  }
  return frame;
}

Frame LineEditor::final_frame() const {
  Frame frame;
  add_text_lines(frame, split_lines(options_.message).front());
  return frame;
}

}  // namespace vornik::terminal
