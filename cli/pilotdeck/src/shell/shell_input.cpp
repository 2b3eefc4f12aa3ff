#include "shell/shell_input.hpp"

#include "platform/console_io.hpp"
#include "shell/prompt_line.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

asio::awaitable<std::string> InteractiveShellInput::read_line(InteractivePromptState state) {
  if (!terminal_) throw EndOfInputError();
  auto terminal = terminal_;
  auto options = build_prompt_options(state);
  auto op = terminal->read_line(std::move(options));
  std::optional<std::string> line = co_await std::move(op);
  if (!line) throw EndOfInputError();
  co_return std::move(*line);
}

}  // namespace vornik::pilotdeck
