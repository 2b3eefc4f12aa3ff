// Runs bin/vornik (or its test build with short reconnect pauses) on a pseudo terminal, so the
// line editor and the inline forms are used, or with standard input from a file (the plain
// shell).
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "screen_model.hpp"

namespace e2e {

// The pause before a reconnect, for a run that should not wait the program's own.
struct ReconnectPause {
  double seconds;
};

// The command that starts the program: bin/vornik, or with a pause given, its test build
// that takes the pause as its first argument.
inline std::vector<std::string> vornik_command(std::optional<ReconnectPause> pause = std::nullopt) {
  if (!pause) return {binary_dir() + "/bin/vornik"};
  return {binary_dir() + "/bin/vornik_short_pause", std::to_string(pause->seconds)};
}

class PtyVornik {
 public:
  PtyVornik(World& world, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
            int columns = 120, int rows = 40)
      : PtyVornik(world, vornik_command(), args, env, columns, rows) {}

  // The same session with the given pause before each reconnect (a test build of the program).
  PtyVornik(World& world, ReconnectPause pause, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {})
      : PtyVornik(world, vornik_command(pause), args, env, 120, 40) {}

 private:
  PtyVornik(World& world, std::vector<std::string> argv, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int columns, int rows)
      : sizes_{{0, columns, rows}} {
    std::map<std::string, std::string> all = env;
    all.emplace("TERM", "xterm-256color");
    argv.insert(argv.end(), args.begin(), args.end());
    process_.start({.argv = std::move(argv),
                    .env = world.environment(all),
                    .cwd = world.root() / "work",
                    .terminal = vornik::test_support::Terminal{sizes_.back().columns, sizes_.back().rows}});
  }

 public:
  void send(std::string_view keys) {
    // Keys one write at a time, as a person types them: a burst could split an escape sequence.
    ASSERT_EQ(::write(process_.terminal(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Output so far with escape sequences removed.
  std::string text() {
    pump(0);
    static const std::regex ansi("\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78]|\r");
    return std::regex_replace(raw_, ansi, "");
  }

  // Output so far as written, escape sequences included.
  const std::string& raw() {
    pump(0);
    return raw_;
  }

  // Changes the terminal's size; the kernel tells the program with SIGWINCH. Output read
  // before this call was written for the old size (wait for it first), the rest for the new one.
  void resize(int columns, int rows) {
    pump(0);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(::ioctl(process_.terminal(), TIOCSWINSZ, &ws), 0);
    sizes_.push_back({raw_.size(), columns, rows});
  }

  // What a terminal shows for the output so far: its rows, trailing blanks dropped.
  std::vector<std::string> screen() {
    pump(0);
    vornik::terminal::testing::ScreenModel model(sizes_.front().columns, sizes_.front().rows);
    for (const auto& [grapheme, extra] : wider_) model.draw_wider(grapheme, extra);
    std::size_t fed = 0;
    for (const auto& size : sizes_) {
      model.feed(std::string_view(raw_).substr(fed, size.from - fed));
      fed = size.from;
      model.resize(size.columns, size.rows);
    }
    model.feed(std::string_view(raw_).substr(fed));
    return model.rows();
  }

  // From now on screen() draws `grapheme` `extra` cells wider than counted, as some terminals do.
  void draw_wider(std::string grapheme, int extra) { wider_.emplace_back(std::move(grapheme), extra); }

  static std::string show(const std::vector<std::string>& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) out += std::to_string(i) + "|" + rows[i] + "\n";
    return out;
  }

  // Waits until the screen satisfies `ok`; returns the last screen either way.
  std::vector<std::string> wait_screen(const std::function<bool(const std::vector<std::string>&)>& ok,
                                       const std::string& what, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> rows = screen();
      if (ok(rows)) return rows;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the screen never showed " << what << ":\n" << show(rows);
        return rows;
      }
      pump(50);
    }
  }

  // Waits until `needle` appears in the text after position `from`; returns where it ends.
  std::size_t wait_for(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string t = text();
      auto pos = t.find(needle, from);
      if (pos != std::string::npos) return pos + needle.size();
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no \"" << needle << "\" in output:\n" << t;
        return std::string::npos;
      }
      pump(50);
    }
  }

  // The exit status (128 + the signal for a signal), or absent past `limit` (then it is
  // killed); all the program wrote is read by then.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    std::optional<int> status = process_.wait(limit, [this] { pump(20); });
    raw_ += process_.read_terminal_rest();
    return status;
  }

 private:
  void pump(int timeout_ms) {
    for (;;) {
      pollfd p{process_.terminal(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return;
      char buf[4096];
      ssize_t n = ::read(process_.terminal(), buf, sizeof buf);
      if (n <= 0) return;
      raw_.append(buf, static_cast<std::size_t>(n));
      timeout_ms = 0;
    }
  }

  struct Size {
    std::size_t from;  // the first output byte written for this size
    int columns;
    int rows;
  };

  vornik::test_support::TestProcess process_;
  std::string raw_;
  std::vector<Size> sizes_;
  std::vector<std::pair<std::string, int>> wider_;
};

inline const char* const PLACEHOLDER = "Ask Vornik anything or type / for commands";

// After whatever a test did, the shell still answers a line at its prompt, and Ctrl+D then
// ends it with status 0.
inline void expect_still_answers_then_ends(PtyVornik& v, std::size_t at) {
  v.send("still here\r");
  at = v.wait_for("You said: still here", at);
  v.wait_for(PLACEHOLDER, at);
  v.send("\x04");
  EXPECT_EQ(v.wait_exit(), 0) << v.text();
}

// The login service is up; a test starts the agent with its script and keeps its address in `url`.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { world.start_login(); }

  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--url", url, "--token", TOKEN};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Runs the plain shell with standard input from a file holding `input`, to its end.
  RunResult run_with_input(const std::string& input, std::vector<std::string> extra = {},
                           std::chrono::seconds limit = std::chrono::seconds(30),
                           std::optional<ReconnectPause> pause = std::nullopt) {
    const fs::path file = world.root() / "input.txt";
    write_file(file, input);
    std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + file.string()};
    for (auto& a : vornik_command(pause)) sh.push_back(a);
    for (auto& a : args(std::move(extra))) sh.push_back(a);
    Child child;
    world.spawn(child, sh, {}, world.root());
    return world.collect(child, limit);
  }

  // The fixture logs a connection from its handler, which may run just after the client
  // already shows its prompt: wait (bounded) for the record instead of racing it.
  std::string last_connect_thread() {
    auto connects = world.agent_connects();
    for (int i = 0; connects.empty() && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      connects = world.agent_connects();
    }
    if (connects.empty()) return {};
    return connects.back()["params"].value("thread_id", "");
  }

  // Saved sessions of this endpoint, the newest first.
  void save_sessions(const std::vector<std::string>& ids) {
    Json sessions = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::string day = std::to_string(ids.size() - i);
      if (day.size() < 2) day.insert(0, "0");
      std::string updated = "2026-01-" + day + "T00:00:00+00:00";
      sessions.push_back({{"thread_id", ids[i]},
                          {"created_at", "2026-01-01T00:00:00+00:00"},
                          {"endpoint", url},
                          {"user_id", "user-1"},
                          {"updated_at", updated}});
    }
    write_file(world.home() / ".vornik" / "sessions.json", sessions.dump(2));
  }

  World world;
  std::string url;
};

}  // namespace e2e
