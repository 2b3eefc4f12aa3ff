/*
 * Measures and steps through UTF-8 text as the terminal shows it. Code points are decoded, and
 * their cell widths come from two sorted range tables: zero-width marks and wide East Asian or
 * emoji blocks. next_grapheme groups a base with its combining marks, skin-tone modifiers and
 * zero-width-joined successors, and display_width, next_char and track_column all build on it;
 * previous_char applies the same grouping rules walking backwards. track_column also follows the
 * cursor through tabs, backspaces and CSI and OSC escape sequences. Pastes are cleaned of controls
 * before they reach a line.
 */
#include "terminal/text.hpp"

#include <algorithm>
#include <iterator>

#include <common/utf8.hpp>

namespace vornik::terminal {

namespace {

// Both bounds are inclusive; a single code point has first equal to last.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and other zero-width code points (a compact subset of Mn, Me, Cf).
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x0816, 0x082D}, {0x0900, 0x0902}, {0x093A, 0x093A},
    {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C}, {0x0A41, 0x0A51}, {0x0A70, 0x0A71}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC8},
    {0x0ACD, 0x0ACD}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0BCD, 0x0BCD}, {0x0C3E, 0x0C40},
    {0x0C46, 0x0C56}, {0x0CBC, 0x0CBC}, {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19}, {0x0F71, 0x0F84}, {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1160, 0x11FF},
    {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20F0}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1D167, 0x1D169},
    {0x1D173, 0x1D182}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian Wide and Fullwidth blocks, emoji presentation blocks included.
constexpr Range WIDE[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0},
    {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F},
    {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5},
    {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
    {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
    {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// The tables must be sorted by first and must not overlap. upper_bound finds the first range
// starting after cp, so only the range before it can hold cp. For example, 0x0301 lands on
// {0x0483,…}, steps back to {0x0300,0x036F}, and 0x0301 <= 0x036F gives true. A cp below the first
// range gets begin and false.
template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->last;
}

}  // namespace

// An invalid sequence advances by a single byte, so loops over decode_utf8 always make progress.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const utf8::Step step = utf8::decode(s, pos);
  pos += step.valid ? step.size : 1;
  return step.cp;
}

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) out += decode_utf8(s, pos);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// C0 and C1 controls take no cells. Neither table has entries below 0x300, so those code points
// return 1 without a search. Zero-width is checked before wide; for example 0x4E2D is found only
// in WIDE and gives 2.
int char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x300) return 1;
  if (in_table(ZERO_WIDTH, cp)) return 0;
  if (in_table(WIDE, cp)) return 2;
  return 1;
}


// Backs up over at most three continuation bytes (10xxxxxx) to a lead byte, stopping at 0. For "é"
// in bytes 0–1 with pos 2: p=1 is a continuation byte, so p becomes 0, which is returned.
std::size_t previous_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  std::size_t p = pos - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && pos - p < 4) --p;
  return p;
}

namespace {

constexpr char32_t ZWJ = 0x200D;

bool zero_width_mark(char32_t cp) { return cp >= 0x300 && char_width(cp) == 0; }
bool emoji_modifier(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
// Code points that belong to the character before them.
bool extends(char32_t cp) { return zero_width_mark(cp) || emoji_modifier(cp); }

}  // namespace

// The grapheme's width is its first code point's width; marks, modifiers and joined code points
// add none. In "👍🏽", the modifier extends, so end falls after both and the width is 2. After a
// ZWJ, the next emoji is taken in even though it does not extend.
Grapheme next_grapheme(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {s.size(), 0};
  Grapheme g;
  g.width = char_width(decode_utf8(s, pos));
  bool joined = false;
  while (pos < s.size()) {
    std::size_t p = pos;
    char32_t cp = decode_utf8(s, p);
    if (!joined && !extends(cp)) break;
    // After a joiner the next code point is drawn into the same cell pair, unless it is a
    // control that could never join.
    if (joined && char_width(cp) == 0 && !extends(cp) && cp < 0x300) break;
    joined = cp == ZWJ;
    pos = p;
  }
  g.end = pos;
  return g;
}

int display_width(std::string_view s) {
  int width = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    Grapheme g = next_grapheme(s, pos);
    width += g.width;
    pos = g.end;
  }
  return width;
}

// Steps back one code point at a time past extenders, and past any code point preceded by a ZWJ.
// This lands on the same start next_grapheme would, so a joined emoji sequence is deleted or
// crossed as one character.
std::size_t previous_char(std::string_view s, std::size_t pos) {
  pos = std::min(pos, s.size());
  while (pos > 0) {
    pos = previous_boundary(s, pos);
    std::size_t p = pos;
    if (extends(decode_utf8(s, p))) continue;
    // A code point after a joiner belongs to the character before the joiner.
    if (pos > 0) {
      std::size_t before = previous_boundary(s, pos);
      if (decode_utf8(s, before) == ZWJ) continue;
    }
    break;
  }
  return pos;
}

std::size_t next_char(std::string_view s, std::size_t pos) { return next_grapheme(s, pos).end; }

namespace {

// The numeric parameter of a CSI sequence's body ("12" in "\x1b[12G"), `fallback` when absent.
int csi_number(std::string_view params, int fallback) {
  // The value is clamped at 100000 so long digit runs cannot overflow. Zero counts as absent:
  // "\x1b[0G" uses the fallback 1, giving column 0.
  int value = 0;
  bool any = false;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    value = std::min(value * 10 + (c - '0'), 100000);
    any = true;
  }
  return any && value > 0 ? value : fallback;
}

}  // namespace

// Starts from the given column and never wraps at a width. Tabs go to the next multiple of 8 (5 →
// 8, 8 → 16). A CSI runs to its first byte in 0x40–0x7E; an unfinished one ends tracking with the
// column so far. 'H' without a ';' has no column part and resets to 0.
int track_column(int column, std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '\n' || c == '\r') {
      column = 0;
      ++pos;
    } else if (c == '\t') {
      column = (column / 8 + 1) * 8;
      ++pos;
    } else if (c == '\b') {
      column = std::max(column - 1, 0);
      ++pos;
    } else if (c == 0x1B && pos + 1 < s.size() && s[pos + 1] == '[') {
      std::size_t end = pos + 2;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) < 0x40 || static_cast<unsigned char>(s[end]) > 0x7E))
        ++end;
      if (end >= s.size()) break;
      std::string_view params = s.substr(pos + 2, end - pos - 2);
      switch (s[end]) {
        case 'G': column = csi_number(params, 1) - 1; break;               // to a column
        case 'H': case 'f': {                                               // to a row and column
          std::size_t semi = params.find(';');
          column = semi == std::string_view::npos ? 0 : csi_number(params.substr(semi + 1), 1) - 1;
          break;
        }
        case 'C': column += csi_number(params, 1); break;
        case 'D': column = std::max(column - csi_number(params, 1), 0); break;
        default: break;
      }
      pos = end + 1;
    } else if (c == 0x1B && pos + 1 < s.size() && s[pos + 1] == ']') {
      // Operating system command (a title, a hyperlink), ended by BEL or ESC backslash.
      std::size_t end = pos + 2;
      while (end < s.size() && s[end] != '\a' && !(s[end] == 0x1B && end + 1 < s.size() && s[end + 1] == '\\')) ++end;
      // An OSC with no terminator consumes the rest of the string.
      pos = end >= s.size() ? end : end + (s[end] == '\a' ? 1 : 2);
    } else if (c == 0x1B) {
      // Any other escape skips itself and the byte after it, or only itself at the end of the
      // string.
      pos += pos + 1 < s.size() ? 2 : 1;
    } else {
      Grapheme g = next_grapheme(s, pos);
      column += g.width;
      pos = g.end;
    }
  }
  return column;
}

namespace {

// A paste with its line breaks as `line_break` and its tabs as `tab`; other controls dropped.
std::string clean_paste(std::string_view s, char line_break, char tab) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = decode_utf8(s, pos);
    if (cp == '\r') {
      if (pos < s.size() && s[pos] == '\n') ++pos;
      out += line_break;
    } else if (cp == '\n') {
      out += line_break;
    } else if (cp == '\t') {
      out += tab;
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      continue;
    } else {
      // A byte that is not UTF-8 becomes U+FFFD, as a typed one does: the line holds what it shows.
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace

// A one-line paste: line breaks and tabs both become spaces.
std::string paste_as_line(std::string_view s) { return clean_paste(s, ' ', ' '); }

std::string paste_as_text(std::string_view s) { return clean_paste(s, '\n', '\t'); }

// Rejects the same code points clean_paste drops, tab and newline included. An empty string counts
// as printable.
bool is_printable(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = decode_utf8(s, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) return false;
  }
  return true;
}

}  // namespace vornik::terminal
