// Reads from its controlling terminal with the line editor so a test can drive it through a pty.
//   pty_reader line            one prompt; prints LINE:<text>, EOF or INTERRUPT
//   pty_reader form-over-line  a form opens over the waiting prompt; prints FORM:<0|1> then the line
#include <cstdio>
#include <string>

#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "terminal/terminal.hpp"

namespace asio = boost::asio;
using namespace vornik::terminal;

static void report(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "line";
  asio::io_context io;
  Terminal term(io.get_executor());

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    PromptOptions o;
    o.message = {{"prompt", "> "}};
    o.placeholder = {{"placeholder", "say something"}};
    o.bottom_toolbar = {{"bottom-toolbar", "TOOLBAR"}};
    try {
      auto line = co_await term.read_line(o);
      report(line ? "LINE:" + *line : "EOF");
    } catch (const Interrupted&) {
      report("INTERRUPT");
    }
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    print_above("NOTICE\n");
    if (mode == "form-over-line") {
      FormSpec form;
      form.title = "Form";
      form.render = [] { return Fragments{{"", "press enter"}}; };
      form.on_key = [](const Key& k) { return k.code == KeyCode::enter ? FormReply::finish : FormReply::ignore; };
      form.erase_when_done = true;
      bool done = co_await term.run_form(form);
      print_above(done ? "FORM:1" : "FORM:0");
    }
  }, asio::detached);

  io.run();
  struct termios t {};
  tcgetattr(STDIN_FILENO, &t);
  report(std::string("COOKED:") + ((t.c_lflag & ICANON) && (t.c_lflag & ECHO) ? "1" : "0"));
  return 0;
}
