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
#include "shell/commands.hpp"

namespace vornik::pilotdeck::testing_support {

struct Screen {
  std::string text;
  std::shared_ptr<console::Console> console;
  Screen() {
    console::ConsoleOptions opts;
    opts.force_terminal = false;
    opts.no_color = true;
    console = std::make_shared<console::Console>(opts, [this](std::string_view b) { text.append(b); });
  }
  std::string take() { return std::exchange(text, {}); }
};

struct SentQuery {
  std::string query;
  nlohmann::ordered_json attachments;
  std::optional<std::string> scenario;
  std::optional<std::string> language;
  std::optional<std::string> system_prompt;
};

class FakeClient : public ShellClient {
 public:
  std::string bound;
  std::vector<std::string> calls;
  std::vector<SentQuery> queries;
  bool fail_reconnect = false;
  std::function<void()> after_query;  // e.g. ends the turn
  int next_thread = 1;

  std::string thread_id() const override { return bound; }
  boost::asio::awaitable<void> send_interrupt() override {
    calls.push_back("interrupt");
    co_return;
  }
  boost::asio::awaitable<void> reconnect(bool new_thread, std::optional<std::string> thread_id) override {
    calls.push_back(thread_id ? "reconnect:" + *thread_id : new_thread ? "reconnect:new" : "reconnect");
    if (fail_reconnect) throw std::runtime_error("server rejected WebSocket connection: HTTP 503");
    if (thread_id)
      bound = *thread_id;
    else if (new_thread)
      bound = "fresh-" + std::to_string(next_thread++);
    co_return;
  }
  boost::asio::awaitable<void> send_query(std::string query, nlohmann::ordered_json attachments,
                                          std::optional<std::string> scenario, std::optional<nlohmann::ordered_json>,
                                          std::optional<std::string> system_prompt,
                                          std::optional<std::string> language) override {
    calls.push_back("query:" + query);
    queries.push_back({query, attachments, scenario, language, system_prompt});
    if (after_query) after_query();
    co_return;
  }
};

// A private store file per test.
struct TempStore {
  std::filesystem::path dir;
  std::unique_ptr<memlog::VornikMemlog> store;
  TempStore() {
    char tmpl[] = "/tmp/vornik-shell-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = std::make_unique<memlog::VornikMemlog>((dir / "sessions.json").string());
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// What the command and input-loop harnesses both stand on: a loop with one worker, a
// captured plain screen, a fake client and a private store.
struct ShellHarness {
  boost::asio::io_context io;
  boost::asio::thread_pool workers{1};
  Screen screen;
  renderer::StreamRenderer renderer{[this] {
    renderer::StreamRendererOptions o;
    o.console = screen.console;
    o.plain_output = true;
    o.render_profile = std::string(renderer::RENDER_PROFILE_IM);
    return o;
  }()};
  FakeClient client;
  TempStore store;
  RuntimeDefaults cfg;
  std::vector<cargate::LocalAttachment> pending;
  async::Event stop{io.get_executor()};

  ShellHarness() {
    cfg.url = "ws://127.0.0.1:1/ws";
    cfg.user_id = "u1";
  }
  ~ShellHarness() { workers.join(); }
};

using vornik::test_support::run_to_end;

}  // namespace vornik::pilotdeck::testing_support
