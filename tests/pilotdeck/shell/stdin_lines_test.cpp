// Standard input's one reader: lines to the newest waiter, Ctrl+C for prompts only, nothing
// taken while paused, the end of the input for everyone. And the shell's one owner of input
// above it: while a question or the picker is open, it reads, and the shell's line waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../driver/driver_test_support.hpp"
#include "common/async.hpp"
#include "shell/shell_input.hpp"
#include "shell/stdin_lines.hpp"

namespace vornik::pilotdeck {
namespace {

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Runs the loop until `done` holds (the reader thread posts from outside the loop).
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done());
}

struct Read {
  bool done = false;
  bool interrupted = false;
  std::optional<std::string> line;
};

boost::asio::awaitable<void> read_into(StdinLines& lines, Read& read, bool prompt) {
  try {
    auto r = lines.read_line(prompt);
    read.line = co_await std::move(r);
  } catch (const PromptInterrupted&) {
    read.interrupted = true;
  }
  read.done = true;
}

// One reader on a pipe; `shell` is the shell's own read, `question` a prompt's.
class StdinLinesTest : public ::testing::Test {
 protected:
  void start_read(Read& read, bool prompt) {
    boost::asio::co_spawn(io, read_into(lines, read, prompt), boost::asio::detached);
  }
  // The shell's read waits, then a question opens on top of it.
  void start_shell_then_question() {
    start_read(shell, false);
    testing::settle(io);
    start_read(question, true);
  }

  boost::asio::io_context io;
  Pipe pipe;
  StdinLines lines{io.get_executor(), pipe.fds[0]};
  Read shell, question;
};

TEST_F(StdinLinesTest, TheNewestWaiterGetsTheNextLine) {
  start_shell_then_question();
  pipe.write("answer\r\n");
  run_until(io, [&] { return question.done; });
  EXPECT_EQ(question.line, "answer");
  EXPECT_FALSE(shell.done);
  pipe.write("next query\nlast without end");
  run_until(io, [&] { return shell.done; });
  EXPECT_EQ(shell.line, "next query");

  Read tail, after;
  start_read(tail, false);
  pipe.close_writer();
  run_until(io, [&] { return tail.done; });
  EXPECT_EQ(tail.line, "last without end");
  start_read(after, false);
  run_until(io, [&] { return after.done; });
  EXPECT_EQ(after.line, std::nullopt);  // the end of the input
}

TEST_F(StdinLinesTest, CtrlCEndsOnlyAPromptAndTheShellReadsOn) {
  start_shell_then_question();
  testing::settle(io);
  EXPECT_TRUE(lines.interrupt());
  run_until(io, [&] { return question.done; });
  EXPECT_TRUE(question.interrupted);
  EXPECT_FALSE(lines.interrupt());  // the shell's own read is not a prompt
  pipe.write("typed after\n");
  run_until(io, [&] { return shell.done; });
  EXPECT_EQ(shell.line, "typed after");
}

TEST_F(StdinLinesTest, NothingIsTakenWhilePaused) {
  lines.pause(true);
  start_read(shell, false);
  pipe.write("for the form\n");
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(shell.done);
  int available = 0;
  ASSERT_EQ(::ioctl(pipe.fds[0], FIONREAD, &available), 0);
  EXPECT_EQ(available, 13);  // still in the pipe for whoever owns the terminal now
  lines.pause(false);
  run_until(io, [&] { return shell.done; });
  EXPECT_EQ(shell.line, "for the form");
}

// A plain prompt: the prompt on the console after whatever it batched, the default for an empty
// entry, input taken even while the shell's reads are paused, the end of the input as an error.
TEST_F(StdinLinesTest, AskShowsThePromptAndGivesTheDefaultForAnEmptyEntry) {
  std::string out, seen_before_reading;
  console::Console console(console::ConsoleOptions{false, true}, [&](std::string_view s) { out += s; });
  console.begin_batch();
  console.print_text("answer so far");
  lines.pause(true);  // as while a question is open

  std::vector<std::string> answers;
  bool ended = false;
  auto asks = [&]() -> boost::asio::awaitable<void> {
    for (auto def : {std::optional<std::string>("1"), std::optional<std::string>("1"), std::optional<std::string>()}) {
      auto op = lines.ask(console, def ? "Resume session" : "Name", def);
      answers.push_back(co_await std::move(op));
      if (answers.size() == 1) seen_before_reading = out;
    }
    try {
      auto op = lines.ask(console, "Your answer", "2");
      (void)co_await std::move(op);
    } catch (const console::EndOfInputError&) {
      ended = true;
    }
  };
  boost::asio::co_spawn(io, asks(), boost::asio::detached);
  testing::settle(io);
  EXPECT_EQ(out, "answer so far\nResume session (1): ");  // on screen before the entry is read
  pipe.write("\n3\n\n");
  pipe.close_writer();
  run_until(io, [&] { return ended; });
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "3", ""}));
  EXPECT_EQ(out, "answer so far\nResume session (1): Resume session (1): Name: Your answer (2): ");
  EXPECT_TRUE(lines.paused());  // the pause is back once the prompt has its line
}

TEST_F(StdinLinesTest, ShellLinePrintsThePlaceholderAndThePrompt) {
  struct Case {
    std::string input;
    std::string line;
  };
  std::string out;
  std::vector<std::string> got;
  bool ended = false;
  auto reads = [&]() -> boost::asio::awaitable<void> {
    try {
      for (;;) {
        auto op = lines.read_shell_line([&out](std::string_view bytes) { out.append(bytes); },
                                        got.empty() ? "Type a question" : "");
        got.push_back(co_await std::move(op));
      }
    } catch (const console::EndOfInputError&) {
      ended = true;
    }
  };
  boost::asio::co_spawn(io, reads(), boost::asio::detached);
  pipe.write("one\nabc\r\nabc \n\nlast");
  pipe.close_writer();
  run_until(io, [&] { return ended; });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "abc", "abc ", "", "last"}));
  // The empty placeholder prints nothing; the end of the input comes after a prompt too,
  // and ends its line.
  EXPECT_EQ(out, "\nType a question\n\n> \n> \n> \n> \n> \n> \n");
}

// A pseudo terminal in its cooked mode, its echo read away so it never fills.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    struct termios t {};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void type(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Waits (bounded) until the terminal holds `count` bytes of whole lines for its reader.
  bool queued(int count) const {
    for (int i = 0; i < 2000; ++i) {
      int n = 0;
      if (::ioctl(slave, FIONREAD, &n) == 0 && n >= count) return true;
      ::usleep(1000);
    }
    return false;
  }
};

// On a terminal, Ctrl+D on an empty line ends one read, not the input: a question's prompt
// takes its default and the next prompt and the shell still read. Lines typed before a prompt
// was shown are not its entry; they wait, in order, for the shell.
TEST(StdinLinesOnATerminal, CtrlDEndsOneReadAndEarlierLinesWaitForTheShell) {
  boost::asio::io_context io;
  Pty pty;
  StdinLines lines{io.get_executor(), pty.slave};
  std::string out;
  console::Console console(console::ConsoleOptions{false, true}, [&](std::string_view s) { out += s; });
  lines.pause(true);  // as while a question is open

  std::vector<std::string> answers;
  bool asked = false;
  auto asks = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      try {
        auto op = lines.ask(console, "Your answer", "1");
        answers.push_back(co_await std::move(op));
      } catch (const console::EndOfInputError&) {
        answers.push_back("<end>");
      }
    }
    asked = true;
  };
  pty.type("typed during the turn\nand more\n");
  ASSERT_TRUE(pty.queued(31));
  boost::asio::co_spawn(io, asks(), boost::asio::detached);
  testing::settle(io);
  pty.type("\x04");
  run_until(io, [&] { return answers.size() == 1; });
  pty.type("2\n");
  run_until(io, [&] { return answers.size() == 2; });
  pty.type("\x04");
  run_until(io, [&] { return asked; });
  EXPECT_EQ(answers, (std::vector<std::string>{"<end>", "2", "<end>"}));

  lines.pause(false);
  std::vector<std::optional<std::string>> shell;
  for (int i = 0; i < 3; ++i) {
    Read r;
    boost::asio::co_spawn(io, read_into(lines, r, false), boost::asio::detached);
    if (i == 2) pty.type("\x04");
    run_until(io, [&] { return r.done; });
    shell.push_back(r.line);
  }
  EXPECT_EQ(shell, (std::vector<std::optional<std::string>>{"typed during the turn", "and more", std::nullopt}));
}

// On a terminal, Ctrl+C at the shell's own prompt (the terminal dropped the line being typed,
// and the notice went below the prompt) draws the prompt again and reads the next line; with a
// question's prompt open over it, only that prompt gives way.
TEST(StdinLinesOnATerminal, CtrlCDrawsTheShellPromptAgain) {
  boost::asio::io_context io;
  Pty pty;
  StdinLines lines{io.get_executor(), pty.slave};
  std::string out;
  std::optional<std::string> got;
  auto reads = [&]() -> boost::asio::awaitable<void> {
    auto op = lines.read_shell_line([&out](std::string_view bytes) { out.append(bytes); }, "Type a question");
    got = co_await std::move(op);
  };
  boost::asio::co_spawn(io, reads(), boost::asio::detached);
  testing::settle(io);
  const std::string prompt = "\nType a question\n\n> ";
  EXPECT_EQ(out, prompt);
  EXPECT_TRUE(lines.interrupt());
  run_until(io, [&] { return out == prompt + prompt; });

  Read question;
  boost::asio::co_spawn(io, read_into(lines, question, true), boost::asio::detached);
  testing::settle(io);
  EXPECT_TRUE(lines.interrupt());
  run_until(io, [&] { return question.done; });
  EXPECT_TRUE(question.interrupted);
  testing::settle(io);
  EXPECT_EQ(out, prompt + prompt);

  pty.type("typed after\n");
  run_until(io, [&] { return got.has_value(); });
  EXPECT_EQ(got, "typed after");
}


// The plain shell's line waits while a dialog is open, whether it began reading before the
// dialog opened or during it: what is typed stays in standard input for the dialog's form or
// prompt, Ctrl+C ends only the dialog's prompt, and the line typed after the dialog goes to
// the shell.
TEST(ShellInputDialog, TheShellsLineWaitsUntilTheDialogEnds) {
  for (bool shell_first : {true, false}) {
    SCOPED_TRACE(shell_first ? "shell read before the dialog" : "shell read during the dialog");
    boost::asio::io_context io;
    Pipe pipe;
    terminal::Output output;
    std::string out;
    console::Console console(console::ConsoleOptions{false, true}, [&](std::string_view s) { out += s; });
    ShellInput input({.executor = io.get_executor(), .output = output, .console = console, .stdin_fd = pipe.fds[0]});
    ASSERT_FALSE(input.uses_line_editor());

    std::optional<LineRead> shell;
    auto read_shell = [&]() -> boost::asio::awaitable<void> {
      auto op = input.read_line({});
      shell = co_await std::move(op);
    };
    vornik::async::Event form_done(io.get_executor()), dialog_done(io.get_executor());
    std::vector<std::string> answers;
    bool interrupted = false;
    LinePrompt prompt = input.prompt();
    auto body = [&]() -> boost::asio::awaitable<int> {
      co_await form_done.wait();  // as while a form reads the terminal
      for (int i = 0; i < 2; ++i) {
        try {
          auto op = prompt("Your answer", std::string("1"));
          answers.push_back(co_await std::move(op));
        } catch (const PromptInterrupted&) {
          interrupted = true;
        }
      }
      co_await dialog_done.wait();
      co_return 7;
    };
    std::optional<int> dialog_result;
    auto run_dialog = [&]() -> boost::asio::awaitable<void> {
      auto op = input.dialog(body());
      dialog_result = co_await std::move(op);
    };
    auto untaken = [&] {
      int available = 0;
      EXPECT_EQ(::ioctl(pipe.fds[0], FIONREAD, &available), 0);
      return available;
    };
    auto spin = [&] {
      io.restart();
      io.run_for(std::chrono::milliseconds(150));
    };

    if (shell_first) {
      boost::asio::co_spawn(io, read_shell(), boost::asio::detached);
      testing::settle(io);
    }
    boost::asio::co_spawn(io, run_dialog(), boost::asio::detached);
    testing::settle(io);
    if (!shell_first) boost::asio::co_spawn(io, read_shell(), boost::asio::detached);
    pipe.write("keys\n");
    spin();
    EXPECT_FALSE(shell);
    EXPECT_EQ(untaken(), 5);  // left for the form

    form_done.set();
    run_until(io, [&] { return answers.size() == 1; });
    EXPECT_EQ(answers[0], "keys");
    input.interrupted();
    run_until(io, [&] { return interrupted; });
    pipe.write("next query\n");
    spin();
    EXPECT_FALSE(shell);
    EXPECT_EQ(untaken(), 11);

    dialog_done.set();
    run_until(io, [&] { return shell.has_value(); });
    EXPECT_EQ(dialog_result, 7);
    EXPECT_EQ(shell->status, LineStatus::line);
    EXPECT_EQ(shell->text, "next query");
    EXPECT_EQ(out, "Your answer (1): Your answer (1): ");
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
