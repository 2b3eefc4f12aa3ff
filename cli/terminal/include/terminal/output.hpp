// The run's one writer of standard output and standard error: a plain printer of bytes that a
// terminal, while it lives, draws above its prompt or form.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace vornik::terminal {

// Where a write goes; both reach the terminal, above the region.
enum class OutputStream { standard_output, standard_error };

class Terminal;

namespace detail {
// The descriptor a stream's writes go to.
int descriptor(OutputStream stream) noexcept;

// What a terminal does with the output's writes while it is attached.
class OutputTarget {
 public:
  virtual void print_above(std::string_view text, OutputStream stream) = 0;

 protected:
  ~OutputTarget() = default;
};
}  // namespace detail

// The one writer of the process's standard output and standard error. Every print reaches its
// descriptor in one write under a lock, so threads never interleave inside a line. While a
// Terminal made with this output lives, writes go above its active prompt or form instead
// (Terminal::print_above); the terminal tells the output when it comes and goes, the writers
// never need to know. What a terminal draws is its loop's alone: while one is attached, only
// the loop thread writes, and output made on another thread is posted to the loop first. Create
// one for the run and hand it to everything that prints: nothing else writes to the standard
// streams.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes bytes as they are (escape sequences allowed). From any thread while no terminal is
  // attached, from the terminal's loop thread while one is.
  void write(std::string_view bytes, OutputStream to = OutputStream::standard_output);

 private:
  friend class Terminal;
  void attach(const std::shared_ptr<detail::OutputTarget>& terminal);
  void detach(const detail::OutputTarget* terminal);

  std::mutex mutex_;
  std::weak_ptr<detail::OutputTarget> terminal_;
};

}  // namespace vornik::terminal
