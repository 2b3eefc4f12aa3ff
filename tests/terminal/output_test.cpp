#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "terminal/terminal.hpp"

namespace vornik::terminal {
namespace {

// Standard error pointed at a file for the test's lifetime.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::cerr.flush();
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Without a terminal the output writes straight to the descriptor: lines that threads write
// at once, on standard error, each arrive whole and in each thread's order.
TEST(Output, LinesFromSeveralThreadsArriveWholeWithoutATerminal) {
  test_support::TempDir dir;
  CapturedStderr captured(dir.path() / "stderr.txt");
  {
    Output output;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &output] {
        for (int i = 0; i < 300; ++i) {
          if (t == 0) {
            output.write("writer " + std::to_string(i) + " whole\n", OutputStream::standard_error);
          } else {
            output.write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n",
                         OutputStream::standard_error);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  captured.restore();
  const std::regex writer_line(R"(writer (\d+) whole)");
  const std::regex stream_line(R"(thread (\d) line (\d+))");
  std::map<int, int> next;  // per writer: the number its next line must carry
  std::istringstream lines(captured.text());
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    int who = 0, number = 0;
    if (std::regex_match(line, m, writer_line)) {
      number = std::stoi(m[1]);
    } else if (std::regex_match(line, m, stream_line)) {
      who = std::stoi(m[1]);
      number = std::stoi(m[2]);
    } else {
      ADD_FAILURE() << "a broken line: " << line;
      continue;
    }
    EXPECT_EQ(number, next[who]) << "out of order: " << line;
    next[who] = number + 1;
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 300) << "lines lost from writer " << t;
}

}  // namespace
}  // namespace vornik::terminal
