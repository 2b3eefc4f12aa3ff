// The styled console on standard output and the one-line notice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "console/console.hpp"
#include "platform/terminal_caps.hpp"

namespace vornik::terminal {
class Output;
}

namespace vornik::pilotdeck {

// End of standard input while a line was wanted (shared with the console's prompt).
using EndOfInputError = console::EndOfInputError;

// A new styled console writing through the run's `output`: plain and colourless when
// `plain_output` or when standard output cannot take escape sequences.
std::shared_ptr<console::Console> build_console(bool plain_output, const TerminalCaps& caps, terminal::Output& output);

// Prints each debug text given it as it is, with a line end, on `console` for as long as the
// console lives (the client that calls it may outlast it).
std::function<void(std::string_view text)> debug_line_printer(std::weak_ptr<console::Console> console);

// Output made on a worker thread reaches the screen the one way all output does: from the
// loop, in the order the worker made it. What is drawn (a prompt, a form) and the console's
// held output are then touched by the loop alone. Every sink a library or a job calls off the
// loop is wrapped here.
using TextSink = std::function<void(std::string_view text)>;
TextSink on_loop(boost::asio::any_io_executor loop, TextSink sink);

// A console for a job on a worker thread: it renders as `like` does and hands each print to
// `like` on the loop.
std::shared_ptr<console::Console> console_on_loop(boost::asio::any_io_executor loop,
                                                  std::shared_ptr<console::Console> like);

// Writes `line` and a line end on standard error through the run's output.
void print_error_line(terminal::Output& output, std::string_view line);

// Prints `text` in `style` unless the console's colour is off or no style is given.
void print_console_notice(console::Console& console, std::string_view text,
                          std::optional<std::string_view> style = std::nullopt);

}  // namespace vornik::pilotdeck
