#include "terminal/line_editor.hpp"

#include <algorithm>
#include <cctype>

#include "terminal/text.hpp"

namespace vornik::terminal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Tabs in the text are drawn as blanks up to the next multiple of this.
constexpr int TAB_STOP = 4;

// Cells from the start of a row to `pos` within it, tabs expanded as drawn.
int column_in_row(std::string_view row, std::size_t pos) {
  int column = 0;
  for (std::size_t p = 0; p < pos && p < row.size();) {
    Grapheme g = next_grapheme(row, p);
    column += row[p] == '\t' ? TAB_STOP - column % TAB_STOP : g.width;
    p = g.end;
  }
  return column;
}

// The offset in a row of the character boundary at `column`, or the last one before it.
std::size_t offset_at_column(std::string_view row, int column) {
  int at = 0;
  std::size_t p = 0;
  while (p < row.size()) {
    Grapheme g = next_grapheme(row, p);
    const int next = at + (row[p] == '\t' ? TAB_STOP - at % TAB_STOP : g.width);
    if (next > column) break;
    at = next;
    p = g.end;
  }
  return p;
}

// Where the row holding `pos` begins and ends (before its line break) in a text of rows.
std::size_t row_begin(std::string_view s, std::size_t pos) {
  const std::size_t nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}
std::size_t row_end(std::string_view s, std::size_t pos) {
  const std::size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}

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
  undo_.clear();
  search_.reset();
}

// Every change of the text passes here, so that undo can take it back. Typed characters join
// the step before them until a blank was typed; a completion shown in place of another is
// still the one step from the line as typed.
void LineEditor::replace(std::size_t pos, std::size_t length, std::string_view text, std::size_t cursor, Command kind) {
  bool joined = false;
  if (!undo_.empty() && previous_command_ == kind && undo_.back().kind == kind) {
    Edit& last = undo_.back();
    if (kind == Command::typing && last.removed.empty() && length == 0 && !last.inserted.empty() &&
        last.pos + last.inserted.size() == pos && !is_blank(last.inserted.back())) {
      last.inserted.append(text);
      joined = true;
    } else if (kind == Command::completion && last.pos == 0 && pos == 0 && length == text_.size() && last.inserted == text_) {
      last.inserted.assign(text);
      joined = true;
      // Back at the line as typed: nothing left to undo.
      if (last.inserted == last.removed) {
        undo_.pop_back();
        kind = Command::other;
      }
    }
  }
  std::string removed = text_.substr(pos, length);
  if (!joined && removed != text) undo_.push_back(Edit{pos, std::move(removed), std::string(text), cursor_, kind});
  text_.replace(pos, length, text);
  cursor_ = std::min(cursor, text_.size());
  command_ = kind;
}

void LineEditor::insert(std::string_view s, Command kind) {
  replace(cursor_, 0, s, cursor_ + s.size(), kind);
  edited();
}

EditResult LineEditor::erase(std::size_t begin, std::size_t end) {
  if (begin >= end) return EditResult::none;
  replace(begin, end - begin, {}, begin, Command::other);
  edited();
  return EditResult::redraw;
}

// Cuts in a row add up, each on its side: Ctrl+W twice then Ctrl+Y brings both words back.
EditResult LineEditor::kill(std::size_t begin, std::size_t end, bool forward) {
  if (begin >= end) return EditResult::none;
  std::string cut = text_.substr(begin, end - begin);
  if (previous_command_ != Command::kill_forward && previous_command_ != Command::kill_backward)
    killed_ = std::move(cut);
  else if (forward)
    killed_ += cut;
  else
    killed_.insert(0, cut);
  erase(begin, end);
  command_ = forward ? Command::kill_forward : Command::kill_backward;
  return EditResult::redraw;
}

EditResult LineEditor::yank() {
  if (killed_.empty()) return EditResult::none;
  insert(killed_);
  return EditResult::redraw;
}

// readline's transpose-chars: the character before the cursor is dragged over the one under
// it and the cursor moves past both; at the end of the line the last two are swapped.
EditResult LineEditor::transpose() {
  if (cursor_ == 0) return EditResult::none;
  const std::size_t mid = cursor_ == text_.size() ? previous_char(text_, cursor_) : cursor_;
  const std::size_t begin = previous_char(text_, mid);
  const std::size_t end = next_char(text_, mid);
  if (begin == mid || mid == end) return EditResult::none;
  std::string swapped = text_.substr(mid, end - mid) + text_.substr(begin, mid - begin);
  replace(begin, end - begin, swapped, end, Command::other);
  edited();
  return EditResult::redraw;
}

EditResult LineEditor::undo() {
  if (undo_.empty()) return EditResult::none;
  Edit last = std::move(undo_.back());
  undo_.pop_back();
  text_.replace(last.pos, last.inserted.size(), last.removed);
  cursor_ = std::min(last.cursor_before, text_.size());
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
  replace(0, text_.size(), line, c.replace_begin + insert_text.size(), Command::completion);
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
  show_history_line(history_index_ == history_.size() ? draft_ : history_[history_index_]);
  return EditResult::redraw;
}

// Another line of the history in place of this one: its edits are not this one's to undo.
void LineEditor::show_history_line(std::string line) {
  text_ = std::move(line);
  cursor_ = text_.size();
  close_menu();
  undo_.clear();
}

// Up and Down: in the menu while it moves, else to the row above or below in a text of
// several rows (at the same column, or the nearest before it), else through the history.
EditResult LineEditor::vertical(int delta) {
  if (menu_moves()) return complete(delta);
  const std::string_view t = text_;
  const std::size_t begin = row_begin(t, cursor_);
  const std::size_t end = row_end(t, cursor_);
  if (delta < 0 ? begin == 0 : end == t.size()) return recall(delta);
  const int column = column_in_row(t.substr(begin, end - begin), cursor_ - begin);
  const std::size_t target = delta < 0 ? row_begin(t, begin - 1) : end + 1;
  const std::string_view row = t.substr(target, row_end(t, target) - target);
  return move_to(target + offset_at_column(row, column));
}

EditResult LineEditor::start_search() {
  if (!options_.use_history) return EditResult::none;
  close_menu();
  search_ = Search{};
  search_->line = text_;
  search_->cursor = cursor_;
  return EditResult::redraw;
}

// Shows the newest line before index `from` of the history that holds the query, the cursor
// at its last occurrence; with `skip_shown`, lines this search showed already are passed over,
// so that each Ctrl+R shows another line. Nothing found leaves the line shown as it is.
bool LineEditor::find_in_history(std::size_t from, bool skip_shown) {
  Search& s = *search_;
  for (std::size_t i = std::min(from, history_.size()); i-- > 0;) {
    const std::string& line = history_[i];
    const std::size_t at = line.rfind(s.query);
    if (at == std::string::npos) continue;
    const bool seen = std::find(s.shown.begin(), s.shown.end(), line) != s.shown.end();
    if (skip_shown && seen) continue;
    if (!seen) s.shown.push_back(line);
    s.match = i;
    s.failed = false;
    text_ = line;
    cursor_ = at;
    return true;
  }
  s.failed = true;
  return false;
}

void LineEditor::end_search(bool keep) {
  Search s = std::move(*search_);
  search_.reset();
  if (keep && s.match) {
    // Up and Down go on from the line found; Down past the newest gives back the draft.
    if (history_index_ == history_.size()) draft_ = std::move(s.line);
    history_index_ = *s.match;
    undo_.clear();
    return;
  }
  text_ = std::move(s.line);
  cursor_ = s.cursor;
}

EditResult LineEditor::search_key(const Key& key) {
  Search& s = *search_;
  switch (key.code) {
    case KeyCode::text:
    case KeyCode::paste: {
      std::string more = key.code == KeyCode::paste ? paste_as_line(key.text) : key.text;
      if (more.empty() || !is_printable(more)) return EditResult::none;
      s.query += more;
      // The line shown comes first: it may hold the longer query too.
      find_in_history(s.match ? *s.match + 1 : history_.size(), false);
      return EditResult::redraw;
    }
    case KeyCode::backspace:
      if (s.query.empty()) return EditResult::none;
      s.query.erase(previous_char(s.query, s.query.size()));
      s.shown.clear();
      if (!s.query.empty()) {
        find_in_history(history_.size(), false);
      } else {
        s.match.reset();
        s.failed = false;
        text_ = s.line;
        cursor_ = s.cursor;
      }
      return EditResult::redraw;
    case KeyCode::ctrl_r:
      if (s.query.empty()) return EditResult::none;
      find_in_history(s.match ? *s.match : history_.size(), true);
      return EditResult::redraw;
    case KeyCode::ctrl_g:
    case KeyCode::escape:
      end_search(false);
      return EditResult::redraw;
    default:
      // Enter accepts the line found; other keys keep it and act on it.
      end_search(true);
      return dispatch(key);
  }
}

std::string LineEditor::search_label() const {
  return std::string(search_->failed ? "(failed reverse-i-search)`" : "(reverse-i-search)`") + search_->query + "': ";
}

EditResult LineEditor::handle(const Key& key) {
  command_ = Command::other;
  const EditResult result = search_ ? search_key(key) : dispatch(key);
  previous_command_ = command_;
  return result;
}

EditResult LineEditor::dispatch(const Key& key) {
  switch (key.code) {
    case KeyCode::text:
      if (!is_printable(key.text)) return EditResult::none;
      insert(key.text, Command::typing);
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
    case KeyCode::ctrl_u: return kill(0, cursor_, false);
    case KeyCode::ctrl_k: return kill(cursor_, text_.size(), true);
    case KeyCode::ctrl_w: return kill(blank_word_start_before(text_, cursor_), cursor_, false);
    case KeyCode::alt_backspace: return kill(word_start_before(text_, cursor_), cursor_, false);
    case KeyCode::alt_d: return kill(cursor_, word_end_after(text_, cursor_), true);
    case KeyCode::ctrl_y: return yank();
    case KeyCode::ctrl_t: return transpose();
    case KeyCode::undo: return undo();
    case KeyCode::ctrl_r: return start_search();
    case KeyCode::left: return move_to(previous_char(text_, cursor_));
    case KeyCode::right: return move_to(next_char(text_, cursor_));
    case KeyCode::home: return move_to(0);
    case KeyCode::end: return move_to(text_.size());
    case KeyCode::word_left: return move_to(word_start_before(text_, cursor_));
    case KeyCode::word_right: return move_to(word_end_after(text_, cursor_));
    case KeyCode::ctrl_l: return EditResult::clear_screen;
    case KeyCode::tab: return complete(1);
    case KeyCode::shift_tab: return complete(-1);
    case KeyCode::up: return vertical(-1);
    case KeyCode::down: return vertical(1);
    case KeyCode::escape:
      if (completions_.empty()) return EditResult::none;
      replace(0, text_.size(), typed_text_, typed_cursor_, Command::completion);
      close_menu();
      return EditResult::redraw;
    case KeyCode::ctrl_g:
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
  // A search shows where it stands in place of the prompt.
  Line input = search_ ? Line{Fragment{"", search_label()}} : split_lines(options_.message).front();
  int prompt_width = line_width(input);
  if (text_.empty() && !search_) {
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
