// A saved-sessions file that is damaged, not a file, not writable or on a full disk, and many
// runs sharing one file: the run goes on, no record is lost and the user is told.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "e2e_support.hpp"

namespace e2e {
namespace {

// Three records as a previous run would have written them.
std::string seeded_store() {
  Json records = Json::array();
  for (int i = 1; i <= 3; ++i) {
    records.push_back({{"thread_id", "old-" + std::to_string(i)},
                       {"created_at", "2024-01-0" + std::to_string(i) + "T10:00:00+00:00"},
                       {"endpoint", "ws://old.example"},
                       {"user_id", "someone"},
                       {"language", "en"},
                       {"cwd", "/tmp"},
                       {"branch", "-"},
                       {"conversation", "title " + std::to_string(i)},
                       {"updated_at", "2024-01-0" + std::to_string(i) + "T10:00:00+00:00"}});
  }
  return records.dump(2);
}

// The thread named by the closing hint "thread_id=<id> | reuse with ...".
std::string thread_of(const std::string& out) {
  const std::string mark = "thread_id=";
  const auto at = out.find(mark);
  if (at == std::string::npos) return {};
  const auto start = at + mark.size();
  const auto end = out.find(" | reuse with", start);
  return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

std::vector<std::string> thread_ids_in(const fs::path& file) {
  std::vector<std::string> ids;
  for (const auto& record : Json::parse(read_file(file))) ids.push_back(record.value("thread_id", ""));
  return ids;
}

class SessionsFault : public ::testing::Test {
 protected:
  void SetUp() override {
    world.start_login();
    url = world.start_agent();
    store = world.root() / "store" / "sessions.json";
    fs::create_directories(store.parent_path());
  }

  RunResult query() {
    RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "hello"}, {{"VORNIK_MEMLOG", store.string()}});
    expect_no_secret(r);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
    return r;
  }

  // The run could not write: its warning names the file and the old content is untouched.
  void expect_unchanged_with_warning(const RunResult& r, const std::string& before) {
    EXPECT_NE(r.err.find("warning: the saved sessions were not updated"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find(store.string()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(store), before);
  }

  World world;
  std::string url;
  fs::path store;
};

struct Damaged {
  const char* name;
  std::string text;
};
void PrintTo(const Damaged& c, std::ostream* os) { *os << c.name; }

class DamagedStore : public SessionsFault, public ::testing::WithParamInterface<Damaged> {};

// What cannot be read is kept aside byte for byte, never overwritten, and a new file starts.
TEST_P(DamagedStore, IsKeptAsideAndANewFileStarts) {
  write_file(store, GetParam().text);
  RunResult r = query();
  EXPECT_NE(r.err.find("could not be read; kept it as"), std::string::npos) << r.all();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(store.parent_path()))
    if (entry.path().filename().string().starts_with("sessions.json.corrupt-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), GetParam().text);
  EXPECT_EQ(thread_ids_in(store), std::vector<std::string>{thread_of(r.out)});
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStore,
                         ::testing::Values(Damaged{"Truncated", seeded_store().substr(0, seeded_store().size() / 2)},
                                           Damaged{"NotJson", "these are not the sessions you are looking for\n"},
                                           Damaged{"BareValue", "42"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsFault, DirectoryInPlaceOfTheFileIsLeftAlone) {
  fs::create_directories(store / "inside");
  RunResult r = query();
  EXPECT_NE(r.err.find("warning: the saved sessions were not updated"), std::string::npos) << r.all();
  EXPECT_TRUE(fs::is_directory(store / "inside"));
}

TEST_F(SessionsFault, ReadOnlyFileIsReplacedKeepingItsRecordsAndMode) {
  write_file(store, seeded_store());
  fs::permissions(store, fs::perms::owner_read);
  RunResult r = query();
  auto ids = thread_ids_in(store);
  ASSERT_EQ(ids.size(), 4u) << read_file(store);
  EXPECT_EQ(ids[0], thread_of(r.out));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read);
}

TEST_F(SessionsFault, ReadOnlyFolderKeepsTheOldFileAndWarns) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which writes into read-only folders anyway";
  write_file(store, seeded_store());
  const std::string before = read_file(store);
  fs::permissions(store.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  RunResult r = query();
  fs::permissions(store.parent_path(), fs::perms::owner_all);
  expect_unchanged_with_warning(r, before);
}

// A 64 KiB tmpfs filled to the last block.
class FullDisk : public SessionsFault {
 protected:
  void SetUp() override {
    SessionsFault::SetUp();
    mount_point = world.root() / "small";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "); the full-disk case needs root in a machine that allows mounts";
    mounted = true;
    store = mount_point / "sessions.json";
    write_file(store, seeded_store());
    write_file(mount_point / "sessions.json.lock", "");
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  fs::path mount_point;
  bool mounted = false;
};

TEST_F(FullDisk, KeepsTheOldFileAndWarns) {
  const std::string before = read_file(store);
  RunResult r = query();
  expect_unchanged_with_warning(r, before);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  for (const auto& entry : fs::directory_iterator(mount_point))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sessions.json.tmp-")) << "temporary file left behind";
}

// A run stuck while holding the lock (here: this test) costs another run a few seconds and a
// warning naming the lock file; the answer, the exit and the old file are unharmed.
TEST_F(SessionsFault, StuckLockHolderDelaysTheExitOnlyBriefly) {
  write_file(store, seeded_store());
  const std::string before = read_file(store);
  const std::string lock_path = store.string() + ".lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "hello"}, {{"VORNIK_MEMLOG", store.string()}}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(held);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
  EXPECT_LT(took, 30s);
  EXPECT_NE(r.err.find("warning: the saved sessions were not updated"), std::string::npos) << r.all();
  EXPECT_NE(r.err.find("'" + lock_path + "' is held by another process"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(store), before);
}

// The service names the thread: a thread called like one of the program's own files gets a
// folder of its own for its generated files, and those files stay as they were (a later
// login and every later run still find them).
TEST(ThreadNamedLikeOwnFile, GetsItsOwnFolderAndTheFilesAreUntouched) {
  for (const std::string thread : {"sessions.json", "oauth_tokens.json", ".env"}) {
    SCOPED_TRACE(thread);
    World world;
    world.start_login();
    Json report = {{"type", "file_monitor"}, {"file_type", "json"}, {"file_path", "r.json"}, {"content", {{"a", 1}}}};
    const std::string url = world.start_agent({{"file", {{{"send", report}}, {{"send", {{"type", "complete"}}}}}}});
    const fs::path own = world.home() / ".vornik";
    fs::create_directories(own);
    write_file(own / ".env", "VORNIK_LANGUAGE=en\n");
    world.save_login("saved-access", "saved-refresh");
    const std::string login_before = read_file(own / "oauth_tokens.json");
    RunResult r = world.run({"--url", url, "--token", TOKEN, "--thread-id", thread, "--query", "file please"});
    expect_no_secret(r);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    const fs::path folder = own / ("thread-" + thread) / "generated_files";
    ASSERT_TRUE(fs::is_directory(folder)) << r.all();
    EXPECT_NE(r.out.find("(" + fs::canonical(folder).string() + "/"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(own / "oauth_tokens.json"), login_before);
    EXPECT_EQ(read_file(own / ".env"), "VORNIK_LANGUAGE=en\n");
    ASSERT_TRUE(fs::is_regular_file(own / "sessions.json"));
    EXPECT_EQ(thread_ids_in(own / "sessions.json"), std::vector<std::string>{thread});
  }
}

// Twenty one-shot runs at once in one HOME: the change lock must keep every thread.
TEST_F(SessionsFault, ConcurrentRunsAllRecordTheirThreads) {
  constexpr int RUNS = 20;
  std::vector<std::unique_ptr<Child>> children;
  const fs::path work = world.root() / "work";
  for (int i = 0; i < RUNS; ++i) {
    const std::string n = std::to_string(i);
    children.push_back(std::make_unique<Child>(
        Launch{.argv = {binary_dir() + "/bin/vornik", "--url", url, "--token", TOKEN, "--query", "hello " + n},
               .env = world.environment({}),
               .cwd = work,
               .stdout_file = world.root() / ("out-" + n),
               .stderr_file = world.root() / ("err-" + n)}));
  }
  std::set<std::string> threads;
  for (int i = 0; i < RUNS; ++i) {
    const std::string n = std::to_string(i);
    RunResult r;
    r.status = children[i]->wait(90s);
    r.out = read_file(world.root() / ("out-" + n));
    r.err = read_file(world.root() / ("err-" + n));
    expect_no_secret(r);
    ASSERT_EQ(r.status, 0) << "run " << n << "\n" << r.all();
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    std::string thread = thread_of(r.out);
    ASSERT_FALSE(thread.empty()) << r.out;
    threads.insert(thread);
  }
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(RUNS));
  auto stored = thread_ids_in(world.home() / ".vornik" / "sessions.json");
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), threads);
  EXPECT_EQ(stored.size(), threads.size());
}

}  // namespace
}  // namespace e2e
