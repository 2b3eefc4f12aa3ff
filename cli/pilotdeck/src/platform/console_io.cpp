#include "platform/console_io.hpp"

#include <istream>
#include <ostream>

namespace vornik::pilotdeck {

std::shared_ptr<console::Console> build_console(bool plain_output, const TerminalCaps& caps) {
  console::ConsoleOptions options;
  if (plain_output || !caps.ansi) {
    options = {.force_terminal = false, .no_color = true, .color_system = console::ColorSystem::None,
               .soft_wrap = true};
  } else {
    options = {.force_terminal = true, .no_color = false, .color_system = console::ColorSystem::Auto,
               .soft_wrap = true};
  }
  return std::make_shared<console::Console>(options);
}

void print_console_notice(console::Console& console, std::string_view text, std::optional<std::string_view> style) {
  if (!console.no_color() && style && !style->empty()) {
    std::string markup;
    markup.append("[").append(*style).append("]").append(text).append("[/").append(*style).append("]");
    console.print(markup);
    return;
  }
  console.print(text);
}

std::string read_raw_shell_input(std::istream& in, std::ostream& out, std::string_view prompt,
                                 std::optional<std::string_view> placeholder) {
  if (placeholder && !placeholder->empty()) out << "\n" << *placeholder << "\n";
  out << prompt;
  out.flush();
  std::string line;
  if (!std::getline(in, line)) {
    // getline fails only when nothing at all was read before the end.
    throw EndOfInputError();
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace vornik::pilotdeck
