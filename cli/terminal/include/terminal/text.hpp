// UTF-8 decoding and terminal display widths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornik::terminal {

// Decodes the code point at `pos` and advances `pos`; malformed bytes give U+FFFD and
// advance by one byte so decoding always makes progress.
char32_t decode_utf8(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// Cells one code point takes: 0 for combining marks and control characters,
// 2 for East Asian wide and fullwidth characters, 1 otherwise.
int char_width(char32_t cp);
// Cells a UTF-8 text takes on one line, each character counted as terminals draw it.
int display_width(std::string_view s);

// One character as the terminal draws it: a code point with the zero-width marks and emoji
// modifiers that follow it, and whatever a zero-width joiner glues on (the family emoji is
// one character of two cells).
struct Grapheme {
  std::size_t end = 0;  // byte offset after it
  int width = 0;        // cells: those of its first code point
};
Grapheme next_grapheme(std::string_view s, std::size_t pos);

// Byte offset of the code point boundary before `pos` (0 stays 0).
std::size_t previous_boundary(std::string_view s, std::size_t pos);

// Byte offsets of the character (a grapheme as above) before and after `pos`, so the cursor
// never lands inside one.
std::size_t previous_char(std::string_view s, std::size_t pos);
std::size_t next_char(std::string_view s, std::size_t pos);

// Cells from the start of the line after `output` was written at `column`: line feeds and
// carriage returns start over, tabs go to the next multiple of 8, escape sequences take no
// cell (those that set the column do), other characters take their width.
int track_column(int column, std::string_view output);

// A pasted text as one line: line breaks become blanks, other controls are dropped.
std::string paste_as_line(std::string_view s);
// A pasted text as it was: line breaks ("\r\n" and "\r" too) become "\n", tabs stay, other
// controls are dropped.
std::string paste_as_text(std::string_view s);

// True when every code point of the text is printable (a blank counts; control characters do not).
bool is_printable(std::string_view s);

}  // namespace vornik::terminal
