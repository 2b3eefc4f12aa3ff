// A small styled-text console: bracket style markup rendered to ANSI SGR codes.
//
// Markup: "[bold cyan]text[/bold cyan]", "[dim]..[/dim]", "[link=URL]..[/link]",
// nesting, and "[/]" which closes the innermost open tag. A bracket whose content is
// not a known style (such as "[1]" or "[DEBUG]") is printed as it stands. A backslash
// before "[" or "\" makes that character literal; `escape_markup` applies this to any
// text that comes from outside, so such text is never read as markup.
//
// Every print call renders under one mutex and reaches the sink in one write, so
// worker threads may print concurrently without interleaving within a line. While a batch
// is open (begin_batch), prints are collected instead and reach the sink together, in one
// write, at flush().
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vornik::console {

enum class ColorSystem {
  Auto,  // colour codes when the console is a terminal with colour on
  None,  // never any colour codes
};

struct ConsoleOptions {
  // Treat the output as a terminal (true) or as a plain stream (false); absent: detect
  // (a terminal only when the sink ends on standard output and that is a tty).
  std::optional<bool> force_terminal = std::nullopt;
  // Colour off; absent: off exactly when the NO_COLOR variable is set to a non-empty value.
  std::optional<bool> no_color = std::nullopt;
  ColorSystem color_system = ColorSystem::Auto;
  // Long lines are left to the terminal to wrap; the console never inserts line breaks.
  bool soft_wrap = true;
  // The sink ends on the process's standard output, so the width is that terminal's.
  bool sink_is_stdout = false;
};

// Where rendered output goes; called once per print, under the console's lock: it must not
// call back into the same console.
using Sink = std::function<void(std::string_view bytes)>;

// The input ended while a prompt was waiting for an answer.
class EndOfInputError : public std::runtime_error {
 public:
  EndOfInputError() : std::runtime_error("end of input") {}
  using std::runtime_error::runtime_error;
};

// Text made safe to embed in markup: it prints exactly as given.
std::string escape_markup(std::string_view text);

// Removes control characters other than newline and tab (escape sequences included),
// so text from outside cannot drive the terminal.
std::string sanitize_text(std::string_view text);

// True when `style` is a style definition this console understands, e.g. "bold cyan",
// "red on white", "#ff8800", "color(208)", "link https://x".
bool is_valid_style(std::string_view style);

// Renders markup; with `ansi` false the result is the plain text without escapes.
// Text runs are passed through `sanitize_text`.
std::string render_markup(std::string_view markup, bool ansi);

// The plain text of markup (the same as render_markup(markup, false)).
std::string strip_markup(std::string_view markup);

class Console {
 public:
  // A batch past this many bytes is written at once, so batching never costs more memory.
  static constexpr std::size_t BATCH_LIMIT = 64 * 1024;

  // Everything printed goes to `sink` (required): the console owns no descriptor. It never
  // reads input either: whoever owns the input prints the prompt (prompt_markup) and reads the
  // answer.
  Console(ConsoleOptions options, Sink sink);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Writes any batched output.
  ~Console();

  // Prints markup followed by `end`.
  void print(std::string_view markup = {}, std::string_view end = "\n");
  // Prints text literally (never read as markup), in `style` when given. Without a style
  // the text goes straight to the output, cleaned, with no markup work and no allocation.
  void print_text(std::string_view text, std::string_view style = {}, std::string_view end = "\n");
  // Writes bytes as they are (cursor control and the like); no markup, no sanitising.
  void write_raw(std::string_view bytes);
  // Clears the screen and homes the cursor; does nothing on a non-terminal.
  void clear();

  // Renders markup the way this console would print it (without the line end).
  std::string render(std::string_view markup) const;

  // Batches output until flush(): everything printed on this console meanwhile, from any
  // thread, is collected in order and reaches the sink in one write (earlier only when
  // BATCH_LIMIT bytes are collected). For a burst of prints such as a batch of streamed
  // answer chunks. Never leave a batch open across a wait: nothing batched is shown until
  // flush().
  void begin_batch();
  // Writes the batched output in one write and ends the batch. Does nothing when nothing is batched.
  void flush();
  bool batching() const;

  bool is_terminal() const { return is_terminal_; }
  bool no_color() const { return no_color_; }
  ColorSystem color_system() const { return color_system_; }
  bool soft_wrap() const { return soft_wrap_; }
  // True when prints carry ANSI codes: a terminal with colour on and a colour system.
  bool ansi_enabled() const { return is_terminal_ && !no_color_ && color_system_ != ColorSystem::None; }
  // Columns of the terminal: COLUMNS, else the tty size, else 80.
  int width() const;

 private:
  void emit_locked(std::string_view bytes);
  void write_pending_locked();

  bool is_terminal_ = false;
  bool no_color_ = false;
  ColorSystem color_system_ = ColorSystem::Auto;
  bool soft_wrap_ = true;
  bool on_stdout_ = false;
  Sink sink_;
  bool batching_ = false;
  // Output not yet written: the batch, or one literal print on its way (kept to reuse
  // its capacity).
  std::string pending_;
  mutable std::mutex mutex_;
};

// A batch (Console::begin_batch) for the guard's lifetime, flushed when it ends.
class OutputBatch {
 public:
  explicit OutputBatch(Console& console) : console_(console) { console_.begin_batch(); }
  ~OutputBatch() { console_.flush(); }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

 private:
  Console& console_;
};

// A one-line prompt as markup: the prompt, " (default)" when a default is given, and ": ".
std::string prompt_markup(std::string_view prompt, const std::optional<std::string>& default_answer);

}  // namespace vornik::console
