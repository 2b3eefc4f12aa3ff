#include "terminal/line_editor.hpp"

#include <algorithm>

#include "terminal/text.hpp"

namespace vornik::terminal {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A pasted text on a single line: line breaks become blanks, other controls are dropped.
std::string single_line(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(s, pos);
    if (cp == '\r') {
      if (pos < s.size() && s[pos] == '\n') ++pos;
      out += ' ';
    } else if (cp == '\n' || cp == '\t') {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      continue;
    } else {
      out.append(s, start, pos - start);
    }
  }
  return out;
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

LineEditor::LineEditor(PromptOptions options) : options_(std::move(options)) {}

void LineEditor::set_text(std::string text, std::size_t cursor) {
  text_ = std::move(text);
  cursor_ = std::min(cursor, text_.size());
  close_menu();
}

void LineEditor::insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
  if (options_.complete_while_typing)
    refresh_completions();
  else
    close_menu();
}

void LineEditor::refresh_completions() {
  completions_.clear();
  selected_.reset();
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

void LineEditor::apply(const Completion& c) {
  std::string insert_text = c.text;
  std::size_t end = c.replace_end;
  // "/resume " accepted in front of an argument takes the blank already there, not a second one.
  if (!insert_text.empty() && insert_text.back() == ' ' && end < text_.size() && is_blank(text_[end])) ++end;
  text_.replace(c.replace_begin, end - c.replace_begin, insert_text);
  cursor_ = c.replace_begin + insert_text.size();
  close_menu();
}

void LineEditor::move_selection(int delta) {
  if (completions_.empty()) return;
  auto n = static_cast<long>(completions_.size());
  long next;
  if (!selected_)
    next = delta > 0 ? 0 : n - 1;
  else
    next = ((static_cast<long>(*selected_) + delta) % n + n) % n;
  selected_ = static_cast<std::size_t>(next);
}

EditResult LineEditor::handle(const Key& key) {
  switch (key.code) {
    case KeyCode::text:
      if (!is_printable(key.text)) return EditResult::none;
      insert(key.text);
      return EditResult::redraw;
    case KeyCode::paste: {
      std::string s = single_line(key.text);
      if (s.empty()) return EditResult::none;
      insert(s);
      return EditResult::redraw;
    }
    case KeyCode::enter:
      if (selected_ && *selected_ < completions_.size()) {
        apply(completions_[*selected_]);
        return EditResult::redraw;
      }
      close_menu();
      return EditResult::accept;
    case KeyCode::ctrl_c:
      close_menu();
      return EditResult::interrupt;
    case KeyCode::ctrl_d:
      if (text_.empty()) return EditResult::end_of_input;
      [[fallthrough]];
    case KeyCode::delete_forward: {
      if (cursor_ >= text_.size()) return EditResult::none;
      std::size_t p = cursor_;
      decode_utf8(text_, p);
      text_.erase(cursor_, p - cursor_);
      refresh_completions();
      return EditResult::redraw;
    }
    case KeyCode::backspace: {
      if (cursor_ == 0) return EditResult::none;
      std::size_t p = previous_boundary(text_, cursor_);
      text_.erase(p, cursor_ - p);
      cursor_ = p;
      if (options_.complete_while_typing)
        refresh_completions();
      else
        close_menu();
      return EditResult::redraw;
    }
    case KeyCode::left:
      if (cursor_ == 0) return EditResult::none;
      cursor_ = previous_boundary(text_, cursor_);
      close_menu();
      return EditResult::redraw;
    case KeyCode::right:
      if (cursor_ >= text_.size()) return EditResult::none;
      decode_utf8(text_, cursor_);
      close_menu();
      return EditResult::redraw;
    case KeyCode::home:
      cursor_ = 0;
      close_menu();
      return EditResult::redraw;
    case KeyCode::end:
      cursor_ = text_.size();
      close_menu();
      return EditResult::redraw;
    case KeyCode::tab:
      if (completions_.empty()) {
        refresh_completions();
        if (completions_.size() == 1) {
          apply(completions_.front());
          return EditResult::redraw;
        }
      }
      if (completions_.empty()) return EditResult::none;
      move_selection(1);
      return EditResult::redraw;
    case KeyCode::shift_tab:
    case KeyCode::up:
      if (completions_.empty()) return EditResult::none;
      move_selection(-1);
      return EditResult::redraw;
    case KeyCode::down:
      if (completions_.empty()) return EditResult::none;
      move_selection(1);
      return EditResult::redraw;
    case KeyCode::escape:
      if (completions_.empty()) return EditResult::none;
      close_menu();
      return EditResult::redraw;
    case KeyCode::control:
    case KeyCode::unknown:
      return EditResult::none;
  }
  return EditResult::none;
}

Frame LineEditor::render(int width) const {
  Frame frame;
  Line input = split_lines(options_.message).front();
  int prompt_width = line_width(input);
  if (text_.empty()) {
    Line placeholder = split_lines(options_.placeholder).front();
    input.insert(input.end(), placeholder.begin(), placeholder.end());
  } else {
    input.push_back(Fragment{"", text_});
  }
  frame.lines.push_back(std::move(input));
  frame.cursor = Cursor{0, prompt_width + display_width(std::string_view(text_).substr(0, cursor_))};

  if (!completions_.empty()) {
    int rows = std::max(options_.menu_rows, 1);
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
    int indent = prompt_width + display_width(std::string_view(text_).substr(0, completions_.front().replace_begin));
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
    }
  }

  if (!options_.bottom_toolbar.empty()) {
    Line bar = split_lines(options_.bottom_toolbar).front();
    std::string pad = bar.empty() ? std::string() : bar.back().style;
    frame.lines.push_back(fit_line(bar, width, pad));
  }
  return frame;
}

Frame LineEditor::final_frame() const {
  Frame frame;
  Line input = split_lines(options_.message).front();
  if (!text_.empty()) input.push_back(Fragment{"", text_});
  frame.lines.push_back(std::move(input));
  return frame;
}

}  // namespace vornik::terminal
