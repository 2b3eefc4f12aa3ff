// The one reader of standard input for the plain shell, the older shell and the plain
// prompts. Lines go to the newest waiter (a question's prompt before the shell line read beneath it), bytes are
// taken from standard input only while someone waits, and the event loop never blocks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "console/console.hpp"

namespace vornik::pilotdeck {

// Ctrl+C while a plain prompt waited for its line.
class PromptInterrupted : public std::runtime_error {
 public:
  PromptInterrupted() : std::runtime_error("prompt interrupted") {}
};

// A one-line prompt: the prompt markup and an optional default answer; the entry read (the
// default for an empty entry). Throws EndOfInputError at end of input and PromptInterrupted
// for Ctrl+C.
using LinePrompt =
    std::function<boost::asio::awaitable<std::string>(std::string prompt_markup, std::optional<std::string> default_answer)>;

class StdinLines {
 public:
  explicit StdinLines(boost::asio::any_io_executor executor, int fd = 0);
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // The next line, without its line end (a final line without one counts); nothing at the end
  // of the input, and on a terminal for Ctrl+D on an empty line, which ends only this read. A
  // `prompt` read gives way to interrupt() with PromptInterrupted.
  boost::asio::awaitable<std::optional<std::string>> read_line(bool prompt = false);
  // A plain prompt: prints the prompt on `console` (after anything it has batched), then reads the
  // entry, taking input even while paused; the default for an empty entry. On a terminal, lines
  // typed before the prompt was shown are not its entry: they wait for the next shell line. Throws
  // EndOfInputError at the end of the input and PromptInterrupted for Ctrl+C.
  boost::asio::awaitable<std::string> ask(console::Console& console, std::string prompt,
                                          std::optional<std::string> default_answer);
  // A line of the plain shell: the placeholder (when not empty) and "> " written to `out`, then
  // the line. On a terminal, Ctrl+C (interrupt()) draws them again and reads the line anew.
  // Throws EndOfInputError at the end of the input.
  boost::asio::awaitable<std::string> read_shell_line(std::function<void(std::string_view bytes)> out,
                                                      std::string placeholder = {});
  // Ctrl+C: the newest prompt waiting for a line gives up; with none, on a terminal, the
  // shell's line starts over. False when none of them waits.
  bool interrupt();
  // While paused, no byte is taken from standard input (an inline form reads the terminal);
  // a plain prompt (ask) still reads.
  void pause(bool paused);
  bool paused() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vornik::pilotdeck
