/*
 * Sends rendered markup and cleaned text to the sink given at construction, either at once or
 * gathered while a batch is open. mutex_ guards batching_ and pending_, and the *_locked methods
 * expect it held. begin_batch starts gathering, flush ends the batch and sends what was gathered,
 * and a batch also goes out whenever it reaches BATCH_LIMIT bytes.
 */
#include "console/console.hpp"
#include "sanitize.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vornik::console {
namespace {

bool stdout_is_tty() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace

Console::Console(ConsoleOptions options, Sink sink)
    : color_system_(options.color_system),
      soft_wrap_(options.soft_wrap),
      on_stdout_(options.sink_is_stdout),
      sink_(std::move(sink)) {
  if (!sink_) throw std::invalid_argument("a console needs a sink");
  // A set force_terminal decides alone; otherwise only a sink that is stdout, with stdout a
  // terminal, counts as one.
  is_terminal_ = options.force_terminal.value_or(on_stdout_ && stdout_is_tty());
  if (options.no_color) {
    no_color_ = *options.no_color;
  } else {
    const char* env = std::getenv("NO_COLOR");
    no_color_ = env != nullptr && *env != '\0';
  }
}

Console::~Console() {
  // flush calls the sink, which may throw, and no exception may leave a destructor.
  try {
    flush();
  } catch (...) {
  }
}

std::string Console::render(std::string_view markup) const { return render_markup(markup, ansi_enabled()); }

void Console::write_pending_locked() {
  if (pending_.empty()) return;
  sink_(pending_);
  pending_.clear();
  // One huge print must not keep its buffer for the rest of the run.
  if (pending_.capacity() > 4 * BATCH_LIMIT) std::string().swap(pending_);
}

void Console::emit_locked(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!batching_) {
    sink_(bytes);
    return;
  }
  pending_.append(bytes);
  if (pending_.size() >= BATCH_LIMIT) write_pending_locked();
}

void Console::begin_batch() {
  std::lock_guard lock(mutex_);
  batching_ = true;
}

void Console::flush() {
  std::lock_guard lock(mutex_);
  batching_ = false;
  write_pending_locked();
}

bool Console::batching() const {
  std::lock_guard lock(mutex_);
  return batching_;
}

void Console::print(std::string_view markup, std::string_view end) {
  // Rendering happens before the lock is taken, so only the emit is serialised.
  std::string out = render(markup);
  out += end;
  std::lock_guard lock(mutex_);
  emit_locked(out);
}

void Console::print_text(std::string_view text, std::string_view style, std::string_view end) {
  // An empty or unknown style is dropped and the text prints plain; a valid one goes through the
  // markup path with the text escaped, so its own brackets stay literal.
  if (!style.empty() && is_valid_style(style)) {
    print("[" + std::string(style) + "]" + escape_markup(text) + "[/]", end);
    return;
  }
  // Escaped text without a style renders as itself, cleaned: skip the markup round trip.
  std::lock_guard lock(mutex_);
  // The floor keeps a 0xC2 left at the end of earlier buffered output from being removed together
  // with a byte of this text.
  detail::append_sanitized(pending_, text, pending_.size());
  pending_.append(end);
  if (!batching_ || pending_.size() >= BATCH_LIMIT) write_pending_locked();
}

void Console::write_raw(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  emit_locked(bytes);
}

void Console::clear() {
  if (!is_terminal_) return;
  write_raw("\x1b[2J\x1b[H");
}

std::string prompt_markup(std::string_view prompt, const std::optional<std::string>& default_answer) {
  std::string markup(prompt);
  // The default answer is escaped so brackets in it stay text, while the prompt itself is taken as
  // markup.
  if (default_answer) markup += " [bold cyan](" + escape_markup(*default_answer) + ")[/bold cyan]";
  markup += ": ";
  return markup;
}

int Console::width() const {
  if (const char* columns = std::getenv("COLUMNS")) {
    std::string_view text(columns);
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be a positive number: "120x" or "0" falls through to the terminal
    // query.
    if (ec == std::errc() && ptr == text.data() + text.size() && value > 0) return value;
  }
#ifndef _WIN32
  if (on_stdout_) {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
#endif
  return 80;
}

}  // namespace vornik::console
