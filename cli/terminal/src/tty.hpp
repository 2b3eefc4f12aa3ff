// Modes of the controlling terminal and the hooks that restore it on every way out.
#pragma once

#include <string_view>

#include <common/posix_io.hpp>

namespace vornik::terminal::tty {

enum class Mode {
  original,  // as the process found it (normally cooked: echo, line editing, signal keys)
  quiet,     // no echo and no line buffering, signal keys on: typed keys wait unseen
  raw,       // no echo, no line buffering, no signal keys: every key is read as it comes
};

// Switches `fd` to `mode`, from the original settings saved when it first leaves them; output
// processing is kept in every mode. Bracketed paste is on outside the original mode, so that
// a paste typed ahead still reaches the editor as one. False when the fd is no terminal.
bool set_mode(int fd, Mode mode);
Mode mode() noexcept;
// Puts the terminal back into the original mode, the region drawn now erased first; safe in a
// signal handler.
void restore() noexcept;
// Sets the current mode's settings again: whoever held the terminal while the program was
// stopped (the shell) left its own.
void reapply() noexcept;

// Bytes that erase the region drawn now (empty when none is); every restore of the terminal,
// the one on a fatal signal included, writes them first so no toolbar or form stays behind.
void set_region_erase(std::string_view bytes) noexcept;

// The cursor rests after output whose last line has no line end (no region below it): a
// restore on a fatal signal ends that line first.
void set_line_open(bool open) noexcept;

// Terminal output ignores a failed write: there is nowhere left to report it.
using posix_io::write_all;

// Columns and rows of the terminal behind `fd`, 80x24 when unknown.
void size(int fd, int& columns, int& rows) noexcept;

}  // namespace vornik::terminal::tty
