// Reads from its controlling terminal with the line editor so a test can drive it through a pty.
//   pty_reader line            one prompt; prints LINE:<text>, EOF or INTERRUPT
//   pty_reader form-over-line  a form opens over the waiting prompt; prints FORM:<0|1> then the line
//   pty_reader form-then-line  a form alone, then one prompt
//   pty_reader lines [flags]   prompts until end of input: LINE:<text> per line, INTERRUPT <mode>
//                              after Ctrl+C, then EOF. Flags:
//     fill=N        print N numbered lines first, so the prompt starts at the screen's bottom
//     partial       print "partial" without a line end before the first prompt
//     form          open a form first (Enter ends it: FORM:1), then the prompts
//     answer        with turn: print "an answer in parts" without a line end during the turn
//     reserve       keep the menu's rows free under the input line
//     menu=N        show at most N menu rows (4 unless given)
//     turn          run a turn first: TURN, then keys are typed ahead until SIGUSR1 ends it;
//                   SIGINT prints SIGINT <mode> (the program's own handler, which tells the
//                   terminal); SIGUSR2 prints KEPT:<n>, the keys kept for the next prompt
//     usr1=suspend  on SIGUSR1 suspend the prompt and read a plain line: PLAIN:<text> <mode>
//     usr1=streams  on SIGUSR1 write a line to standard error and one to standard output
//     usr1=mixed    on SIGUSR1 write lines by turns to standard output and standard error, one
//                   of them in two pieces
//     usr1=stream   on SIGUSR1 print the next piece of a line that arrives in parts
//     usr1=form     with turn: on SIGUSR1 open a form that lists the keys it got until Enter,
//                   FORM:<keys>, and then end the turn
// <mode> is COOKED:1 when the terminal has echo, line editing and signal keys again.
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "terminal/terminal.hpp"

namespace asio = boost::asio;
using namespace vornik::terminal;

namespace {

void report(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

std::string mode_text() {
  struct termios t {};
  tcgetattr(STDIN_FILENO, &t);
  bool cooked = (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  return std::string("COOKED:") + (cooked ? "1" : "0");
}

std::vector<Completion> commands(std::string_view line, std::size_t) {
  static const char* const words[] = {"/help", "/attach ", "/attachments", "/new"};
  std::size_t end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  std::string_view word = line.substr(0, end);
  std::vector<Completion> out;
  if (word.empty() || word[0] != '/') return out;
  for (const char* w : words)
    if (std::string_view(w).substr(0, word.size()) == word) out.push_back(Completion{w, 0, end, w, ""});
  return out;
}

PromptOptions prompt_options(bool reserve, int menu_rows = 4) {
  PromptOptions o;
  o.message = {{"prompt", "> "}};
  o.placeholder = {{"placeholder", "say something"}};
  o.bottom_toolbar = {{"bottom-toolbar", "TOOLBAR"}};
  o.completer = commands;
  o.menu_rows = menu_rows;
  o.reserve_menu_rows = reserve;
  return o;
}

FormSpec enter_form() {
  FormSpec form;
  form.title = "Form";
  form.render = [] { return Fragments{{"", "press enter"}}; };
  form.on_key = [](const Key& k) {
    if (k.code == KeyCode::enter) return FormReply::finish;
    if (k.code == KeyCode::ctrl_c) return FormReply::cancel;
    return FormReply::ignore;
  };
  form.erase_when_done = true;
  return form;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "line";
  std::set<std::string> flags(argv + std::min(argc, 2), argv + argc);
  int fill = 0;
  int menu_rows = 4;
  std::string usr1;
  for (const auto& f : flags) {
    if (f.rfind("fill=", 0) == 0) fill = std::stoi(f.substr(5));
    if (f.rfind("usr1=", 0) == 0) usr1 = f.substr(5);
    if (f.rfind("menu=", 0) == 0) menu_rows = std::stoi(f.substr(5));
  }
  asio::io_context io;
  // The program's own handlers come first, as in the shell.
  asio::signal_set interrupt(io, SIGINT);
  asio::signal_set user(io, SIGUSR1);
  asio::signal_set kept(io, SIGUSR2);
  Output output;
  Terminal term(io.get_executor(), output);

  if (mode == "line" || mode == "form-over-line") {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      PromptOptions o = prompt_options(false);
      o.completer = nullptr;
      try {
        auto line = co_await term.read_line(o);
        report(line ? "LINE:" + *line : "EOF");
      } catch (const Interrupted&) {
        report("INTERRUPT");
      }
      interrupt.cancel();
      user.cancel();
    }, asio::detached);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::post(io, asio::use_awaitable);
      term.print_above("NOTICE\n");
      if (mode == "form-over-line") {
        FormSpec form = enter_form();
        bool done = co_await term.run_form(form);
        term.print_above(done ? "FORM:1" : "FORM:0");
      }
    }, asio::detached);
  }

  if (mode == "line-under-form") {
    // A prompt asked for while a form is open: the form keeps the terminal.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      FormSpec form = enter_form();
      bool done = co_await term.run_form(form);
      term.print_above(done ? "FORM:1\n" : "FORM:0\n");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::post(io, asio::use_awaitable);
      PromptOptions o = prompt_options(false);
      auto line = co_await term.read_line(o);
      report(line ? "LINE:" + *line : "EOF");
      interrupt.cancel();
      user.cancel();
    }, asio::detached);
  }

  if (mode == "form-then-line") {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      FormSpec form = enter_form();
      bool done = co_await term.run_form(form);
      report(std::string("FORM:") + (done ? "1 " : "0 ") + mode_text());
      PromptOptions o = prompt_options(false);  // named: g++ 12 destroys temporaries in co_await twice
      auto line = co_await term.read_line(o);
      report(line ? "LINE:" + *line : "EOF");
      interrupt.cancel();
      user.cancel();
    }, asio::detached);
  }

  // State of the "lines" mode; the handlers refer to it until the loop ends.
  std::optional<Terminal::Scope> turn;
  vornik::async::Event turn_over(io.get_executor());
  int stream_piece = 0;
  std::function<void()> wait_usr1, wait_interrupt, wait_usr2;
  if (mode == "lines") {
    wait_usr1 = [&] {
      user.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (turn && usr1 == "form") {
          asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto keys = std::make_shared<std::string>();
            FormSpec form = enter_form();
            form.on_key = [keys](const Key& k) {
              *keys += std::string(keys->empty() ? "" : ",") + key_name(k.code) + (k.text.empty() ? "" : ":" + k.text);
              return k.code == KeyCode::enter ? FormReply::finish : FormReply::ignore;
            };
            co_await term.run_form(form);
            term.print_above("FORM:" + *keys + "\n");
            turn.reset();
            turn_over.set();
          }, asio::detached);
          return;
        }
        if (turn) {
          turn.reset();
          turn_over.set();
        } else if (usr1 == "suspend") {
          auto scope = term.suspend();
          report("PLAIN? " + mode_text());
          std::string text;
          std::getline(std::cin, text);
          report("PLAIN:" + text + " " + mode_text());
        } else if (usr1 == "streams") {
          output.write("warning: saved sessions not updated\n", OutputStream::standard_error);
          output.write("[DEBUG][RECV] {}\n");
        } else if (usr1 == "mixed") {
          output.write("1 console\n");
          output.write("2 standard error\n", OutputStream::standard_error);
          output.write("3 standard output, ");
          output.write("then 4 console\n");
          output.write("5 console on standard error\n", OutputStream::standard_error);
          output.write("6 standard output\n");
        } else if (usr1 == "stream") {
          term.print_above(stream_piece++ == 0 ? "chunk-one" : " chunk-two\n");
        }
        wait_usr1();
      });
    };
    wait_usr1();
    wait_interrupt = [&] {
      interrupt.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        term.interrupted();
        term.print_above("SIGINT " + mode_text() + "\n");
        wait_interrupt();
      });
    };
    wait_interrupt();
    wait_usr2 = [&] {
      kept.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        term.print_above("KEPT:" + std::to_string(term.typed_ahead()) + "\n");
        wait_usr2();
      });
    };
    wait_usr2();

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= fill; ++i) term.print_above("fill " + std::to_string(i) + "\n");
      if (flags.count("partial")) term.print_above("partial");
      if (flags.count("form")) {
        FormSpec form = enter_form();
        bool done = co_await term.run_form(form);
        term.print_above(done ? "FORM:1\n" : "FORM:0\n");
      }
      if (flags.count("turn")) {
        turn.emplace(term.begin_turn());
        term.print_above("TURN\n");
        if (flags.count("answer")) term.print_above("an answer in parts");
        co_await turn_over.wait();
      }
      for (;;) {
        try {
          PromptOptions o = prompt_options(flags.count("reserve") > 0, menu_rows);
          auto line = co_await term.read_line(o);
          if (!line) break;
          term.print_above("LINE:" + *line + "\n");
        } catch (const Interrupted&) {
          term.print_above("INTERRUPT " + mode_text() + "\n");
        }
      }
      report("EOF");
      interrupt.cancel();
      user.cancel();
      kept.cancel();
    }, asio::detached);
  }

  io.run();
  report(mode_text());
  return 0;
}
