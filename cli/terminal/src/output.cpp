/*
 * Sends output bytes to standard output or standard error, or to the attached terminal's
 * print_above while one is attached and still alive. It holds that terminal only weakly, and a
 * mutex guards it and serializes direct writes.
 */
#include "terminal/output.hpp"

#include <unistd.h>

#include "tty.hpp"

namespace vornik::terminal {

int detail::descriptor(OutputStream stream) noexcept {
  return stream == OutputStream::standard_error ? STDERR_FILENO : STDOUT_FILENO;
}

void Output::attach(const std::shared_ptr<detail::OutputTarget>& terminal) {
  std::lock_guard lock(mutex_);
  terminal_ = terminal;
}

void Output::detach(const detail::OutputTarget* terminal) {
  std::lock_guard lock(mutex_);
  // Clears only if the given terminal is still the attached one, so detaching an older terminal
  // leaves a newer one in place.
  if (terminal_.lock().get() == terminal) terminal_.reset();
}

void Output::write(std::string_view bytes, OutputStream to) {
  if (bytes.empty()) return;
  std::shared_ptr<detail::OutputTarget> terminal;
  {
    std::lock_guard lock(mutex_);
    terminal = terminal_.lock();
  }
  // print_above runs after mutex_ is released.
  if (terminal) {
    terminal->print_above(bytes, to);
    return;
  }
  std::lock_guard lock(mutex_);
  tty::write_all(detail::descriptor(to), bytes);
}

}  // namespace vornik::terminal
