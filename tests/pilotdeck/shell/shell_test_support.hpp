// Doubles and a small harness for the shell's command and input-loop tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "coroutine_runner.hpp"
#include "temp_dir.hpp"
#include "driver/report.hpp"
#include "shell/commands.hpp"

namespace vornik::pilotdeck::testing_support {

// A console that writes into text with terminal features and color off, so tests compare plain
// strings. The write callback captures this, so a Screen must not be copied or moved after
// construction, or output would go to the old object.
struct Screen {
  std::string text;
  std::shared_ptr<console::Console> console;
  Screen() {
    console::ConsoleOptions opts;
    opts.force_terminal = false;
    opts.no_color = true;
    console = std::make_shared<console::Console>(opts, [this](std::string_view b) { text.append(b); });
  }
  // Returns everything written so far and empties the buffer, so each check sees only new output.
  std::string take() { return std::exchange(text, {}); }
};

// A private store file per test.
struct TempStore {
  vornik::test_support::TempDir dir;
  // Declared after dir so the store path's directory exists when it is built; members are
  // destroyed in reverse order, so the store goes before its directory.
  std::unique_ptr<memlog::VornikMemlog> store =
      std::make_unique<memlog::VornikMemlog>((dir.path() / "sessions.json").string());
};

// The running session as the shell's commands see it: records what they ask of it.
class FakeSession : public SessionControl {
 public:
  // Keeps references only, so the harness that owns these objects must outlive the session.
  FakeSession(RuntimeDefaults& cfg, std::vector<cargate::LocalAttachment>& pending, memlog::VornikMemlog& store,
              renderer::StreamRenderer& renderer, bool& show_banner)
      : cfg_(cfg), pending_(pending), store_(store), renderer_(renderer), show_banner_(show_banner) {}

  // The current thread id: empty until start_new_thread or resume_thread succeeds.
  std::string bound;
  // Ordered log of requests: "reconnect:new", "reconnect:<id>" and "interrupt".
  std::vector<std::string> calls;
  bool fail_reconnect = false;
  // Numbers successive new threads, giving fresh-1, then fresh-2.
  int next_thread = 1;
  bool stopped = false;

  std::string thread_id() const override { return bound; }
  const RuntimeDefaults& settings() const override { return cfg_; }
  std::vector<cargate::LocalAttachment>& attachments() override { return pending_; }
  boost::asio::awaitable<const memlog::VornikMemlog*> saved_sessions() override { co_return &store_; }
  boost::asio::awaitable<void> start_new_thread() override {
    calls.push_back("reconnect:new");
    // Throws before touching bound, so a failed reconnect leaves the previous thread in place.
    if (fail_reconnect) throw std::runtime_error("server rejected WebSocket connection: HTTP 503");
    bound = "fresh-" + std::to_string(next_thread++);
    co_return;
  }
  boost::asio::awaitable<void> resume_thread(std::string thread_id) override {
    calls.push_back("reconnect:" + thread_id);
    if (fail_reconnect) throw std::runtime_error("server rejected WebSocket connection: HTTP 503");
    bound = thread_id;
    co_return;
  }
  boost::asio::awaitable<void> send_interrupt() override {
    calls.push_back("interrupt");
    co_return;
  }
  void stop() override { stopped = true; }
  void draw_banner() override {
    // Draws nothing unless the shared flag is set, and shows whatever thread is bound at that
    // moment.
    if (show_banner_) renderer_.render_banner(cfg_.url, cfg_.user_id.value_or(""), bound, cfg_.language, false);
  }
  void report(std::exception_ptr failure, bool connection_failure) override {
    report_failure(renderer_, failure, connection_failure, false);
  }
  void report(CliErrorInfo info) override { report_error(renderer_, std::move(info), false); }

 private:
  RuntimeDefaults& cfg_;
  std::vector<cargate::LocalAttachment>& pending_;
  memlog::VornikMemlog& store_;
  renderer::StreamRenderer& renderer_;
  bool& show_banner_;
};

// What the command harnesses stand on: a loop with one worker, a captured plain screen, a
// fake session and a private store.
struct ShellHarness {
  boost::asio::io_context io;
  // One worker thread; the destructor joins it.
  boost::asio::thread_pool workers{1};
  Screen screen;
  // Built by an immediately invoked lambda that reads screen.console, so screen must stay declared
  // before renderer.
  renderer::StreamRenderer renderer{[this] {
    renderer::StreamRendererOptions o;
    o.console = screen.console;
    o.plain_output = true;
    o.render_profile = std::string(renderer::RENDER_PROFILE_IM);
    return o;
  }()};
  TempStore store;
  RuntimeDefaults cfg;
  std::vector<cargate::LocalAttachment> pending;
  bool show_banner = false;
  // Declared last because it holds references to cfg, pending, the store, renderer and
  // show_banner, which must already be constructed.
  FakeSession session{cfg, pending, *store.store, renderer, show_banner};

  // Sets the URL and user id that the fake session's banner reads from cfg.
  ShellHarness() {
    cfg.url = "ws://127.0.0.1:1/ws";
    cfg.user_id = "u1";
  }
  // Waits for the pool's work to finish before the other members are destroyed.
  ~ShellHarness() { workers.join(); }
};

using vornik::test_support::run_to_end;

}  // namespace vornik::pilotdeck::testing_support
