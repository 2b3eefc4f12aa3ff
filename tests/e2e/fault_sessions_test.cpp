// A saved-sessions file that is damaged, not a file, not writable or on a full disk, and many
// runs sharing one file: the run goes on, no record is lost and the user is told.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include "memlog/memlog.hpp"

#include "e2e_support.hpp"
#include "odd_files.hpp"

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

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A device (VORNIK_MEMLOG=/dev/null is a common way to switch history off), a FIFO, a socket
// or a folder, at the path or at the end of a link: the run answers at once with one warning,
// though the thread is bound and titled, and nothing there or beside it changes.
TEST_F(SessionsFault, PathThatIsNoRegularFileGetsOneWarningAndTheRunGoesOn) {
  url = world.start_agent({{"hello",
                            {{{"send", {{"type", "topic_message"}, {"title", "A title"}}}},
                             {{"echo", true}},
                             {{"send", {{"type", "complete"}}}}}}});
  int n = 0;
  for (const vornik::test_support::OddFile& c : vornik::test_support::odd_files()) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + (linked ? " behind a link" : ""));
      const fs::path folder = world.root() / ("case-" + std::to_string(n++));
      const fs::path path = folder / "sessions.json";
      const fs::path target = linked ? folder / "elsewhere" / "odd" : path;
      fs::create_directories(target.parent_path());
      if (!c.make(target)) {
        std::cout << "cannot make " << c.kind << " here: " << std::strerror(errno) << "\n";
        continue;
      }
      if (linked) fs::create_symlink(target, path);
      const auto before = vornik::test_support::node_of(target);
      const auto names_before = names_in(target.parent_path());

      const auto start = std::chrono::steady_clock::now();
      RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "hello"}, {{"VORNIK_MEMLOG", path.string()}});
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      ASSERT_EQ(r.status, 0) << r.all();
      EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
      EXPECT_EQ(count_of(r.err, "warning"), 1u) << r.err;
      EXPECT_NE(r.err.find("vornik: warning: saved sessions file '" + path.string() + "'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string(c.kind) + ", not a regular file"), std::string::npos) << r.err;

      EXPECT_EQ(vornik::test_support::node_of(target), before);
      EXPECT_EQ(names_in(target.parent_path()), names_before) << "a lock or temporary file was made beside it";
    }
  }
}

// A FIFO at the default path holds neither the shell's start nor its /resume: the picker
// finds no sessions and the shell answers on.
TEST_F(SessionsFault, FifoAtTheStorePathDoesNotFreezeTheShell) {
  const fs::path fifo = world.home() / ".vornik" / "sessions.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path input = world.root() / "input.txt";
  write_file(input, "/resume\nhello\n/exit\n");
  Child child;
  world.spawn(child, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + input.string(), binary_dir() + "/bin/vornik", "--url",
                      url, "--token", TOKEN});
  RunResult r = world.collect(child, 30s);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("You said: hello"), std::string::npos) << r.all();
  EXPECT_EQ(count_of(r.err, "warning"), 1u) << r.err;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The service's texts are kept bounded: a giant title is stored shortened, and a thread id
// past the bound is used but neither stored nor echoed by the closing hint (once it was
// printed three times); one warning says so.
TEST_F(SessionsFault, ServiceTextsAreStoredAndShownBounded) {
  const std::string title(3'000'000, 'T');
  const std::string long_id(5'000'000, 'i');
  url = world.start_agent(
      {{"title", {{{"send", {{"type", "topic_message"}, {"title", title}}}}, {{"echo", true}}, {{"send", {{"type", "complete"}}}}}},
       {"long id",
        {{{"send", {{"type", "metadata"}, {"thread_id", long_id}, {"is_new", true}}}},
         {{"send", {{"type", "topic_message"}, {"title", "short"}}}},
         {{"echo", true}},
         {{"send", {{"type", "complete"}}}}}}});
  const std::map<std::string, std::string> env{{"VORNIK_MEMLOG", store.string()}};
  RunResult titled = world.run({"--url", url, "--token", TOKEN, "--query", "title"}, env);
  ASSERT_EQ(titled.status, 0) << titled.err;
  EXPECT_EQ(titled.err.find("warning"), std::string::npos) << titled.err;
  Json records = Json::parse(read_file(store));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["conversation"], std::string(vornik::memlog::MAX_TITLE_BYTES, 'T') + "\u2026");

  RunResult r = world.run({"--url", url, "--token", TOKEN, "--query", "long id"}, env);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("You said: long id"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("reuse with --thread-id"), std::string::npos) << "the hint echoes the long id";
  EXPECT_LT(r.out.size() + r.err.size(), 100'000u);
  EXPECT_EQ(count_of(r.err, "warning"), 1u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("the thread id the service gave is 5000000 bytes long (more than 256)"), std::string::npos)
      << r.err.substr(0, 2000);
  // The connection's first binding (a fresh thread) is stored; the long one is not.
  EXPECT_LT(read_file(store).size(), 10'000u);
  for (const std::string& id : thread_ids_in(store)) EXPECT_NE(id, long_id);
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
