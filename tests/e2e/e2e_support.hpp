// Runs bin/vornik as a child process against fixture services on 127.0.0.1; each run has its
// own temporary HOME and an environment with only PATH, HOME, LANG and what the test sets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "test_process.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::string source_dir() {
  const char* env = std::getenv("VORNIK_SOURCE_DIR");
  return env ? env : VORNIK_SOURCE_DIR;
}
inline std::string binary_dir() {
  const char* env = std::getenv("VORNIK_BINARY_DIR");
  return env ? env : VORNIK_BINARY_DIR;
}
inline std::string fixture(const std::string& name) { return source_dir() + "/tests/fixtures/" + name; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using vornik::test_support::Launch;
using Child = vornik::test_support::TestProcess;

struct RunResult {
  std::optional<int> status;  // absent: timed out
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

// One test's world: a temporary HOME, a working folder outside any repository and the fixture
// services it starts.
class World {
 public:
  World() : home_(root_.path() / "home"), cwd_(root_.path() / "work") {
    fs::create_directories(home_);
    fs::create_directories(cwd_);
  }

  const fs::path& home() const { return home_; }
  const fs::path& root() const { return root_.path(); }
  fs::path agent_log() const { return root_.path() / "agent.jsonl"; }
  fs::path login_log() const { return root_.path() / "login.jsonl"; }
  fs::path upload_dir() const { return root_.path() / "uploads"; }

  // The agent service with `script` (query prefix -> steps) and extra options.
  std::string start_agent(const Json& script = Json::object(), const std::vector<std::string>& extra = {}) {
    fs::path script_path = root_.path() / "script.json";
    write_file(script_path, script.dump());
    std::vector<std::string> argv{"/usr/bin/python3", fixture("agent_service.py"), "--port", "0", "--lifetime", "60",
                                  "--script", script_path.string(), "--log", agent_log().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_url_ = "ws://127.0.0.1:" + start_fixture(argv, "agent");
    return agent_url_;
  }

  // A thread history for the agent's --history: after `pause` seconds, an answer, a question
  // and the turn's end, then after `tail` seconds "resume_complete" when asked.
  fs::path replayed_history(bool resume_complete, double pause = 0, double tail = 0) const {
    Json history = Json::array({{{"sleep", pause}},
                                {{"send", {{"type", "agent_message"}, {"content", "old answer"}}}},
                                {{"send", {{"type", "ask_message"},
                                           {"message_id", "h1"},
                                           {"questions", {{{"question", "Old Q?"}}}}}}},
                                {{"send", {{"type", "complete"}}}},
                                {{"sleep", tail}}});
    if (resume_complete) history.push_back({{"send", {{"type", "resume_complete"}}}});
    const fs::path file = root_.path() / "history.json";
    write_file(file, history.dump());
    return file;
  }

  // The agent's options for `c` (below): its history, and how it binds.
  std::vector<std::string> replaying_agent(const struct ReplayCase& c) const;

  // The login service with its control document.
  std::string start_login(const Json& control = Json::object()) {
    fs::path control_path = root_.path() / "login-control.json";
    write_file(control_path, control.dump());
    std::vector<std::string> argv{"/usr/bin/python3", fixture("login_service.py"), "--lifetime", "60",
                                  "--control", control_path.string(), "--log", login_log().string()};
    login_url_ = "http://127.0.0.1:" + start_fixture(argv, "login");
    return login_url_;
  }

  std::string start_files(const std::vector<std::string>& extra = {}) {
    fs::create_directories(upload_dir());
    std::vector<std::string> argv{"/usr/bin/python3", fixture("file_service.py"), "--port", "0", "--idle-timeout", "60",
                                  "--record-dir", upload_dir().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    files_url_ = "http://127.0.0.1:" + start_fixture(argv, "files");
    return files_url_;
  }

  const std::string& login_url() const { return login_url_; }

  // A saved login in HOME for the started login service.
  // `age_seconds` ago: 3600 or more makes it expired.
  void save_login(const std::string& access, const std::string& refresh, double age_seconds = 0) {
    Json doc = {{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", 3600},
                {"saved_at", static_cast<double>(std::time(nullptr)) - age_seconds},
                {"oauth_base_url", login_url_},
                {"client_id", "vornik-cli"}};
    fs::path file = home_ / ".vornik" / "oauth_tokens.json";
    write_file(file, doc.dump(2));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home_ / ".vornik", fs::perms::owner_all);
  }

  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                           {"HOME", home_.string()},
                                           {"LANG", "C.UTF-8"},
                                           {"VORNIK_NO_BROWSER", "1"}};
    if (!login_url_.empty()) env["VORNIK_OAUTH_BASE_URL"] = login_url_;
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan) env["ASAN_OPTIONS"] = asan;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // Starts `argv` with the world's environment and output files, in `cwd` (else the working
  // folder); the caller waits.
  void spawn(Child& child, std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
             const fs::path& cwd = {}) {
    child.start({.argv = std::move(argv),
                 .env = environment(env),
                 .cwd = cwd.empty() ? cwd_ : cwd,
                 .stdout_file = root_.path() / "stdout.txt",
                 .stderr_file = root_.path() / "stderr.txt"});
  }

  // Starts vornik; the caller waits.
  void spawn_vornik(Child& child, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{binary_dir() + "/bin/vornik"};
    argv.insert(argv.end(), args.begin(), args.end());
    spawn(child, std::move(argv), env);
  }

  RunResult collect(Child& child, std::chrono::milliseconds limit) {
    RunResult r;
    r.status = child.wait(limit);
    r.out = read_file(root_.path() / "stdout.txt");
    r.err = read_file(root_.path() / "stderr.txt");
    return r;
  }

  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                std::chrono::milliseconds limit = 30s) {
    Child child;
    spawn_vornik(child, args, env);
    return collect(child, limit);
  }

  std::string current_stdout() const { return read_file(root_.path() / "stdout.txt"); }

  // The records of a fixture's JSON-lines log.
  static std::vector<Json> log_records(const fs::path& path) {
    std::vector<Json> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // Messages the agent service received, in order.
  std::vector<Json> agent_received() const {
    std::vector<Json> out;
    for (auto& r : log_records(agent_log()))
      if (r.value("event", "") == "recv") out.push_back(r["message"]);
    return out;
  }

  std::vector<Json> agent_received_of_type(const std::string& type) const {
    std::vector<Json> out;
    for (auto& m : agent_received())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }

  // Whether the agent received a query before it sent its first binding.
  bool agent_got_query_before_binding() const {
    for (auto& r : log_records(agent_log())) {
      const std::string event = r.value("event", "");
      if (event == "bind") return false;
      if (event == "recv" && r["message"].value("type", "") == "query") return true;
    }
    return false;
  }

  std::vector<Json> agent_connects() const {
    std::vector<Json> out;
    for (auto& r : log_records(agent_log()))
      if (r.value("event", "") == "connect") out.push_back(r);
    return out;
  }

  // Polls until `done` holds or the limit passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

 private:
  std::string start_fixture(const std::vector<std::string>& argv, const std::string& name) {
    auto child = std::make_unique<Child>(Launch{.argv = argv,
                                                .name = "the " + name + " fixture",
                                                .env = environment({}),
                                                .cwd = root_.path(),
                                                .stderr_file = root_.path() / (name + ".stderr")});
    std::string port = child->read_port();
    fixtures_.push_back(std::move(child));
    return port;
  }

  vornik::test_support::TempDir root_;
  fs::path home_;
  fs::path cwd_;
  std::string agent_url_, login_url_, files_url_;
  std::vector<std::unique_ptr<Child>> fixtures_;
};

// How a run comes to a thread whose history the agent replays: given or not asked for (the
// service binds an existing thread anyway, at once or a while after the connection opened), with
// or without "resume_complete", at once or after a pause that follows the binding.
struct ReplayCase {
  const char* name;
  std::vector<std::string> args;   // of the run
  std::vector<std::string> agent;  // of the agent, besides --history
  bool resume_complete;
  double pause = 0;  // between the binding and the replay
  double tail = 0;   // between the replay and "resume_complete" or the answer to a query
  // The service binds a while after the connection opened: a run that asked for no thread has
  // sent its first query (or opened its prompt) by then.
  bool bound_late = false;
};

inline void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

inline const ReplayCase REPLAY_CASES[] = {
    {"GivenThreadResumeComplete", {"--thread-id", "T-OLD"}, {}, true},
    {"GivenThreadQuietPeriod", {"--thread-id", "T-OLD"}, {}, false},
    {"ThreadNotAskedFor", {}, {"--bind-existing", "T-OLD"}, true},
    // A run that asked for no thread may have sent its query before the binding: without
    // "resume_complete" only the service's quiet spell after the history ends the replay.
    {"ThreadNotAskedForQuietPeriod", {}, {"--bind-existing", "T-OLD"}, false, 0, 1.5},
    {"ReplayAfterAPause", {"--thread-id", "T-OLD"}, {}, false, 1.5},
    {"ThreadNotAskedForBoundLate", {}, {"--bind-existing", "T-OLD", "--bind-after", "1"}, true, 0, 1.0, true},
};

inline std::vector<std::string> World::replaying_agent(const ReplayCase& c) const {
  std::vector<std::string> agent{"--history", replayed_history(c.resume_complete, c.pause, c.tail).string()};
  agent.insert(agent.end(), c.agent.begin(), c.agent.end());
  return agent;
}

// A run that opened a thread with history and then asked "next": it ended well, the old answer
// came before the live one, and nothing answered the replayed question.
inline void expect_history_then_the_answer(const World& world, const ReplayCase& c, const RunResult& r) {
  ASSERT_EQ(r.status, 0) << r.all();
  const auto old_answer = r.out.find("old answer");
  const auto answer = r.out.find("You said: next");
  ASSERT_NE(answer, std::string::npos) << r.out;
  EXPECT_LT(old_answer, answer) << r.out;
  if (c.bound_late) {
    EXPECT_TRUE(world.agent_got_query_before_binding()) << r.all();
  }
  EXPECT_TRUE(world.agent_received_of_type("ask_message").empty()) << r.all();
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline std::string closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// A stand-in for the package installer: "python3" first on PATH, which writes its process id,
// starts a helper in its group (as an installer may), writes that one's id too, and works
// until it is ended. An installer left running shows in those two processes.
class SlowInstaller {
 public:
  explicit SlowInstaller(const fs::path& dir) : dir_(dir) {
    write_file(dir_ / "python3",
               "#!/bin/sh\n"
               "sleep 120 &\n"
               "echo $! > \"$STANDIN_DIR/helper.pid\"\n"
               "echo $$ > \"$STANDIN_DIR/installer.pid\"\n"
               "wait\n");
    fs::permissions(dir_ / "python3", fs::perms::owner_all);
  }
  // The environment of a run that finds it.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"STANDIN_DIR", dir_.string()}};
  }
  // Both processes once it runs (0 when it did not start within `limit`).
  pid_t installer(std::chrono::milliseconds limit = 20s) const {
    return vornik::test_support::read_pid_file(dir_ / "installer.pid", limit);
  }
  pid_t helper(std::chrono::milliseconds limit = 20s) const {
    return vornik::test_support::read_pid_file(dir_ / "helper.pid", limit);
  }
  // Nothing of it is left running (each checked for `limit`); without `helper_too`, only the
  // installer itself.
  void expect_ended(bool helper_too = true, std::chrono::milliseconds limit = 10s) const {
    const pid_t pids[] = {installer(0ms), helper(0ms)};
    for (const pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      if (pid == pids[0] || helper_too) {
        EXPECT_TRUE(vornik::test_support::ends_within(pid, limit)) << "process " << pid << " of the installer runs on";
      }
      ::kill(pid, SIGKILL);
    }
  }

 private:
  fs::path dir_;
};

// The token every run gets; no output may ever show it.
inline constexpr const char* TOKEN = "e2e-secret-token-9f3a";

inline void expect_no_secret(const RunResult& r, const std::vector<std::string>& secrets = {TOKEN}) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret in stdout:\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret in stderr:\n" << r.err;
  }
}

}  // namespace e2e
