/*
 * Turns bracket markup into text with ANSI SGR codes and OSC 8 hyperlinks, or into plain text when
 * ansi is off, cleaning every piece of text of control characters on the way. render_markup scans
 * the markup, gathering literal text into a run and keeping open tags on a stack of frames; at
 * each tag change append_run writes the run with the merged style of all open frames.
 * parse_open_tag and parse_style turn tag text into SGR parameters. A bracket that does not form a
 * valid tag prints as it stands.
 */
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "console/text_scan.hpp"
#include "sanitize.hpp"

namespace vornik::console {
namespace {

using detail::append_sanitized;

struct Style {
  unsigned attributes = 0;  // bit n: SGR parameter n (1 bold .. 9 strike)
  std::string fg;           // SGR parameters of the foreground colour, empty: none
  std::string bg;
  std::string link;

  bool empty() const { return attributes == 0 && fg.empty() && bg.empty() && link.empty(); }

  // Inner frames win: their colours and link replace outer ones, while attributes add up.
  void merge(const Style& inner) {
    attributes |= inner.attributes;
    if (!inner.fg.empty()) fg = inner.fg;
    if (!inner.bg.empty()) bg = inner.bg;
    if (!inner.link.empty()) link = inner.link;
  }
};

constexpr std::array<std::string_view, 8> kColourNames = {"black", "red",     "green", "yellow",
                                                          "blue",  "magenta", "cyan",  "white"};

// Bits follow SGR parameter numbers; no word maps to 6.
std::optional<unsigned> attribute_bit(std::string_view word) {
  if (word == "bold" || word == "b") return 1;
  if (word == "dim") return 2;
  if (word == "italic" || word == "i") return 3;
  if (word == "underline" || word == "u") return 4;
  if (word == "blink") return 5;
  if (word == "reverse") return 7;
  if (word == "conceal") return 8;
  if (word == "strike") return 9;
  return std::nullopt;
}

// Unsigned reads: from_chars would take a minus sign for a signed type ("-0", "#ff-818").
std::optional<unsigned> parse_byte(std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// SGR parameters for a colour word; `base` is 30 for the foreground, 40 for the background.
std::optional<std::string> colour_parameters(std::string_view word, int base) {
  // "default" gives 39 or 49, names 30..37 (plus 60 when bright), grey 90; other forms use 38 or
  // 48, so "#ff8000" gives "38;2;255;128;0" and "color(208)" gives "38;5;208".
  if (word == "default") return std::to_string(base + 9);
  bool bright = false;
  std::string_view name = word;
  if (name.starts_with("bright_")) {
    bright = true;
    name.remove_prefix(7);
  }
  if (name == "grey" || name == "gray") {
    if (bright) return std::nullopt;
    return std::to_string(base + 60);  // bright black
  }
  for (size_t i = 0; i < kColourNames.size(); ++i) {
    if (name == kColourNames[i]) return std::to_string(base + (bright ? 60 : 0) + static_cast<int>(i));
  }
  if (bright) return std::nullopt;
  const std::string extended = std::to_string(base + 8);
  if (word.size() == 7 && word[0] == '#') {
    std::string out = extended + ";2";
    for (int i = 0; i < 3; ++i) {
      unsigned value = 0;
      // Each pair is read as hexadecimal; the end check rejects a pair holding a non-digit, as in
      // "#f-8000".
      auto [ptr, ec] = std::from_chars(word.data() + 1 + 2 * i, word.data() + 3 + 2 * i, value, 16);
      if (ec != std::errc() || ptr != word.data() + 3 + 2 * i) return std::nullopt;
      out += ";" + std::to_string(value);
    }
    return out;
  }
  if (word.starts_with("color(") && word.ends_with(")")) {
    auto n = parse_byte(word.substr(6, word.size() - 7));
    if (!n) return std::nullopt;
    return extended + ";5;" + std::to_string(*n);
  }
  if (word.starts_with("rgb(") && word.ends_with(")")) {
    std::string_view inner = word.substr(4, word.size() - 5);
    std::string out = extended + ";2";
    for (int i = 0; i < 3; ++i) {
      size_t comma = inner.find(',');
      // The first two parts must end in a comma and the last must have none: "rgb(1,2,3,4)" fails
      // on "3,4".
      if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
      auto n = parse_byte(inner.substr(0, comma));
      if (!n) return std::nullopt;
      out += ";" + std::to_string(*n);
      inner = i < 2 ? inner.substr(comma + 1) : std::string_view{};
    }
    return out;
  }
  return std::nullopt;
}

// Splits on spaces only; runs of spaces give no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool lower_word(std::string_view word) {
  for (char c : word) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Parses a style definition; absent when any word is unknown.
std::optional<Style> parse_style(std::string_view definition) {
  Style style;
  auto words = split_words(definition);
  if (words.empty()) return std::nullopt;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == "link") {
      if (i + 1 >= words.size()) return std::nullopt;
      style.link = sanitize_text(words[++i]);
      continue;
    }
    // Every word but a link target must be lowercase, so "Bold" makes the whole style invalid.
    if (!lower_word(word)) return std::nullopt;
    // "on" takes the next word as the background colour; a missing or unknown one fails the style.
    if (word == "on") {
      if (i + 1 >= words.size()) return std::nullopt;
      auto bg = colour_parameters(words[++i], 40);
      if (!bg) return std::nullopt;
      style.bg = *bg;
      continue;
    }
    if (auto bit = attribute_bit(word)) {
      style.attributes |= 1u << *bit;
      continue;
    }
    auto fg = colour_parameters(word, 30);
    if (!fg) return std::nullopt;
    style.fg = *fg;
  }
  return style;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// An opening tag's style: "link=URL" or a style definition.
std::optional<Style> parse_open_tag(std::string_view content) {
  if (content.starts_with("link=")) {
    // Blanks go first: removed after cleaning, they could join the two bytes of a C1 control.
    std::string url(content.substr(5));
    std::erase_if(url, [](char c) { return c == '\n' || c == '\t' || c == ' '; });
    url = sanitize_text(url);
    // A link that cleans to nothing is no tag, so the bracket and its text print literally.
    if (url.empty()) return std::nullopt;
    Style style;
    style.link = url;
    return style;
  }
  return parse_style(content);
}

struct Frame {
  std::string name;  // the tag content as written, for matching its closing tag
  Style style;
};

void append_run(std::string& out, std::string_view text, const std::vector<Frame>& stack, bool ansi) {
  if (text.empty()) return;
  Style style;
  // With ansi off the style stays empty, so the run is only cleaned.
  if (ansi)
    for (const auto& frame : stack) style.merge(frame.style);
  if (style.empty()) {
    // Runs that meet without a code between them are cleaned as one text.
    append_sanitized(out, text);
    return;
  }
  // Cleaned apart from out, so no byte of an earlier run takes part in judging a C1 control here.
  std::string clean = sanitize_text(text);
  std::string params;
  // "[bold red]" gives "1;31": attributes in bit order, then foreground, then background.
  for (unsigned bit = 1; bit <= 9; ++bit) {
    if (style.attributes & (1u << bit)) params += (params.empty() ? "" : ";") + std::to_string(bit);
  }
  if (!style.fg.empty()) params += (params.empty() ? "" : ";") + style.fg;
  if (!style.bg.empty()) params += (params.empty() ? "" : ";") + style.bg;
  if (!params.empty()) out += "\x1b[" + params + "m";
  if (!style.link.empty()) out += "\x1b]8;;" + style.link + "\x1b\\";
  out += clean;
  if (!style.link.empty()) out += "\x1b]8;;\x1b\\";
  // Each run resets all attributes at its end, so the next run restates its full merged style
  // instead of relying on terminal state.
  if (!params.empty()) out += "\x1b[0m";
}

}  // namespace

// Only "[" and "\" need escaping; render_markup turns "\[" and "\\" back into the bare character.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string sanitize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized(out, text);
  return out;
}

namespace detail {

void append_sanitized(std::string& out, std::string_view text, std::size_t floor) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    for (;;) {
      p += printable_prefix(std::string_view(p, static_cast<std::size_t>(end - p)), /*high_bytes=*/true);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      // Newline, tab and 0xFF continue the run; printable_prefix stops at 0xFF because it masks it
      // to 0x7F.
      if (c != '\n' && c != '\t' && c != 0xff) break;
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    // C0 controls and DEL are dropped; any other stop is a byte 0x80..0x9F, the only one
    // printable_prefix leaves.
    if (c < 0x20 || c == 0x7f) continue;
    // 0x80..0x9F: after 0xC2 it completes a C1 control, which goes with its first byte.
    if (out.size() > floor && static_cast<unsigned char>(out.back()) == 0xc2) {
      // "a\xC2\x85b" becomes "ab": the run "a\xC2" is appended, then 0x85 removes the 0xC2 and is
      // dropped itself, and "a\xC2\x01\x85b" ends the same way.
      out.pop_back();
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace detail

// Only style definitions count; "link=URL" tag text is not one.
bool is_valid_style(std::string_view style) { return parse_style(style).has_value(); }

std::string render_markup(std::string_view markup, bool ansi) {
  std::string out;
  std::string run;
  std::vector<Frame> stack;
  auto flush = [&] {
    append_run(out, run, stack, ansi);
    run.clear();
  };

  size_t i = 0;
  while (i < markup.size()) {
    char c = markup[i];
    // A backslash escapes only "[" and "\"; before any other character it is literal text.
    if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
      run += markup[i + 1];
      i += 2;
      continue;
    }
    if (c != '[') {
      run += c;
      ++i;
      continue;
    }
    size_t close = markup.find(']', i + 1);
    size_t next_open = markup.find('[', i + 1);
    // A "[" starts a tag only when a "]" comes before any further "[": in "[[bold]x" the first
    // bracket is literal.
    if (close == std::string_view::npos || (next_open != std::string_view::npos && next_open < close)) {
      run += c;
      ++i;
      continue;
    }
    std::string_view content = markup.substr(i + 1, close - i - 1);
    bool handled = false;
    if (content.starts_with('/')) {
      std::string_view name = trim_spaces(content.substr(1));
      // "[/]" closes the innermost tag; with no tag open it prints as text.
      if (name.empty()) {
        if (!stack.empty()) {
          flush();
          stack.pop_back();
          handled = true;
        }
      } else {
        // A named close removes the innermost frame written exactly so, trailing spaces aside,
        // even under newer frames; "[/link]" closes any link= tag.
        for (size_t k = stack.size(); k-- > 0;) {
          bool matches = stack[k].name == name || (name == "link" && stack[k].name.starts_with("link="));
          if (matches) {
            flush();
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
            handled = true;
            break;
          }
        }
      }
    } else if (!content.empty() && content.front() != ' ') {
      if (auto style = parse_open_tag(content)) {
        flush();
        stack.push_back(Frame{std::string(trim_spaces(content)), std::move(*style)});
        handled = true;
      }
    }
    if (handled) {
      i = close + 1;
    } else {
      // Not a tag: the bracket and its content print as they stand.
      run += c;
      ++i;
    }
  }
  flush();
  return out;
}

// The same scan with ansi off: tags vanish and the text is cleaned.
std::string strip_markup(std::string_view markup) { return render_markup(markup, false); }

}  // namespace vornik::console
