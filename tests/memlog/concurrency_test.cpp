// Several vornik processes writing one store at the same moment.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_home.hpp"
#include "test_process.hpp"

namespace {

using memlog_test::TempHome;
using vornik::memlog::Json;
using vornik::memlog::StoreError;
using vornik::memlog::VornikMemlog;
using Clock = std::chrono::steady_clock;

class Concurrency : public TempHome {};

TEST_F(Concurrency, TwentyWriterProcessesLoseNoRecord) {
  constexpr int kWriters = 20;
  constexpr int kPerWriter = 5;
  int start_pipe[2];
  ASSERT_EQ(::pipe(start_pipe), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(vornik::test_support::fork_child([&] {
      ::close(start_pipe[1]);
      char go;
      (void)::read(start_pipe[0], &go, 1);  // all start together when the pipe closes
      try {
        VornikMemlog store;
        for (int i = 0; i < kPerWriter; ++i) {
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
          store.upsert_session({.thread_id = id, .endpoint = "e", .user_id = "u", .language = "en"});
          store.update_conversation(id, "title " + id);
        }
      } catch (...) {
        return 1;
      }
      return 0;
    }));
  }
  ::close(start_pipe[0]);
  ::close(start_pipe[1]);
  for (const pid_t pid : children) EXPECT_EQ(vornik::test_support::wait_exit(pid, std::chrono::seconds(60)), 0);

  const Json all = Json::parse(read(store_path()));
  std::set<std::string> ids;
  for (const auto& r : all) {
    ids.insert(r["thread_id"].get<std::string>());
    EXPECT_EQ(r["conversation"], "title " + r["thread_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(all.size(), ids.size());
  for (const auto& e : std::filesystem::directory_iterator(store_path().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Another holder of the store's lock file (a descriptor of its own is one, as another
// process would be).
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& store)
      : fd_(::open((store.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

// A stuck holder (it changes nothing) makes a change give up after a few seconds, with an
// error naming the lock file, and the file as it was.
TEST_F(Concurrency, StuckLockHolderMakesAChangeGiveUpLeavingTheFile) {
  VornikMemlog store;
  store.upsert_session({.thread_id = "kept", .endpoint = "e", .user_id = "u", .language = "en"});
  const std::string before = read(store_path());
  HeldLock held(store_path());
  for (int change = 0; change < 2; ++change) {
    SCOPED_TRACE(change);
    const auto start = Clock::now();
    try {
      if (change == 0) store.upsert_session({.thread_id = "new", .endpoint = "e", .user_id = "u", .language = "en"});
      else store.update_conversation("kept", "a title");
      ADD_FAILURE() << "the change went through a held lock";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + store_path().string() + ".lock' is held by another process"),
                std::string::npos)
          << e.what();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(read(store_path()), before);
  }
  // The records are still there to read.
  EXPECT_EQ(store.list_sessions().size(), 1u);
}

// A holder that keeps changing the file is a live writer: the change waits past the stall
// bound for it and then goes through.
TEST_F(Concurrency, BusyLockHolderIsWaitedFor) {
  VornikMemlog store;
  store.upsert_session({.thread_id = "first", .endpoint = "e", .user_id = "u", .language = "en"});
  std::optional<HeldLock> held(std::in_place, store_path());
  std::thread writer([&] {
    // Four seconds of changes, one every 200 ms, under the lock; then it is let go.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write(store_path(), read(store_path()) + " ");
    }
    held.reset();
  });
  const auto start = Clock::now();
  EXPECT_NO_THROW(store.upsert_session({.thread_id = "second", .endpoint = "e", .user_id = "u", .language = "en"}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3500));
  writer.join();
  EXPECT_EQ(store.list_sessions().size(), 2u);
}

}  // namespace
