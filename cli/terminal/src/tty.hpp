// Raw mode of the controlling terminal and the hooks that restore it on every way out.
#pragma once

#include <string_view>

namespace vornik::terminal::tty {

// Switches `fd` to raw input (no echo, no line buffering, no signal keys; output processing
// kept) and turns bracketed paste on. Returns false when the fd is no terminal.
bool enter_raw(int fd);
// Undoes enter_raw; harmless when raw mode is off.
void leave_raw() noexcept;

// Writes everything, retrying after interruptions; gives up silently on errors.
void write_all(int fd, std::string_view data) noexcept;

// Columns and rows of the terminal behind `fd`, 80x24 when unknown.
void size(int fd, int& columns, int& rows) noexcept;

}  // namespace vornik::terminal::tty
