// Drives the line editor through a real pseudo terminal and checks the terminal comes back
// the way it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "screen_model.hpp"
#include "test_process.hpp"

namespace {

using vornik::terminal::testing::ScreenModel;

// What the pty reader shows once a drawing is complete: every drawing with a cursor ends
// by showing it.
constexpr std::string_view DRAWN = "\x1b[?25h";

class PtyChild {
 public:
  explicit PtyChild(std::vector<std::string> args, int columns = 80, int rows = 24) : columns_(columns), rows_(rows) {
    args.insert(args.begin(), PTY_READER);
    process_.start({.argv = std::move(args), .terminal = vornik::test_support::Terminal{columns, rows}});
  }
  explicit PtyChild(const char* mode) : PtyChild(std::vector<std::string>{mode}) {}
  // An interactive bash with job control instead of the reader; its prompt is "$ ".
  struct Bash {};
  explicit PtyChild(Bash) : columns_(80), rows_(24) {
    process_.start({.argv = {"/bin/bash", "--norc", "--noprofile", "-i"},
                    .env = std::vector<std::string>{"PS1=$ ", "TERM=xterm-256color", "PATH=/usr/bin:/bin", "HOME=/tmp"},
                    .terminal = vornik::test_support::Terminal{80, 24}});
  }

  bool ok() const { return process_.running(); }
  // Started, and its first prompt is drawn.
  bool ready() { return ok() && wait_for("TOOLBAR"); }

  void send(std::string_view s) { ASSERT_EQ(write(process_.terminal(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Reads until `needle` shows up in everything read so far; generous limit so a loaded
  // machine does not fail the test.
  bool wait_for(std::string_view needle, std::size_t from = 0) {
    while (output.find(needle, from) == std::string::npos)
      if (!read_more()) return false;
    return true;
  }

  // Reads until the screen shows what `shows` looks for at the end of a drawing: one drawing
  // can arrive in several reads, and a test that went on after a part would race the rest.
  bool wait_screen(const std::function<bool(const ScreenModel&)>& shows) {
    while (!output.ends_with(DRAWN) || !shows(screen()))
      if (!read_more()) return false;
    return true;
  }
  bool wait_row(int row, std::string_view text) {
    return wait_screen([&](const ScreenModel& s) { return s.rows()[static_cast<std::size_t>(row)] == text; });
  }

  // Waits for the next prompt after `needle`: keys sent before it would meet the cooked
  // terminal between two prompts.
  bool wait_prompt_after(std::string_view needle, std::size_t from) {
    if (!wait_for(needle, from)) return false;
    std::size_t at = output.find(needle, from);
    if (!wait_for("TOOLBAR", at)) return false;
    return wait_for(DRAWN, output.find("TOOLBAR", at));
  }

  // Sends keys that end a prompt and waits until the next one is up.
  bool send_then_prompt(std::string_view keys, std::string_view needle) {
    std::size_t from = output.size();
    send(keys);
    return wait_prompt_after(needle, from);
  }

  // Ctrl+D at a prompt: the reader ends.
  bool end_input() {
    send("\x04");
    return wait_for("EOF");
  }

  // Sends one key and waits until the drawing it causes has arrived.
  bool send_and_wait_drawn(std::string_view keys) {
    std::size_t from = output.size();
    send(keys);
    return wait_for(DRAWN, from);
  }

  void signal(int sig) { process_.signal(sig); }
  int terminal() const { return process_.terminal(); }

  // Gives the terminal a new size, as a window resize does (the child gets SIGWINCH).
  void resize(int columns, int rows, ScreenModel::Shrink shrink = ScreenModel::Shrink::top_first) {
    resizes_.push_back({output.size(), columns, rows, shrink});
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(process_.terminal(), TIOCSWINSZ, &ws);
  }

  // The screen a terminal would show for everything read so far.
  ScreenModel screen() const {
    ScreenModel model(columns_, rows_);
    std::size_t at = 0;
    for (const auto& r : resizes_) {
      model.feed(std::string_view(output).substr(at, r.at - at));
      model.resize(r.columns, r.rows, r.shrink);
      at = r.at;
    }
    model.feed(std::string_view(output).substr(at));
    return model;
  }

  // The wait status, with all the reader wrote read. Past the limit it is killed and the
  // status is -1, which is neither an exit nor a signal.
  int wait_exit() {
    const std::optional<int> status = process_.wait_status(std::chrono::seconds(20), [this] { read_more(10); });
    if (!status) ADD_FAILURE() << "the reader did not end in time";
    output += process_.read_terminal_rest();
    return status.value_or(-1);
  }

  struct termios slave_mode() const {
    struct termios t {};
    tcgetattr(process_.terminal_slave(), &t);
    return t;
  }

  // What a shell does when it takes the terminal back from a stopped program.
  void make_slave_cooked() const {
    struct termios t = slave_mode();
    t.c_lflag |= ECHO | ICANON | ISIG;
    tcsetattr(process_.terminal_slave(), TCSANOW, &t);
  }

  // Waits until the reader, in a turn, keeps at least `count` typed keys for its next prompt:
  // the terminal takes in what was typed a moment after it was sent, and the reader reads it
  // only then.
  bool wait_typed_ahead(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t from = output.size();
      signal(SIGUSR2);
      if (!wait_for("KEPT:", from)) return false;
      std::size_t at = output.find("KEPT:", from) + 5;
      if (!wait_for("\n", at)) return false;
      if (std::stoul(output.substr(at, output.find('\n', at) - at)) >= count) return true;
      usleep(10000);
    }
    return false;
  }

  bool slave_cooked() const {
    struct termios t = slave_mode();
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }

  std::string output;

 private:
  bool read_more(int timeout_ms = 20000) {
    struct pollfd p {process_.terminal(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(process_.terminal(), buf, sizeof buf);
    if (n <= 0) return false;
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  struct Resize {
    std::size_t at;
    int columns;
    int rows;
    ScreenModel::Shrink shrink;
  };
  int columns_;
  int rows_;
  std::vector<Resize> resizes_;
  vornik::test_support::TestProcess process_;
};

TEST(PtyLineEditor, ReadsLineAndRestoresTerminal) {
  PtyChild child("line");
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.wait_for("NOTICE"));
  child.send("h\x1b[200~i\x1b[201~x\x7f\r");
  ASSERT_TRUE(child.wait_for("COOKED:"));
  EXPECT_NE(child.output.find("LINE:hi\r\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("COOKED:1"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(child.output.find("\x1b[?2004l"), std::string::npos);
  child.wait_exit();
  EXPECT_TRUE(child.slave_cooked());
}

TEST(PtyLineEditor, CtrlCAndCtrlDEndThePrompt) {
  {
    PtyChild child("line");
    ASSERT_TRUE(child.ready());
    child.send("abc\x03");
    ASSERT_TRUE(child.wait_for("COOKED:1"));
    EXPECT_NE(child.output.find("INTERRUPT"), std::string::npos);
  }
  {
    PtyChild child("line");
    ASSERT_TRUE(child.ready());
    child.send("\x04");
    ASSERT_TRUE(child.wait_for("COOKED:1"));
    EXPECT_NE(child.output.find("EOF"), std::string::npos);
  }
}

TEST(PtyLineEditor, FormTakesTerminalFromWaitingPromptAndGivesItBack) {
  PtyChild child("form-over-line");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("press enter"));
  child.send("\r");
  ASSERT_TRUE(child.wait_for("FORM:1"));
  ASSERT_TRUE(child.wait_for("TOOLBAR", child.output.find("FORM:1")));  // the prompt is drawn again
  child.send("ok\r");
  ASSERT_TRUE(child.wait_for("COOKED:1"));
  EXPECT_NE(child.output.find("LINE:ok"), std::string::npos) << child.output;
}

// A prompt opened while a form is open waits beneath it: the form stays drawn and takes the
// keys, and the prompt comes once the form is done.
TEST(PtyLineEditor, PromptOpenedDuringAFormWaitsBeneathIt) {
  PtyChild child("line-under-form");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("press enter"));
  child.send("\r");
  ASSERT_TRUE(child.wait_for("FORM:1")) << child.output;
  ASSERT_TRUE(child.wait_for("TOOLBAR", child.output.find("FORM:1"))) << child.output;
  child.send("ok\r");
  ASSERT_TRUE(child.wait_for("COOKED:1")) << child.output;
  EXPECT_NE(child.output.find("LINE:ok"), std::string::npos) << child.output;
}

TEST(PtyLineEditor, SigtermWhileRawRestoresTerminal) {
  PtyChild child("line");
  ASSERT_TRUE(child.ready());
  EXPECT_FALSE(child.slave_cooked());
  child.signal(SIGTERM);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(child.slave_cooked());
}

// A signal while an answer streams: the answer's unfinished line is ended first, so what the
// shell prints about the signal starts a line of its own.
TEST(PtyLineEditor, SigtermDuringAnAnswerEndsItsLine) {
  PtyChild child({"lines", "turn", "answer"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("an answer in parts"));
  child.signal(SIGTERM);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  const ScreenModel screen = child.screen();
  EXPECT_EQ(screen.rows()[1], "an answer in parts") << screen.text();
  EXPECT_EQ(screen.cursor_row(), 2) << screen.text();
  EXPECT_EQ(screen.cursor_column(), 0) << screen.text();
  EXPECT_TRUE(child.slave_cooked());
}

// The prompt and its toolbar go from the screen before the terminal is given back; what was
// printed above them stays.
TEST(PtyLineEditor, SigtermAtThePromptErasesTheRegion) {
  PtyChild child({"lines", "fill=2"});
  ASSERT_TRUE(child.ready());
  child.send("ab");
  ASSERT_TRUE(child.wait_row(2, "> ab"));
  child.signal(SIGTERM);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  auto rows = child.screen().rows();
  EXPECT_EQ(rows[0], "fill 1");
  EXPECT_EQ(rows[1], "fill 2");
  EXPECT_EQ(child.screen().text().find_first_not_of("\n", child.screen().text().find("fill 2") + 6), std::string::npos)
      << child.screen().text();
  EXPECT_EQ(child.screen().cursor_row(), 2);
  EXPECT_TRUE(child.output.ends_with("\x1b[?25h")) << "the cursor stays hidden";
  EXPECT_TRUE(child.slave_cooked());
}

// Rows of the screen from the first that starts with `prefix`; empty when none does.
std::vector<std::string> rows_from(const ScreenModel& screen, std::string_view prefix) {
  auto rows = screen.rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].rfind(prefix, 0) == 0) return std::vector<std::string>(rows.begin() + static_cast<long>(i), rows.end());
  return {};
}

int count_rows_starting(const ScreenModel& screen, std::string_view prefix) {
  int n = 0;
  for (const auto& r : screen.rows()) n += r.rfind(prefix, 0) == 0;
  return n;
}

// Waits until every process of the group is stopped (bounded; false past the bound).
bool all_stopped(pid_t group) {
  for (int i = 0; i < 1000; ++i) {
    bool running = false, any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0, member_group = 0;
      if (!(fields >> state >> parent >> member_group) || member_group != group) continue;
      any = true;
      running = running || (state != 'T' && state != 't');
    }
    if (any && !running) return true;
    usleep(10000);
  }
  return false;
}

int count_rows_holding(const ScreenModel& screen, std::string_view text) {
  int n = 0;
  for (const auto& r : screen.rows()) n += r.find(text) != std::string::npos;
  return n;
}

TEST(PtyLineEditor, TabCompletesAtOnceAndEnterRunsTheLine) {
  PtyChild child({"lines"});
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.send_then_prompt("/he\t\r", "LINE:/help\r\n")) << child.output;
  // Several rows: the line follows the selection, Shift+Tab goes back, Escape restores.
  child.send("/att\t\t");
  ASSERT_TRUE(child.wait_row(2, "> /attachments"));
  child.send("\x1b[Z");
  ASSERT_TRUE(child.wait_row(2, "> /attach"));
  child.send("\x1b");
  ASSERT_TRUE(child.wait_row(2, "> /att"));
  ASSERT_TRUE(child.send_then_prompt("!\r", "LINE:/att!\r\n")) << child.output;
  ASSERT_TRUE(child.send_then_prompt("/att\t\t\x1b[Z\r", "LINE:/attach \r\n")) << child.output;
  ASSERT_TRUE(child.end_input());
}

TEST(PtyLineEditor, UpAndDownRecallEarlierLinesOfTheRun) {
  PtyChild child({"lines"});
  ASSERT_TRUE(child.ready());
  for (const char* line : {"one", "two", "two", "  "}) {
    ASSERT_TRUE(child.send_then_prompt(std::string(line) + "\r", "LINE:" + std::string(line) + "\r\n"));
  }
  // Up leaves the line being typed for the stored ones; Down past the newest brings it back.
  ASSERT_TRUE(child.send_then_prompt("dr\x1b[A\x1b[A\x1b[B\x1b[Baft\r", "LINE:draft\r\n")) << child.output;
  // Stored: one, two, draft (the repeated line and the blank one are not).
  ASSERT_TRUE(child.send_then_prompt("\x1b[A\x1b[A\x1b[A\r", "LINE:one\r\n")) << child.output;
  ASSERT_TRUE(child.end_input());
}

TEST(PtyLineEditor, EditingKeysFromTheTerminalReachTheEditor) {
  PtyChild child({"lines"});
  ASSERT_TRUE(child.ready());
  // Alt+B to "world", Ctrl+W removes "big ", Ctrl+E to the end.
  ASSERT_TRUE(child.send_then_prompt("hello big world\x1b" "b\x17\x05!\r", "LINE:hello world!\r\n")) << child.output;
  // Ctrl+Left, Ctrl+K, Ctrl+A, Ctrl+Right, Ctrl+U.
  ASSERT_TRUE(child.send_then_prompt("abc def\x1b[1;5D\x0bghi\x01\x1b[1;5C\x15\r", "LINE: ghi\r\n")) << child.output;
  ASSERT_TRUE(child.end_input());
}

// The rest of the readline key family, and a joined emoji edited as the one character the
// terminal draws.
TEST(PtyLineEditor, KeyFamilyAndJoinedEmoji) {
  const std::string family = "👨‍👩‍👧‍👦";
  struct Case {
    const char* name;
    std::string keys;
    std::string line;
  };
  const Case cases[] = {
      {"Alt+D deletes the word after the cursor", "hello big world\x01\x1b" "d\r", " big world"},
      {"Ctrl+B and Ctrl+F move by characters", "abc\x02\x02X\x06Y\r", "aXbYc"},
      {"Ctrl+P recalls the line before", "\x10\r", "aXbYc"},
      {"Ctrl+N goes back to the line being typed", "new\x10\x0e!\r", "new!"},
      {"Ctrl+B steps over the whole emoji", family + "\x02x\r", "x" + family},
      {"Backspace removes the whole emoji", "a" + family + "\x7f\r", "a"},
      {"Ctrl+U cuts a line given up", "given up\x15other\r", "other"},
      {"Ctrl+Y at the next prompt puts it back", "\x19\r", "given up"},
      {"Ctrl+T swaps the last two", "ab\x14\r", "ba"},
      {"Ctrl+_ undoes the last word typed", "one two\x1f\r", "one "},
      {"Ctrl+R finds an earlier line", "\x12giv\r", "given up"},
      {"Ctrl+R then Ctrl+G gives the line back", "mine\x12oth\x07!\r", "mine!"},
      {"a paste's rows come before the history", "\x1b[200~a\nb\x1b[201~\x1b[AX\r", "aX\r\nb"},
  };
  PtyChild child({"lines"});
  ASSERT_TRUE(child.ready());
  for (const auto& c : cases)
    ASSERT_TRUE(child.send_then_prompt(c.keys, "LINE:" + c.line + "\r\n")) << c.name << "\n" << child.output;
  // A search shows where it stands in place of the prompt, the cursor on the match.
  child.send("\x12" "bY");
  ASSERT_TRUE(child.wait_screen([](const ScreenModel& s) {
    return s.rows()[static_cast<std::size_t>(s.cursor_row())] == "(reverse-i-search)`bY': aXbYc";
  })) << child.screen().text();
  EXPECT_EQ(child.screen().cursor_column(), 26) << child.screen().text();
  child.send("\x07");
  ASSERT_TRUE(child.wait_screen([](const ScreenModel& s) { return s.rows()[static_cast<std::size_t>(s.cursor_row())].rfind("> say", 0) == 0; }))
      << child.screen().text();
  // The cursor stands right after the emoji's two cells: "> " and two columns.
  child.send(family);
  ASSERT_TRUE(child.wait_screen([&](const ScreenModel& s) {
    return s.rows()[static_cast<std::size_t>(s.cursor_row())] == "> " + family;
  })) << child.screen().text();
  EXPECT_EQ(child.screen().cursor_column(), 4) << child.screen().text();
  ASSERT_TRUE(child.send_then_prompt("\r", "LINE:" + family + "\r\n"));
  ASSERT_TRUE(child.end_input());
}

TEST(PtyLineEditor, CtrlLClearsTheScreenAndDrawsThePromptAtTheTop) {
  PtyChild child({"lines", "fill=5"});
  ASSERT_TRUE(child.ready());
  child.send("ab");
  ASSERT_TRUE(child.wait_row(5, "> ab"));
  child.send("\x0c");
  ASSERT_TRUE(child.wait_row(0, "> ab")) << child.screen().text();
  EXPECT_EQ(child.screen().rows()[1], "TOOLBAR");
  EXPECT_EQ(child.screen().text().find("fill"), std::string::npos) << child.screen().text();
}

// Once the prompt sits on the screen's first row, a redraw still clears only the region's own
// rows: a clear of everything below the top-left corner would be a clear of the whole screen,
// which some terminals copy into the scrollback on every keystroke. Ctrl+L alone clears it.
TEST(PtyLineEditor, RedrawsAtTheTopOfTheScreenClearOnlyTheirRows) {
  PtyChild child({"lines", "fill=5"});
  ASSERT_TRUE(child.ready());
  child.send("\x0c");
  ASSERT_TRUE(child.wait_row(0, "> say something"));
  std::size_t from = child.output.size();
  child.send("/");  // the menu opens below the input
  ASSERT_TRUE(child.wait_row(0, "> /"));
  child.send("\x7f");  // and closes again
  ASSERT_TRUE(child.wait_screen([](const ScreenModel& s) { return s.rows()[1] == "TOOLBAR" && s.rows()[2].empty(); }))
      << child.screen().text();
  std::string redraws = child.output.substr(from);
  EXPECT_EQ(redraws.find("\x1b[J"), std::string::npos);
  EXPECT_EQ(redraws.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(child.screen().rows()[0], "> say something");
  ASSERT_TRUE(child.end_input());
}

// Ctrl+C at a prompt or form leaves the terminal as it was, drops what was typed after it,
// and the next prompt reads normally.
TEST(PtyLineEditor, CtrlCLeavesTheTerminalCookedAndTheNextPromptReads) {
  {
    PtyChild child({"lines"});
    ASSERT_TRUE(child.ready());
    ASSERT_TRUE(child.send_then_prompt("abc\x03zz", "INTERRUPT COOKED:1")) << child.output;
    ASSERT_TRUE(child.send_then_prompt("ok\r", "LINE:ok\r\n")) << child.output;
    ASSERT_TRUE(child.end_input());
  }
  {
    PtyChild child({"form-then-line"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for("press enter"));
    ASSERT_TRUE(child.send_then_prompt("\x03", "FORM:0 COOKED:1")) << child.output;
    child.send("fine\r");
    ASSERT_TRUE(child.wait_for("LINE:fine")) << child.output;
    ASSERT_TRUE(child.wait_for("COOKED:1", child.output.find("LINE:fine")));
  }
}

TEST(PtyTerminal, PromptAfterAnUnfinishedLineStartsOnAFreshLine) {
  PtyChild child({"lines", "partial"});
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.wait_for(DRAWN));
  auto rows = child.screen().rows();
  EXPECT_EQ(rows[0], "partial");
  EXPECT_EQ(rows[1], "> say something");
  EXPECT_EQ(rows[2], "TOOLBAR");
}

TEST(PtyTerminal, LinePrintedInPiecesAboveThePromptStaysOneLine) {
  PtyChild child({"lines", "usr1=stream"});
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.wait_for(DRAWN));
  for (const char* piece : {"chunk-one", "chunk-two"}) {
    std::size_t from = child.output.size();
    child.signal(SIGUSR1);
    ASSERT_TRUE(child.wait_for(piece, from));
    ASSERT_TRUE(child.wait_for(DRAWN, child.output.find(piece, from)));
  }
  child.send("x\r");
  ASSERT_TRUE(child.wait_for("LINE:x\r\n"));
  // One line, then the finished prompt right under it: no break inside, no blank line.
  auto rows = rows_from(child.screen(), "chunk");
  ASSERT_GE(rows.size(), 3u) << child.screen().text();
  EXPECT_EQ(rows[0], "chunk-one chunk-two");
  EXPECT_EQ(rows[1], "> x");
  EXPECT_EQ(rows[2], "LINE:x");
}

// A line longer than the screen holds is left whole once sent, as one line for the terminal to
// wrap: nothing cut, no line breaks inside that copying it back out would bring along.
TEST(PtyTerminal, SentLineLongerThanTheScreenStaysWhole) {
  PtyChild child({"lines"}, 30, 10);
  ASSERT_TRUE(child.ready());
  std::string text;
  for (int i = 0; text.size() < 500; ++i) text += "word" + std::to_string(i) + " ";
  text += "end";
  child.send(text);
  std::size_t from = child.output.size();
  ASSERT_TRUE(child.send_then_prompt("\r", "LINE:" + text + "\r\n")) << child.output;
  std::size_t line_at = child.output.find("LINE:", from);
  EXPECT_NE(child.output.substr(from, line_at - from).find("> " + text + "\r"), std::string::npos)
      << child.output.substr(from, line_at - from);
  ASSERT_TRUE(child.end_input());
}

TEST(PtyTerminal, ResizeRedrawsTheRegionAtTheNewWidth) {
  PtyChild child({"lines"});
  ASSERT_TRUE(child.ready());
  child.send("abc");
  ASSERT_TRUE(child.wait_row(0, "> abc"));
  std::size_t from = child.output.size();
  child.resize(40, 20);
  ASSERT_TRUE(child.wait_for("TOOLBAR", from)) << "no redraw after the resize";
  ASSERT_TRUE(child.wait_for(DRAWN, child.output.find("TOOLBAR", from)));
  ScreenModel screen = child.screen();
  EXPECT_EQ(count_rows_starting(screen, "> abc"), 1) << screen.text();
  auto rows = rows_from(screen, "> abc");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1], "TOOLBAR");
  // The toolbar fills the new width, not the old one.
  EXPECT_EQ(child.output.find(std::string(33, ' '), from) != std::string::npos, true);
  EXPECT_EQ(child.output.find(std::string(73, ' '), from), std::string::npos);
  child.send("\r");
  ASSERT_TRUE(child.wait_for("LINE:abc"));
}

// Every line a terminal holds, the scrollback first.
std::vector<std::string> all_lines(const ScreenModel& screen) {
  std::vector<std::string> out = screen.scrolled_off();
  for (const auto& row : screen.rows()) out.push_back(row);
  return out;
}

// Whether `lines` holds `run` as consecutive lines.
bool holds_in_a_row(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// The numbered lines "fill=N" printed are all there, each once and in order.
void expect_every_fill_line(const ScreenModel& screen, int count) {
  std::vector<std::string> fills, expected;
  for (const auto& line : all_lines(screen))
    if (line.rfind("fill ", 0) == 0) fills.push_back(line);
  for (int i = 1; i <= count; ++i) expected.push_back("fill " + std::to_string(i));
  EXPECT_EQ(fills, expected) << screen.text();
}

// A region at the screen's bottom after a resize: the terminal may have cut its rows (the
// toolbar that filled the old width) or dropped those under the cursor (tmux, when the window
// gets shorter). The redraw and the sent line leave every line above the prompt in place.
TEST(PtyTerminal, ResizeAtTheBottomOfTheScreenKeepsTheLinesAbove) {
  using Shrink = ScreenModel::Shrink;
  struct Case {
    const char* name;
    int columns;
    int rows;
    Shrink shrink;
    bool stopped_first;
    bool form = false;  // a form is open, and the screen first grows to 200x50
  };
  const std::vector<Case> cases = {
      {"narrower", 50, 24, Shrink::top_first, false},
      {"narrower and shorter, rows under the cursor dropped", 50, 15, Shrink::below_cursor_first, false},
      {"the same after Ctrl+Z and a continue", 50, 15, Shrink::below_cursor_first, true},
      {"shorter only, rows under the cursor dropped", 80, 15, Shrink::below_cursor_first, false},
      {"narrower and shorter, rows off the top", 50, 15, Shrink::top_first, false},
      {"narrower and far shorter, rows under the cursor dropped", 50, 6, Shrink::below_cursor_first, false},
      {"grow then shrink during a form", 80, 24, Shrink::top_first, false, true},
      {"grow then shrink narrower during a form, rows under the cursor dropped", 50, 15, Shrink::below_cursor_first, false,
       true},
  };
  // A failed step ends its own case, not the others.
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.name);
    if (c.form) {
      PtyChild child({"lines", "fill=40", "form"});
      ASSERT_TRUE(child.ok());
      ASSERT_TRUE(child.wait_for("press enter"));
      std::size_t from = child.output.size();
      child.resize(200, 50);
      ASSERT_TRUE(child.wait_for("press enter", from)) << "no redraw after the resize";
      ASSERT_TRUE(child.wait_for("\x1b[?7h", child.output.find("press enter", from)));
      from = child.output.size();
      child.resize(c.columns, c.rows, c.shrink);
      ASSERT_TRUE(child.wait_for("press enter", from)) << "no redraw after the resize";
      ASSERT_TRUE(child.wait_for("\x1b[?7h", child.output.find("press enter", from)));
      expect_every_fill_line(child.screen(), 40);
      const auto lines = all_lines(child.screen());
      auto fill = std::find(lines.begin(), lines.end(), "fill 40");
      ASSERT_NE(fill, lines.end()) << child.screen().text();
      ASSERT_NE(fill + 1, lines.end()) << child.screen().text();
      EXPECT_EQ(fill[1].rfind("┌─ Form ", 0), 0u) << child.screen().text();
      EXPECT_EQ(count_rows_starting(child.screen(), "┌"), 1) << child.screen().text();
      EXPECT_EQ(count_rows_starting(child.screen(), "│ press enter"), 1) << child.screen().text();
      ASSERT_TRUE(child.send_then_prompt("\r", "FORM:1")) << child.output;
      expect_every_fill_line(child.screen(), 40);
      EXPECT_TRUE(holds_in_a_row(all_lines(child.screen()), {"fill 40", "FORM:1", "> say something"})) << child.screen().text();
      EXPECT_EQ(count_rows_starting(child.screen(), "┌"), 0) << child.screen().text();
      ASSERT_TRUE(child.end_input());
      return;
    }
    PtyChild child({"lines", "fill=40", "reserve"});
    ASSERT_TRUE(child.ready());
    ASSERT_TRUE(child.wait_for(DRAWN));
    ASSERT_EQ(child.screen().rows().back(), "TOOLBAR");
    if (c.stopped_first) {
      std::size_t from = child.output.size();
      child.send("\x1a");
      ASSERT_TRUE(child.wait_for("\x1b[?2004l", from));
      std::size_t restored = child.output.find("\x1b[?2004l", from);
      ASSERT_TRUE(child.wait_for("TOOLBAR", restored));
      ASSERT_TRUE(child.wait_for(DRAWN, child.output.find("TOOLBAR", restored)));
    }
    std::size_t from = child.output.size();
    child.resize(c.columns, c.rows, c.shrink);
    ASSERT_TRUE(child.wait_for("TOOLBAR", from)) << "no redraw after the resize";
    ASSERT_TRUE(child.wait_for(DRAWN, child.output.find("TOOLBAR", from)));
    expect_every_fill_line(child.screen(), 40);
    EXPECT_TRUE(holds_in_a_row(all_lines(child.screen()), {"fill 40", "> say something"})) << child.screen().text();
    EXPECT_EQ(count_rows_starting(child.screen(), "TOOLBAR"), 1) << child.screen().text();
    ASSERT_TRUE(child.send_then_prompt("x\r", "LINE:x\r\n")) << child.output;
    expect_every_fill_line(child.screen(), 40);
    EXPECT_TRUE(holds_in_a_row(all_lines(child.screen()), {"fill 40", "> x", "LINE:x", "> say something"}))
        << child.screen().text();
    EXPECT_EQ(count_rows_starting(child.screen(), "> say something"), 1) << child.screen().text();
    EXPECT_EQ(count_rows_starting(child.screen(), "TOOLBAR"), 1) << child.screen().text();
    ASSERT_TRUE(child.end_input());
  };
  for (const auto& c : cases) check(c);
}

// At 30x10 the prompt with eight reserved menu rows, as the shell has, would be taller than the
// screen: the menu gets fewer rows, so the input line and the toolbar both show, and the lines
// above stay.
TEST(PtyTerminal, PromptOnAShortScreenShowsInputAndToolbar) {
  PtyChild child({"lines", "fill=40", "reserve", "menu=8"}, 30, 10);
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.wait_for(DRAWN));
  auto rows = child.screen().rows();
  EXPECT_EQ(rows.back(), "TOOLBAR") << child.screen().text();
  rows = rows_from(child.screen(), "fill 40");
  ASSERT_GE(rows.size(), 2u) << child.screen().text();
  EXPECT_EQ(rows[1], "> say something");
  ASSERT_TRUE(child.send_and_wait_drawn("/"));
  EXPECT_NE(child.screen().text().find("/attachments"), std::string::npos) << child.screen().text();
  EXPECT_EQ(child.screen().rows().back(), "TOOLBAR") << child.screen().text();
  ASSERT_TRUE(child.send_and_wait_drawn("\x7f"));
  ASSERT_TRUE(child.send_then_prompt("x\r", "LINE:x\r\n")) << child.output;
  // The screen has room for one line above the prompt; the others went up into the scrollback.
  const ScreenModel screen = child.screen();
  const auto& gone = screen.scrolled_off();
  ASSERT_GE(gone.size(), 2u) << screen.text();
  EXPECT_EQ(gone[gone.size() - 2], "fill 40");
  EXPECT_EQ(gone.back(), "> x");
  EXPECT_EQ(screen.rows()[0], "LINE:x") << screen.text();
  EXPECT_EQ(screen.rows()[1], "> say something") << screen.text();
  EXPECT_EQ(screen.rows().back(), "TOOLBAR") << screen.text();
  ASSERT_TRUE(child.end_input());
}

TEST(PtyTerminal, MenuClosingAtTheBottomOfTheScreenMovesNothing) {
  PtyChild child({"lines", "fill=40", "reserve"});
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.wait_for(DRAWN));
  auto before = child.screen().rows();
  EXPECT_EQ(before.back(), "TOOLBAR");
  ASSERT_TRUE(child.send_and_wait_drawn("/"));
  auto open = child.screen().rows();
  EXPECT_NE(child.screen().text().find("/attachments"), std::string::npos) << child.screen().text();
  EXPECT_EQ(open.back(), "TOOLBAR");
  ASSERT_TRUE(child.send_and_wait_drawn("\x1b"));
  ASSERT_TRUE(child.send_and_wait_drawn("\x7f"));
  EXPECT_EQ(child.screen().rows(), before) << child.screen().text();
}

// What the program writes through the output, on standard error and standard output by
// turns, lands above the prompt line by line in the order written, a piece of a line without
// its end included; the prompt stays whole below it.
TEST(PtyTerminal, StandardErrorAndOtherStreamsGoAboveThePrompt) {
  struct Case {
    const char* usr1;
    std::vector<std::string> above;
  };
  const Case cases[] = {
      {"usr1=streams", {"warning: saved sessions not updated", "[DEBUG][RECV] {}"}},
      {"usr1=mixed",
       {"1 console", "2 standard error", "3 standard output, then 4 console", "5 console on standard error",
        "6 standard output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usr1);
    PtyChild child({"lines", c.usr1});
    ASSERT_TRUE(child.ready());
    child.send("abc");
    ASSERT_TRUE(child.wait_row(0, "> abc"));
    child.signal(SIGUSR1);
    const std::size_t prompt_row = c.above.size();
    ASSERT_TRUE(child.wait_screen([&](const ScreenModel& s) { return s.rows()[prompt_row] == "> abc"; }))
        << child.screen().text();
    auto rows = child.screen().rows();
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + prompt_row), c.above) << child.screen().text();
    EXPECT_EQ(rows[prompt_row + 1], "TOOLBAR");
    EXPECT_EQ(count_rows_starting(child.screen(), ">"), 1);
  }
}

TEST(PtyTerminal, TurnHidesTypedKeysKeepsSignalsAndHandsTheKeysToTheNextPrompt) {
  PtyChild child({"lines", "turn"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("TURN"));
  struct termios t = child.slave_mode();
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ISIG);
  std::size_t turn_at = child.output.size();
  child.send("dropped");
  child.send("\x03");  // the program's handler runs; the terminal drops what was typed
  ASSERT_TRUE(child.wait_for("SIGINT", turn_at));
  child.send("kept");
  child.signal(SIGUSR1);  // the turn ends
  ASSERT_TRUE(child.wait_for("> kept", turn_at)) << child.output;
  ASSERT_TRUE(child.send_then_prompt("\r", "LINE:kept\r\n"));
  std::string during = child.output.substr(turn_at, child.output.find("> kept", turn_at) - turn_at);
  EXPECT_EQ(during.find("dropped"), std::string::npos) << during;
  EXPECT_EQ(during.find("^C"), std::string::npos) << during;
  ASSERT_TRUE(child.end_input());
  ASSERT_TRUE(child.wait_for("COOKED:1", child.output.find("EOF")));
  child.wait_exit();
  EXPECT_TRUE(child.slave_cooked());
}

// A form opened during a turn takes only the keys pressed after it is drawn: what was typed
// before, a whole line and a part of one, waits in order for the next prompt.
TEST(PtyTerminal, FormOpenedDuringATurnLeavesEarlierKeysToTheNextPrompt) {
  PtyChild child({"lines", "turn", "usr1=form"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("TURN"));
  child.send("early\rab");
  ASSERT_TRUE(child.wait_typed_ahead(8)) << "the reader did not get the keys";
  std::size_t from = child.output.size();
  child.signal(SIGUSR1);  // the form opens
  ASSERT_TRUE(child.wait_for("press enter", from)) << child.output;
  child.send("x\r");
  ASSERT_TRUE(child.wait_for("FORM:", from)) << child.output;
  ASSERT_TRUE(child.wait_for("\r\n", child.output.find("FORM:", from)));
  std::size_t form_at = child.output.find("FORM:", from);
  EXPECT_EQ(child.output.substr(form_at, child.output.find("\r\n", form_at) - form_at), "FORM:text:x,enter");
  ASSERT_TRUE(child.wait_for("LINE:early\r\n", from)) << child.output;
  ASSERT_TRUE(child.wait_for("> ab", child.output.find("LINE:early", from))) << child.output;
  ASSERT_TRUE(child.send_then_prompt("c\r", "LINE:abc\r\n")) << child.output;
  ASSERT_TRUE(child.end_input());
}

// Keys typed during a turn keep their timing: an Escape and a pause are the Escape key and then
// the line, as at the prompt, while keys the terminal sends whole (Alt+D, an arrow) stay keys.
TEST(PtyTerminal, KeysTypedDuringATurnKeepTheirTiming) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // each sent once the keys before it are kept
    std::vector<std::size_t> kept;    // keys kept once its piece is in
    std::string line;
  };
  const Case cases[] = {
      {"Escape, a pause, then a line", {"\x1b", "do this\r"}, {1, 9}, "do this"},
      {"Alt+D and Right sent whole", {"hello big world\x01\x1b" "d\x1b[Cx\r"}, {20}, " xbig world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyChild child({"lines", "turn"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for("TURN"));
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      child.send(c.pieces[i]);
      // A lone Escape is a key once its timer ran out.
      EXPECT_TRUE(child.wait_typed_ahead(c.kept[i])) << "the reader did not get the keys";
    }
    std::size_t from = child.output.size();
    child.signal(SIGUSR1);  // the turn ends
    ASSERT_TRUE(child.wait_prompt_after("LINE:", from)) << child.output;
    std::size_t at = child.output.find("LINE:", from);
    EXPECT_EQ(child.output.substr(at + 5, child.output.find("\r\n", at) - at - 5), c.line);
    ASSERT_TRUE(child.end_input());
  }
}

// Ctrl+Z at the prompt stops the program with the terminal given back (here the stop itself
// is dropped: a process group without a parent shell is never stopped by it); a program
// continued after any stop takes the terminal again in the mode the moment needs.
TEST(PtyTerminal, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
  {
    PtyChild child({"lines"});
    ASSERT_TRUE(child.ready());
    child.send("ab");
    ASSERT_TRUE(child.wait_row(0, "> ab"));
    std::size_t from = child.output.size();
    child.send("\x1a");
    ASSERT_TRUE(child.wait_for("\x1b[?2004l", from)) << "the terminal was not given back";
    std::size_t restored = child.output.find("\x1b[?2004l", from);
    ASSERT_TRUE(child.wait_for("> ab", restored)) << "the prompt was not drawn again";
    ASSERT_TRUE(child.wait_for(DRAWN, child.output.find("> ab", restored)));
    EXPECT_FALSE(child.slave_cooked());
    ASSERT_TRUE(child.send_then_prompt("c\r", "LINE:abc\r\n")) << child.output;
    // Stopped by a signal at the prompt while the shell set its own mode meanwhile.
    child.send("x");
    ASSERT_TRUE(child.wait_screen([](const ScreenModel& s) { return s.rows()[static_cast<std::size_t>(s.cursor_row())] == "> x"; }));
    child.signal(SIGSTOP);
    child.make_slave_cooked();
    from = child.output.size();
    child.signal(SIGCONT);
    ASSERT_TRUE(child.wait_for("> x", from)) << "the prompt was not drawn again";
    ASSERT_TRUE(child.wait_for(DRAWN, child.output.find("> x", from)));
    EXPECT_FALSE(child.slave_cooked());
    ASSERT_TRUE(child.send_then_prompt("y\r", "LINE:xy\r\n")) << child.output;
    ASSERT_TRUE(child.end_input());
  }
  {
    // Stopped during a turn: typed keys stay unseen after it goes on.
    PtyChild child({"lines", "turn"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for("TURN"));
    child.signal(SIGSTOP);
    child.make_slave_cooked();
    child.signal(SIGCONT);
    bool quiet = false;
    for (int i = 0; i < 500 && !quiet; ++i) {
      quiet = !(child.slave_mode().c_lflag & ECHO);
      if (!quiet) usleep(10000);
    }
    EXPECT_TRUE(quiet) << "echo stays on after the turn went on";
    std::size_t turn_at = child.output.size();
    child.send("kept");
    // The terminal takes in what was typed a moment later, and echoes it only then: the turn
    // may end only once the keys are in its queue, or they would meet the mode that follows.
    ASSERT_TRUE(child.wait_typed_ahead(4)) << "the reader did not get the keys";
    child.signal(SIGUSR1);  // the turn ends
    ASSERT_TRUE(child.wait_for("> kept", turn_at)) << child.output;
    EXPECT_EQ(child.output.substr(turn_at, child.output.find("> kept", turn_at) - turn_at).find("kept"), std::string::npos);
    ASSERT_TRUE(child.send_then_prompt("\r", "LINE:kept\r\n"));
    ASSERT_TRUE(child.end_input());
  }
}

// Started by a wrapper script from an interactive shell, the program shares its process group
// with the script: Ctrl+Z stops both, and `fg` continues both with a signal. The prompt is
// drawn once after that, not once when the stop returns and again for the signal.
TEST(PtyTerminal, StopUnderAWrapperScriptDrawsThePromptOnce) {
  PtyChild bash(PtyChild::Bash{});
  ASSERT_TRUE(bash.ok());
  ASSERT_TRUE(bash.wait_for("$ "));
  bash.send(std::string("/bin/sh -c '") + PTY_READER + " lines; echo WRAPPER-DONE'\r");
  ASSERT_TRUE(bash.wait_for("TOOLBAR"));
  bash.send("ab");
  ASSERT_TRUE(bash.wait_for("> ab"));
  std::size_t from = bash.output.size();
  bash.send("\x1a");
  ASSERT_TRUE(bash.wait_for("Stopped", from)) << bash.output.substr(from);
  ASSERT_TRUE(bash.wait_for("$ ", bash.output.find("Stopped", from)));
  from = bash.output.size();
  bash.send("fg\r");
  ASSERT_TRUE(bash.wait_for("TOOLBAR", from)) << bash.output.substr(from);
  ASSERT_TRUE(bash.wait_for(DRAWN, bash.output.find("TOOLBAR", from)));
  // A key after the continue: its drawing comes after any the continue caused.
  const std::size_t key_at = bash.output.size();
  bash.send("c");
  ASSERT_TRUE(bash.wait_for("> abc", key_at)) << bash.output.substr(from);
  ASSERT_TRUE(bash.wait_for("TOOLBAR", bash.output.find("> abc", key_at)));
  ASSERT_TRUE(bash.wait_for(DRAWN, bash.output.find("TOOLBAR", bash.output.find("> abc", key_at))));
  int drawings = 0;
  for (std::size_t at = bash.output.find("TOOLBAR", from); at != std::string::npos; at = bash.output.find("TOOLBAR", at + 1))
    ++drawings;
  EXPECT_EQ(drawings, 2) << "one drawing after the continue, one for the key:\n" << bash.output.substr(from);
  ASSERT_TRUE(bash.send_then_prompt("\r", "LINE:abc\r\n")) << bash.output.substr(key_at);
  bash.send("\x04");
  ASSERT_TRUE(bash.wait_for("WRAPPER-DONE", key_at));
  bash.send("exit\r");
  bash.wait_exit();
}

// A stop signal sent from outside to the program's job, at a prompt or while a form is open:
// the shell takes the terminal back and `fg` continues the job. What was on screen is erased
// before the stop, so the continue leaves one drawing, not a stale copy above a fresh one.
// Under a wrapper script the shell may see the script stop and take the terminal before the
// program could erase anything; then the region is drawn anew below, but the program is
// still stopped with the job and goes on with it.
TEST(PtyTerminal, StopSignalToTheJobLeavesOneDrawing) {
  struct Case {
    const char* name;
    bool wrapped;
    const char* flags;
    const char* shown;  // what the region shows
  };
  for (const Case& c : {Case{"prompt", false, "", "> ab"}, Case{"form", false, " form", "press enter"},
                        Case{"form under a wrapper script", true, " form", "press enter"}}) {
    SCOPED_TRACE(c.name);
    PtyChild bash(PtyChild::Bash{});
    ASSERT_TRUE(bash.ok());
    ASSERT_TRUE(bash.wait_for("$ "));
    const std::string reader = std::string(PTY_READER) + " lines" + c.flags;
    bash.send(c.wrapped ? "/bin/sh -c '" + reader + "'\r" : reader + "\r");
    const bool form = !std::string_view(c.flags).empty();
    if (!form) {
      ASSERT_TRUE(bash.wait_for("TOOLBAR"));
      bash.send("ab");
    }
    // A form hides the cursor: its drawing ends where line wrapping is turned back on.
    constexpr std::string_view drawn = "\x1b[?7h";
    ASSERT_TRUE(bash.wait_for(c.shown));
    ASSERT_TRUE(bash.wait_for(drawn, bash.output.rfind(c.shown)));
    std::size_t from = bash.output.size();
    const pid_t job = tcgetpgrp(bash.terminal());
    ASSERT_GT(job, 0);
    ASSERT_EQ(kill(-job, SIGTSTP), 0);
    ASSERT_TRUE(bash.wait_for("Stopped", from)) << bash.output.substr(from);
    ASSERT_TRUE(bash.wait_for("$ ", bash.output.find("Stopped", from)));
    // A person types `fg` seconds later: by then every process of the job has stopped.
    ASSERT_TRUE(all_stopped(job)) << bash.output.substr(from);
    from = bash.output.size();
    bash.send("fg\r");
    ASSERT_TRUE(bash.wait_for(c.shown, from)) << bash.output.substr(from);
    ASSERT_TRUE(bash.wait_for(drawn, bash.output.find(c.shown, from)));
    const ScreenModel screen = bash.screen();
    if (!c.wrapped) {
      EXPECT_EQ(count_rows_holding(screen, c.shown), 1) << screen.text();
    }
    // Still reading keys: Enter ends the form or the line, Ctrl+D the reader.
    ASSERT_TRUE(bash.send_then_prompt("\r", form ? "FORM:1" : "LINE:ab")) << bash.output.substr(from);
    ASSERT_TRUE(bash.end_input()) << bash.output.substr(from);
    bash.send("exit\r");
    bash.wait_exit();
  }
}

TEST(PtyTerminal, SuspendGivesACookedTerminalAndTakesItBack) {
  PtyChild child({"lines", "usr1=suspend"});
  ASSERT_TRUE(child.ready());
  child.send("ab");
  ASSERT_TRUE(child.wait_row(0, "> ab"));
  std::size_t from = child.output.size();
  child.signal(SIGUSR1);
  ASSERT_TRUE(child.wait_for("PLAIN? COOKED:1", from)) << child.output;
  // The region is gone while the plain prompt reads, which starts on a line of its own.
  EXPECT_EQ(child.screen().rows()[0], "PLAIN? COOKED:1") << child.screen().text();
  EXPECT_EQ(count_rows_starting(child.screen(), "TOOLBAR"), 0) << child.screen().text();
  child.send("hello\n");
  ASSERT_TRUE(child.wait_for("hello\r\n", from));  // the terminal's own echo
  ASSERT_TRUE(child.wait_for("PLAIN:hello COOKED:1", from)) << child.output;
  ASSERT_TRUE(child.wait_for("> ab", child.output.find("PLAIN:hello")));  // drawn again
  child.send("c\r");
  ASSERT_TRUE(child.wait_for("LINE:abc\r\n")) << child.output;
}

}  // namespace
