// Several vornik processes writing one store at the same moment.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_home.hpp"
#include "test_process.hpp"

namespace {

using memlog_test::TempHome;
using vornik::memlog::Json;
using vornik::memlog::VornikMemlog;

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

}  // namespace
