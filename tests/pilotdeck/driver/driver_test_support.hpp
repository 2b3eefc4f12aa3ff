// Helpers of the driver tests: a console that records its output, a run state without a
// connection, and running coroutines to their end.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "coroutine_runner.hpp"
#include "driver/run_state.hpp"
#include "oauth/fake_login_service.hpp"

namespace vornik::pilotdeck::testing {

namespace fs = std::filesystem;

struct RecordingConsole {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<console::Console> console;

  RecordingConsole() {
    console::ConsoleOptions options;
    options.force_terminal = false;
    options.no_color = true;
    auto sink = text;
    console = std::make_shared<console::Console>(options, [sink](std::string_view bytes) { *sink += bytes; });
  }
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vornik-driver-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using vornik::test_support::run_to_end;

// Handlers ready now (and what they make ready), without waiting for timers.
inline void settle(boost::asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.poll();
  }
}

// A run state of a one-shot, non-interactive, plain run whose client never connects.
struct OfflineRun {
  boost::asio::io_context io;
  oauth::FakeLoginService login;
  RecordingConsole out;
  TempFolder folder;
  std::shared_ptr<RunState> state;

  OfflineRun() {
    DriverServices services;
    services.login = &login;
    state = std::make_shared<RunState>(io.get_executor(), ParsedArgs{}, std::move(services));
    RunState& s = *state;
    s.console = out.console;
    renderer::StreamRendererOptions options;
    options.console = out.console;
    options.plain_output = true;
    options.render_profile = std::string(renderer::RENDER_PROFILE_IM);
    s.renderer = std::make_shared<renderer::StreamRenderer>(std::move(options));
    s.non_interactive = true;
    s.plain_output = true;
    s.cfg.url = "ws://agent.test";
    s.cfg.user_id = "alice";
    s.cfg.token = "tok-secret";
    s.cfg.language = "en";
    s.cfg.scenario = "general";
    s.memlog = std::make_unique<memlog::VornikMemlog>((folder.path() / "sessions.json").string());
    s.workspace_cwd = "/work/here";
    s.workspace_branch = "main";
    s.client_config = std::make_shared<wirelet::WireletConfig>("ws://agent.test", "alice", "tok-secret");
    s.client = std::make_unique<wirelet::AgentWsV3Client>(io.get_executor(), s.client_config);
    s.prompt_ready_event.set();
  }

  void push(const nlohmann::ordered_json& msg) { state->client->incoming_queue().push(msg); }
};

}  // namespace vornik::pilotdeck::testing
