// Helpers of the driver tests: a console that records its output, doubles of the frontend
// port and of the query channel, and the session's parts around a client that never connects.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "config/credentials.hpp"
#include "console/console.hpp"
#include "coroutine_runner.hpp"
#include "driver/connection.hpp"
#include "driver/ports.hpp"
#include "driver/receive_loop.hpp"
#include "driver/replay_gate.hpp"
#include "driver/run_context.hpp"
#include "driver/constants.hpp"
#include "driver/session_parts.hpp"
#include "driver/session_records.hpp"
#include "driver/turn.hpp"
#include "driver/turn_tracker.hpp"
#include "driver/workspace.hpp"
#include <fake_login_service.hpp>
#include "terminal/terminal.hpp"
#include "temp_dir.hpp"

namespace vornik::pilotdeck {

// A reconnect begun that no client finishes: the state a loss, /new or /resume leaves until
// the new connection is open (a test then plays the client's part through the gate, or ends
// the reconnect as a successful one does).
struct ConnectionProbe {
  static void begin_reconnect(AgentConnection& connection) { connection.prepare(); }
  static void end_reconnect(AgentConnection& connection) { connection.settled_.set(); }
};

}  // namespace vornik::pilotdeck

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

using vornik::test_support::run_to_end;

// Handlers ready now (and what they make ready), without waiting for timers.
inline void settle(boost::asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.poll();
  }
}

// A frontend that reads scripted lines, treats lines starting with "/cmd" as commands and
// answers every question with fixed answers.
class FakeFrontend : public Frontend {
 public:
  // One scripted read: a line, end of input (nullopt) or Ctrl+C ("^C").
  std::deque<std::optional<std::string>> script;
  std::vector<std::string> commands;
  std::function<void(const std::string&)> on_command;  // may throw, like a failed reconnect
  std::function<void()> on_prompt;                     // while a prompt is open, before it reads
  std::optional<AskAnswers> answers = AskAnswers{{"Q", "A"}};
  std::optional<boost::system::error_code> answers_fail;  // the form itself fails so
  std::vector<std::string> warnings;
  std::vector<bool> turn_running_calls;
  std::vector<InteractivePromptState> prompts;
  int interrupts = 0;
  int questions = 0;  // questions put to the person
  bool line_editor = false;

  bool uses_line_editor() const override { return line_editor; }
  boost::asio::awaitable<LineRead> read_line(InteractivePromptState state) override {
    prompts.push_back(state);
    if (on_prompt) on_prompt();
    LineRead read;
    if (script.empty()) {
      read.status = LineStatus::end_of_input;
      co_return read;
    }
    std::optional<std::string> next = script.front();
    script.pop_front();
    if (!next) {
      read.status = LineStatus::end_of_input;
    } else if (*next == "^C") {
      read.status = LineStatus::interrupted;
    } else {
      read.text = *next;
    }
    co_return read;
  }
  boost::asio::awaitable<bool> run_command(std::string line) override {
    if (line.rfind("/cmd", 0) != 0) co_return false;
    commands.push_back(line);
    if (on_command) on_command(line);
    co_return true;
  }
  boost::asio::awaitable<std::optional<AskAnswers>> collect_answers(renderer::AskPromptRequest,
                                                                     AskAnswerOptions) override {
    ++questions;
    if (answers_fail) throw boost::system::system_error(*answers_fail);
    co_return answers;
  }
  void interrupted() override { ++interrupts; }
  void turn_running(bool running) override { turn_running_calls.push_back(running); }
  void warn(std::string_view line) override { warnings.emplace_back(line); }
};

// Records what a turn sends; after each query runs `after_query` (e.g. ends the turn).
class FakeChannel : public QueryChannel {
 public:
  std::vector<AgentQuery> queries;
  std::string thread_id = "t-1";
  std::function<void()> after_query;
  std::optional<std::string> send_failure;

  boost::asio::awaitable<std::string> wait_for_thread_id(double) override { co_return thread_id; }
  boost::asio::awaitable<void> send_query(AgentQuery query) override {
    if (send_failure) throw std::runtime_error(*send_failure);
    queries.push_back(std::move(query));
    if (after_query) after_query();
    co_return;
  }
};

// The parts of a session around a client that never connects: messages are put straight
// into its queue.
struct OfflineSession {
  boost::asio::io_context io;
  oauth::FakeLoginService login;
  RecordingConsole out;
  vornik::test_support::TempDir folder;
  RunContext context{io.get_executor(), std::make_unique<boost::asio::thread_pool>(1),
                     RunContext::Setup{.console = out.console, .look = plain_look()}};
  renderer::StreamRenderer& renderer = context.renderer;
  RuntimeDefaults& cfg = context.settings;
  vornik::async::Event& stop = context.stop;
  boost::asio::thread_pool& workers = context.workers;
  Credentials credentials{login, login.base_url, login.client_id};
  std::shared_ptr<wirelet::WireletConfig> client_config;
  FakeFrontend frontend;
  Workspace workspace{io.get_executor()};
  SessionParts parts{io.get_executor()};
  TurnState& state = parts.turn;
  TurnTracker& turn = state.tracker;
  std::unique_ptr<memlog::VornikMemlog>& memlog = parts.memlog;
  std::unique_ptr<ReplayGate>& gate = parts.gate;
  std::unique_ptr<AgentConnection>& connection = parts.connection;
  std::unique_ptr<SessionRecords>& records = parts.records;
  RunModes modes;
  // rebuild_client() takes a change of these.
  bool one_shot = false;
  QueryChannel* query_channel = nullptr;  // null: the client's own

  static renderer::StreamRendererOptions plain_look() {
    renderer::StreamRendererOptions look;
    look.plain_output = true;
    look.render_profile = std::string(renderer::RENDER_PROFILE_IM);
    return look;
  }

  OfflineSession() {
    modes.non_interactive = true;
    modes.plain_output = true;
    cfg.url = "ws://agent.test";
    cfg.user_id = "alice";
    cfg.token = "tok-secret-0123";
    cfg.language = "en";
    cfg.scenario = "general";
    credentials.set(cfg.token, TokenOrigin::Option);
    memlog = std::make_unique<memlog::VornikMemlog>((folder.path() / "sessions.json").string());
    client_config = client_config_for(cfg, credentials, {}, false);
    build_gate(context, parts, true);
    gate->start(false, false);
    rebuild_client();
    rebuild_records();
  }
  ~OfflineSession() { workers.join(); }

  // The saved-sessions writer over the (changed) store.
  void rebuild_records() { build_records(context, parts, workspace, frontend); }
  // Waits for the saved-sessions writes asked for so far (other tasks may go on waiting).
  void drain_records() {
    bool drained = false;
    auto wait = [](SessionRecords& r, bool& done) -> boost::asio::awaitable<void> {
      co_await r.drain();
      done = true;
    };
    boost::asio::co_spawn(io, wait(*records, drained), boost::asio::detached);
    for (int i = 0; i < 500 && !drained; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(drained);
  }

  // A client built anew from the (changed) connection settings.
  void rebuild_client() {
    build_connection(context, parts,
                     {.config = client_config, .credentials = credentials, .one_shot = one_shot, .channel = query_channel});
  }

  std::unique_ptr<ReceiveLoop> receive_loop() {
    build_receive_loop(context, parts, modes, frontend, std::string(DEFAULT_FREEFORM_ANSWER));
    return std::move(parts.receive_loop);
  }

  void push(const nlohmann::ordered_json& msg) { connection->incoming_queue().push(msg); }
};

}  // namespace vornik::pilotdeck::testing
