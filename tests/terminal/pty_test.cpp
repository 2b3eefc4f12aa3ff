// Drives the line editor through a real pseudo terminal and checks the terminal comes back
// the way it was.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

class PtyChild {
 public:
  explicit PtyChild(const char* mode) {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      if (slave_ > 2) close(slave_);
      execl(PTY_READER, PTY_READER, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool ok() const { return pid_ > 0; }

  void send(std::string_view s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

  // Reads until `needle` shows up in everything read so far; generous limit so a loaded
  // machine does not fail the test.
  bool wait_for(std::string_view needle, std::size_t from = 0, int timeout_ms = 20000) {
    while (output.find(needle, from) == std::string::npos) {
      struct pollfd p {master_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void signal(int sig) { kill(pid_, sig); }

  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  bool slave_cooked() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }

  std::string output;

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
};

TEST(PtyLineEditor, ReadsLineAndRestoresTerminal) {
  PtyChild child("line");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("TOOLBAR"));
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
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for("TOOLBAR"));
    child.send("abc\x03");
    ASSERT_TRUE(child.wait_for("COOKED:1"));
    EXPECT_NE(child.output.find("INTERRUPT"), std::string::npos);
  }
  {
    PtyChild child("line");
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.wait_for("TOOLBAR"));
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

TEST(PtyLineEditor, SigtermWhileRawRestoresTerminal) {
  PtyChild child("line");
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.wait_for("TOOLBAR"));
  EXPECT_FALSE(child.slave_cooked());
  child.signal(SIGTERM);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(child.slave_cooked());
}

}  // namespace
