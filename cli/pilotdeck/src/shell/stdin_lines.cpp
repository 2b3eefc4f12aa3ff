#include "shell/stdin_lines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/async.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex, bool is_prompt) : woken(ex), prompt(is_prompt) {}
  vornik::async::Event woken;
  bool prompt;
  bool interrupted = false;
  bool done = false;
  std::optional<std::string> line;
};

// What one read from standard input gave. On a terminal a read that gives nothing is Ctrl+D
// on an empty line: it ends that one read, and the terminal goes on.
enum class Read { data, end_of_read, end_of_input };

}  // namespace

// Loop side: the lines read so far and who waits for them. Reader side: a thread that waits
// for demand, then for standard input, and reads only what is there (so it never blocks in a
// read and can always be woken to stop).
struct StdinLines::Shared : std::enable_shared_from_this<StdinLines::Shared> {
  Shared(asio::any_io_executor ex, int input_fd)
      : executor(std::move(ex)), fd(input_fd), terminal(::isatty(input_fd) == 1) {}

  // ---- loop side ----
  asio::any_io_executor executor;
  std::string partial;
  // Lines read and not yet taken; an empty entry is an end of one read on a terminal (Ctrl+D
  // on an empty line), which ends only the read that takes it.
  std::deque<std::optional<std::string>> lines;
  // How many lines at the front were typed before the open prompt was shown: they wait for
  // the shell's next line, the prompt takes only what comes after them.
  std::size_t set_aside = 0;
  bool end_of_input = false;
  bool paused = false;
  std::list<Waiter> waiters;

  // The newest waiter that has not been served.
  Waiter* top() {
    for (auto it = waiters.rbegin(); it != waiters.rend(); ++it)
      if (!it->done) return &*it;
    return nullptr;
  }

  // Where the line for `w` is in `lines`, or lines.size() when there is none yet.
  std::size_t line_for(const Waiter& w) const { return w.prompt ? std::min(set_aside, lines.size()) : 0; }

  void deliver() {
    while (Waiter* w = top()) {
      const std::size_t at = line_for(*w);
      if (at < lines.size()) {
        w->line = std::move(lines[at]);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        if (at < set_aside) --set_aside;
      } else if (!end_of_input) {
        break;
      }
      w->done = true;
      w->woken.set();
    }
    update_demand();
  }

  void split_lines(std::string_view chunk) {
    partial += chunk;
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      partial.erase(0, nl + 1);
    }
  }

  void take(std::string chunk, Read what) {
    if (what == Read::data) {
      split_lines(chunk);
    } else {
      // A line typed without a line end before the end counts as one.
      if (!partial.empty()) lines.push_back(std::exchange(partial, {}));
      if (what == Read::end_of_read)
        lines.push_back(std::nullopt);
      else
        end_of_input = true;
    }
    deliver();
  }

  // A prompt about to be shown on a terminal: the lines typed before it (during the turn)
  // are not its answer. They are taken from the terminal now and kept for the shell's line.
  void set_aside_typed_lines() {
    if (!terminal) return;
    {
      std::lock_guard lock(mutex);
      char buf[4096];
      for (;;) {
        // Only whole lines count as waiting; each read returns at most one of them.
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        ssize_t got = ::read(fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(available)));
        if (got <= 0) break;
        split_lines(std::string_view(buf, static_cast<std::size_t>(got)));
      }
    }
    set_aside = lines.size();
  }

  // ---- shared with the reader thread ----
  const int fd;
  const bool terminal;
  std::mutex mutex;
  std::condition_variable cv;
  bool demand = false;
  bool stopping = false;
  int wake[2] = {-1, -1};
  std::thread reader;

  void update_demand() {
    Waiter* w = top();
    bool want = w && line_for(*w) >= lines.size() && !end_of_input && !paused;
    std::lock_guard lock(mutex);
    if (demand == want) return;
    demand = want;
    cv.notify_all();
    // A reader in poll() for a demand that is gone must look again.
    if (!want && wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  }

  static void run(std::shared_ptr<Shared> self) {
    char buf[65536];
    for (;;) {
      {
        std::unique_lock lock(self->mutex);
        self->cv.wait(lock, [&] { return self->stopping || self->demand; });
        if (self->stopping) return;
      }
      pollfd fds[2] = {{self->fd, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        self->post({}, Read::end_of_input);
        return;
      }
      if (fds[1].revents) {
        char drain[64];
        while (::read(self->wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      std::string chunk;
      bool failed = false;
      {
        std::lock_guard lock(self->mutex);
        // The demand may have gone (a form took the terminal) while poll waited.
        if (self->stopping) return;
        if (!self->demand) continue;
        int available = 0;
        if (::ioctl(self->fd, FIONREAD, &available) != 0 || available <= 0) available = sizeof buf;
        ssize_t got;
        do {
          got = ::read(self->fd, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(available)));
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // nothing after all
        if (got > 0) chunk.assign(buf, static_cast<std::size_t>(got));
        failed = got < 0;
        // Taken at once, so the reader waits for the loop to ask again.
        self->demand = false;
      }
      // A terminal goes on after Ctrl+D; an error, or the end of a pipe or file, is final.
      if (!chunk.empty()) {
        self->post(std::move(chunk), Read::data);
      } else if (self->terminal && !failed) {
        self->post({}, Read::end_of_read);
      } else {
        self->post({}, Read::end_of_input);
        return;
      }
    }
  }

  void post(std::string chunk, Read what) {
    std::weak_ptr<Shared> weak = weak_from_this();
    asio::post(executor, [weak, chunk = std::move(chunk), what]() mutable {
      if (auto self = weak.lock()) self->take(std::move(chunk), what);
    });
  }
};

StdinLines::StdinLines(asio::any_io_executor executor, int fd) : shared_(std::make_shared<Shared>(executor, fd)) {
  if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
  // The thread never takes SIGINT: Ctrl+C belongs to the loop's handler.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  shared_->reader = std::thread(&Shared::run, shared_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

StdinLines::~StdinLines() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  (void)!::write(shared_->wake[1], "x", 1);
  shared_->reader.join();
  ::close(shared_->wake[0]);
  ::close(shared_->wake[1]);
  shared_->wake[0] = shared_->wake[1] = -1;
}

asio::awaitable<std::optional<std::string>> StdinLines::read_line(bool prompt) {
  auto shared = shared_;
  auto it = shared->waiters.emplace(shared->waiters.end(), shared->executor, prompt);
  struct Leave {
    std::shared_ptr<Shared> shared;
    std::list<Waiter>::iterator it;
    ~Leave() {
      shared->waiters.erase(it);
      shared->deliver();
    }
  } leave{shared, it};
  shared->deliver();
  co_await it->woken.wait();
  if (it->interrupted) throw PromptInterrupted();
  co_return std::move(it->line);
}

asio::awaitable<std::string> StdinLines::ask(console::Console& console, std::string prompt,
                                             std::optional<std::string> default_answer) {
  shared_->set_aside_typed_lines();
  console.print(console::prompt_markup(prompt, default_answer), "");
  console.flush();  // the question must be on screen before the answer is read
  std::optional<std::string> line;
  {
    struct Resume {
      StdinLines& lines;
      bool was_paused;
      explicit Resume(StdinLines& l) : lines(l), was_paused(l.paused()) { lines.pause(false); }
      ~Resume() { lines.pause(was_paused); }
    } resume{*this};
    auto op = read_line(true);
    line = co_await std::move(op);
  }
  if (!line) {
    // Ctrl+D ends the read without the line end that Enter would have echoed.
    if (shared_->terminal) console.print("");
    throw console::EndOfInputError();
  }
  if (line->empty() && default_answer) co_return *default_answer;
  co_return std::move(*line);
}

asio::awaitable<std::string> StdinLines::read_shell_line(std::function<void(std::string_view bytes)> out,
                                                         std::string placeholder) {
  std::optional<std::string> line;
  for (;;) {
    if (!placeholder.empty()) out("\n" + placeholder + "\n");
    out("\n> ");
    try {
      auto op = read_line(false);
      line = co_await std::move(op);
      break;
    } catch (const PromptInterrupted&) {
      // Ctrl+C on a terminal: the terminal dropped the line being typed, and the notice about
      // it went below the prompt. The prompt comes again, for a line typed from scratch.
      shared_->partial.clear();
    }
  }
  if (!line) {
    // Nothing echoed an answer to the prompt: end its line, so the output ends with one.
    out("\n");
    throw console::EndOfInputError();
  }
  co_return std::move(*line);
}

bool StdinLines::interrupt() {
  auto give_way = [this](Waiter& w) {
    w.interrupted = true;
    w.done = true;
    w.woken.set();
    shared_->update_demand();
    return true;
  };
  for (auto it = shared_->waiters.rbegin(); it != shared_->waiters.rend(); ++it)
    if (!it->done && it->prompt) return give_way(*it);
  // No prompt waits: on a terminal the shell's own line starts over (read_shell_line).
  if (shared_->terminal)
    for (auto it = shared_->waiters.rbegin(); it != shared_->waiters.rend(); ++it)
      if (!it->done) return give_way(*it);
  return false;
}

bool StdinLines::paused() const { return shared_->paused; }

void StdinLines::pause(bool paused) {
  shared_->paused = paused;
  shared_->update_demand();
}

}  // namespace vornik::pilotdeck
