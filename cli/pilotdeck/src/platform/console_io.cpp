/*
 * Builds the styled console that writes through the run's terminal output, and wraps sinks so text
 * made off the event loop is replayed on it in order. console_on_loop copies another console's
 * rendering settings and routes its bytes through on_loop to that console's write_raw.
 */
#include "platform/console_io.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

// The sink lambda holds `output` by reference, so the returned console must not outlive it.
std::shared_ptr<console::Console> build_console(bool plain_output, const TerminalCaps& caps, terminal::Output& output) {
  console::ConsoleOptions options;
  if (plain_output || !caps.ansi) {
    options = {.force_terminal = false, .no_color = true, .color_system = console::ColorSystem::None,
               .soft_wrap = true};
  } else {
    options = {.force_terminal = true, .no_color = false, .color_system = console::ColorSystem::Auto,
               .soft_wrap = true};
  }
  options.sink_is_stdout = true;
  return std::make_shared<console::Console>(options, [&output](std::string_view bytes) { output.write(bytes); });
}

std::function<void(std::string_view text)> debug_line_printer(std::weak_ptr<console::Console> console) {
  return [console = std::move(console)](std::string_view text) {
    // Once the console is destroyed, lock yields null and the text is dropped.
    if (auto c = console.lock()) c->write_raw(std::string(text) + "\n");
  };
}

TextSink on_loop(boost::asio::any_io_executor loop, TextSink sink) {
  return [loop = std::move(loop), sink = std::move(sink)](std::string_view text) {
    // The text is copied into a std::string because the caller's view may be gone before the
    // posted handler runs.
    boost::asio::post(loop, [sink, text = std::string(text)] { sink(text); });
  };
}

std::shared_ptr<console::Console> console_on_loop(boost::asio::any_io_executor loop,
                                                  std::shared_ptr<console::Console> like) {
  // The settings are read from `like` once, here; later changes to `like` are not followed.
  console::ConsoleOptions options{.force_terminal = like->is_terminal(),
                                  .no_color = like->no_color(),
                                  .color_system = like->color_system(),
                                  .soft_wrap = like->soft_wrap(),
                                  .sink_is_stdout = true};
  // The inner lambda holds `like` by shared_ptr, so it lives until every posted write has run.
  return std::make_shared<console::Console>(
      options, on_loop(std::move(loop), [like](std::string_view bytes) { like->write_raw(bytes); }));
}

void print_error_line(terminal::Output& output, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  output.write(text, terminal::OutputStream::standard_error);
}

void print_console_notice(console::Console& console, std::string_view text, std::optional<std::string_view> style) {
  // Markup is used only with colour on and a non-empty style: style "bold" with text "done" prints
  // "[bold]done[/bold]".
  if (!console.no_color() && style && !style->empty()) {
    std::string markup;
    markup.append("[").append(*style).append("]").append(text).append("[/").append(*style).append("]");
    console.print(markup);
    return;
  }
  console.print(text);
}

}  // namespace vornik::pilotdeck
