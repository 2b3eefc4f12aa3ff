// Runs bin/vornik on a pseudo terminal (so the line editor and the inline forms are used), or
// with standard input from a file (the plain shell).
#pragma once

#include <pty.h>
#include <sys/ioctl.h>

#include <regex>

#include "e2e_support.hpp"

namespace e2e {

class PtyVornik {
 public:
  PtyVornik(World& world, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = env;
    all.emplace("TERM", "xterm-256color");
    std::vector<std::string> envv = world.environment(all);
    std::vector<std::string> argv{binary_dir() + "/bin/vornik"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path cwd = world.root() / "work";
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envv) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master_);
      if (slave > 2) ::close(slave);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGINT, SIG_DFL);
      ::execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    ::close(slave);
  }
  ~PtyVornik() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void send(std::string_view keys) {
    // Keys one write at a time, as a person types them: a burst could split an escape sequence.
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Output so far with escape sequences removed.
  std::string text() {
    pump(0);
    static const std::regex ansi("\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78]|\r");
    return std::regex_replace(raw_, ansi, "");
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

  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump(20);
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

 private:
  void pump(int timeout_ms) {
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      raw_.append(buf, static_cast<std::size_t>(n));
      timeout_ms = 0;
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string raw_;
};

}  // namespace e2e
