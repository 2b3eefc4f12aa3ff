// Store files and homes a careless host or a hostile peer leaves behind: deep nesting,
// temporary files of killed writers, a home that is missing or not named.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "odd_files.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using memlog_test::TempHome;
using vornik::test_support::FileNode;
using vornik::test_support::node_of;
using vornik::test_support::OddFile;
using vornik::memlog::Json;
using vornik::memlog::StoreError;
using vornik::memlog::VornikMemlog;

using namespace std::chrono_literals;

// A store file of one record whose member "x" nests `levels` arrays; the file's deepest
// nesting is levels + 2 (the array of records and the record).
std::string nested_store(std::size_t levels) {
  return R"([{"thread_id": "deep", "updated_at": 5, "x": )" + std::string(levels, '[') +
         std::string(levels, ']') + "}]";
}

class Hostile : public TempHome {
 protected:
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void age(const fs::path& p, int seconds) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    timeval times[2] = {now, now};
    times[0].tv_sec -= seconds;
    times[1].tv_sec -= seconds;
    ASSERT_EQ(::lutimes(p.c_str(), times), 0);
  }
};

TEST_F(Hostile, NestingPastTheLimitIsSetAsideLikeAnUnreadableFile) {
  // 98 levels in the record make the deepest nesting exactly 100: still a store.
  write(store_path(), nested_store(98));
  ASSERT_EQ(VornikMemlog().list_sessions().size(), 1u);

  for (std::size_t levels : {99u, 20000u, 100000u}) {
    SCOPED_TRACE(levels);
    fs::remove_all(store_path().parent_path());
    const std::string hostile = nested_store(levels);
    write(store_path(), hostile);
    VornikMemlog store = warning_store();
    EXPECT_TRUE(store.load_entries().empty());
    EXPECT_TRUE(store.list_sessions().empty());

    taken_warnings();
    store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
    EXPECT_THAT(taken_warnings(), ::testing::HasSubstr("could not be read"));
    // The new file holds the new record alone; the old one is kept whole beside it.
    const Json now = Json::parse(read(store_path()));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0]["thread_id"], "t");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(store_path().parent_path()))
      if (e.path().filename().string().starts_with("sessions.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), hostile);
  }
}

TEST_F(Hostile, StaleTemporaryFilesOfKilledWritersAreRemovedOnTheNextWrite) {
  const fs::path folder = store_path().parent_path();
  write(store_path(), R"([{"thread_id": "t1", "updated_at": 5}])");
  const std::string big(1 << 20, 'x');
  struct Entry {
    std::string name;
    int age_seconds;
    bool kept;
  };
  const std::vector<Entry> entries = {
      {"sessions.json.tmp-aB3xY9", 120, false},  // a killed writer's, two minutes old
      {"sessions.json.tmp-Zz0000", 3600, false},
      {"sessions.json.tmp-fresh1", 5, true},     // another writer may still be filling it
      {"sessions.json.tmp-toolong1", 3600, true},  // not a name this store makes
      {"other.json.tmp-aB3xY9", 3600, true},     // another store's
      {"sessions.json.corrupt-20200101T000000Z", 3600, true},
  };
  for (const auto& e : entries) {
    write(folder / e.name, big);
    age(folder / e.name, e.age_seconds);
  }
  // A folder and a link under the store's own pattern are not its temporary files.
  fs::create_directory(folder / "sessions.json.tmp-dir000");
  age(folder / "sessions.json.tmp-dir000", 3600);
  write(home_ / "outside", "keep");
  fs::create_symlink(home_ / "outside", folder / "sessions.json.tmp-link00");
  age(folder / "sessions.json.tmp-link00", 3600);

  VornikMemlog store;
  store.upsert_session({.thread_id = "t2", .endpoint = "e", .user_id = "u"});

  std::vector<std::string> expected = {"sessions.json", "sessions.json.lock", "sessions.json.tmp-dir000",
                                       "sessions.json.tmp-link00"};
  for (const auto& e : entries)
    if (e.kept) expected.push_back(e.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_EQ(read(home_ / "outside"), "keep");

  // update_conversation writes too, and cleans the same way.
  write(folder / "sessions.json.tmp-qqqqqq", big);
  age(folder / "sessions.json.tmp-qqqqqq", 61 * 60);
  store.update_conversation("t2", "Title");
  EXPECT_FALSE(fs::exists(folder / "sessions.json.tmp-qqqqqq"));
}

TEST_F(Hostile, MissingHomeIsReportedNotCreated) {
  const fs::path missing = home_ / "gone" / "home";
  env().set("HOME", missing.string());
  VornikMemlog store;
  EXPECT_EQ(store.path(), missing / ".vornik/sessions.json");
  EXPECT_TRUE(store.list_sessions().empty());
  try {
    store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(missing.string()));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("does not exist"));
  }
  EXPECT_FALSE(fs::exists(home_ / "gone"));

  // The same through VORNIK_MEMLOG with "~"; a path of its own is created as given.
  env().set("VORNIK_MEMLOG", "~/s.json");
  EXPECT_THROW(VornikMemlog().upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"}), StoreError);
  EXPECT_FALSE(fs::exists(home_ / "gone"));
  env().set("VORNIK_MEMLOG", (home_ / "own" / "dir" / "s.json").string());
  VornikMemlog().upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
  EXPECT_TRUE(fs::is_regular_file(home_ / "own" / "dir" / "s.json"));
}

TEST_F(Hostile, HomeThatIsAFileIsReportedAsNotAFolder) {
  const fs::path file = home_ / "plain-file";
  write(file, "x");
  env().set("HOME", file.string());
  try {
    VornikMemlog().upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("the home folder " + file.string() + " is not a folder"));
  }
  EXPECT_EQ(read(file), "x");
}

// A working folder or a branch name need not be UTF-8, and the file must be: the record is
// saved with U+FFFD in place of each bad part, and matched again by the same texts.
TEST_F(Hostile, TextsThatAreNotUtf8AreSavedWithReplacementCharacters) {
  VornikMemlog store;
  store.upsert_session({.thread_id = "t\xff",
                        .endpoint = "ws://h/\xc0\xaf",
                        .user_id = "u\xe9",
                        .language = "en\xed\xa0\x80",
                        .cwd = "/work/dir-\xff\xfe",
                        .branch = "caf\xe9-latin1",
                        .conversation = "title \xf0\x9f"});
  Json saved = Json::parse(read(store_path()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["thread_id"], "t\uFFFD");
  EXPECT_EQ(saved[0]["endpoint"], "ws://h/\uFFFD\uFFFD");
  EXPECT_EQ(saved[0]["user_id"], "u\uFFFD");
  EXPECT_EQ(saved[0]["language"], "en\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(saved[0]["cwd"], "/work/dir-\uFFFD\uFFFD");
  EXPECT_EQ(saved[0]["branch"], "caf\uFFFD-latin1");
  EXPECT_EQ(saved[0]["conversation"], "title \uFFFD");

  store.update_conversation("t\xff", "new \xfe");
  store.upsert_session({.thread_id = "t\xff", .endpoint = "ws://h/\xc0\xaf", .user_id = "u\xe9", .language = "en"});
  saved = Json::parse(read(store_path()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["conversation"], "new \uFFFD");
  EXPECT_EQ(store.list_sessions({.endpoint = "ws://h/\xc0\xaf", .user_id = "u\uFFFD"}).size(), 1u);
}

// The password of an agent address never reaches the file; the endpoint filter matches the
// address with or without it, and records saved with one before.
TEST_F(Hostile, EndpointIsStoredWithoutItsPassword) {
  struct Case {
    std::string endpoint;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"wss://user:s3cr%40t@agent.example:8443/ws?x=1", "wss://user@agent.example:8443/ws?x=1"},
      {"ws://user:pa:ss@h/p", "ws://user@h/p"},
      {"ws://:only-password@h", "ws://@h"},
      {"ws://user@h/path@x", "ws://user@h/path@x"},
      {"ws://h:8080/a:b@c", "ws://h:8080/a:b@c"},
      {"ws://a@b:pw@h/", "ws://a@b@h/"},
      {"user:pw@h:1", "user@h:1"},
      {"ws://h", "ws://h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(vornik::memlog::stored_endpoint(c.endpoint), c.stored);
    VornikMemlog store;
    store.upsert_session({.thread_id = "t", .endpoint = c.endpoint, .user_id = "u"});
    EXPECT_EQ(Json::parse(read(store_path()))[0]["endpoint"], c.stored);
    EXPECT_EQ(store.list_sessions({.endpoint = c.endpoint}).size(), 1u);
    EXPECT_EQ(store.list_sessions({.endpoint = c.stored}).size(), 1u);
  }
  write(store_path(), R"([{"thread_id": "old", "endpoint": "ws://user:pw@h/p", "user_id": "u"}])");
  VornikMemlog store;
  EXPECT_EQ(store.list_sessions({.endpoint = "ws://user:other@h/p", .user_id = "u"}).size(), 1u);
  EXPECT_EQ(store.list_sessions({.endpoint = "ws://someone@h/p", .user_id = "u"}).size(), 0u);
}

// A store file kept elsewhere and linked in (a managed dotfile) stays a link: the file it
// names is replaced, in one step, and the lock and temporary files are that file's.
TEST_F(Hostile, LinkedStoreFileStaysLinked) {
  const fs::path dotfiles = home_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(store_path().parent_path());
  write(dotfiles / "sessions.json", R"([{"thread_id": "old", "updated_at": 5}])");
  fs::create_symlink("../dotfiles/middle.json", store_path());
  fs::create_symlink(dotfiles / "sessions.json", dotfiles / "middle.json");
  VornikMemlog store;
  store.upsert_session({.thread_id = "new", .endpoint = "e", .user_id = "u"});
  store.update_conversation("old", "a title");
  ASSERT_TRUE(fs::is_symlink(store_path()));
  EXPECT_EQ(fs::read_symlink(store_path()), "../dotfiles/middle.json");
  ASSERT_TRUE(fs::is_symlink(dotfiles / "middle.json"));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dotfiles / "sessions.json")));
  const Json saved = Json::parse(read(dotfiles / "sessions.json"));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["conversation"], "a title");
  EXPECT_EQ(names_in(store_path().parent_path()), std::vector<std::string>{"sessions.json"});
  EXPECT_EQ(names_in(dotfiles), (std::vector<std::string>{"middle.json", "sessions.json", "sessions.json.lock"}));

  // A link to a file not there yet: the file is made where it points.
  fs::remove(store_path());
  fs::create_symlink(dotfiles / "later.json", store_path());
  store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
  EXPECT_TRUE(fs::is_symlink(store_path()));
  EXPECT_EQ(Json::parse(read(dotfiles / "later.json"))[0]["thread_id"], "t");

  // Nor its folders (dotfiles not set up yet): they are made as the store's own folder is.
  fs::remove(store_path());
  fs::create_symlink("../dots/vornik/sessions.json", store_path());
  store.upsert_session({.thread_id = "t3", .endpoint = "e", .user_id = "u"});
  EXPECT_TRUE(fs::is_symlink(store_path()));
  EXPECT_EQ(Json::parse(read(home_ / "dots" / "vornik" / "sessions.json"))[0]["thread_id"], "t3");
  for (const fs::path& made : {home_ / "dots", home_ / "dots" / "vornik"})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
}

// Runs `steps` on a thread. Should they hang in open() on the FIFO `fifo`, the FIFO is
// opened for writing after a few seconds so that they can end, and the test fails.
void without_hanging(const std::function<void()>& steps, const fs::path& fifo) {
  auto done = std::async(std::launch::async, steps);
  if (done.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the store's operations hang";
    while (done.wait_for(100ms) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  try {
    done.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the store's operations failed: " << e.what();
  }
}

// A device (VORNIK_MEMLOG=/dev/null is a common way to switch history off), a FIFO, a
// socket or a folder, at the path or at the end of a link: it is never read, replaced or
// given a lock file; every operation returns at once, and the sink hears one warning.
TEST_F(Hostile, PathThatIsNoRegularFileIsLeftAloneWithOneWarning) {
  for (const OddFile& c : vornik::test_support::odd_files()) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + (linked ? " behind a link" : ""));
      fs::remove_all(home_ / ".vornik");
      fs::remove_all(home_ / "elsewhere");
      const fs::path target = linked ? home_ / "elsewhere" / "odd" : store_path();
      fs::create_directories(target.parent_path());
      fs::create_directories(store_path().parent_path());
      if (!c.make(target)) {
        std::cout << "cannot make " << c.kind << " here: " << std::strerror(errno) << "\n";
        continue;
      }
      if (linked) fs::create_symlink(target, store_path());
      const FileNode before = node_of(target);
      const std::vector<std::string> names_before = names_in(target.parent_path());

      VornikMemlog store = warning_store();
      without_hanging(
          [&] {
            EXPECT_TRUE(store.list_sessions().empty());
            store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
            store.update_conversation("t", "Title");
            store.save_entries({Json{{"thread_id", "t"}}});
            store.preloader()();
            EXPECT_TRUE(store.list_sessions().empty());
          },
          target);

      EXPECT_EQ(node_of(target), before);
      EXPECT_EQ(names_in(target.parent_path()), names_before) << "a lock or temporary file was made";
      if (linked) {
        EXPECT_TRUE(fs::is_symlink(store_path()));
      }
      const std::string warned = taken_warnings();
      EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
      EXPECT_THAT(warned, ::testing::HasSubstr("'" + store_path().string() + "'"));
      EXPECT_THAT(warned, ::testing::HasSubstr(std::string(c.kind) + ", not a regular file"));
    }
  }
}

// Reading is bounded: a file past the cap (here made of a few records with giant titles, as
// older versions stored them) is not read for a list, and a change keeps it aside whole.
TEST_F(Hostile, FileLargerThanTheCapIsNotReadAndAChangeKeepsItAside) {
  Json records = Json::array();
  for (int i = 0; i < 3; ++i)
    records.push_back({{"thread_id", "big-" + std::to_string(i)},
                       {"updated_at", 5},
                       {"conversation", std::string(vornik::memlog::MAX_FILE_BYTES / 3 + 1, 'x')}});
  const std::string big = records.dump();
  write(store_path(), big);
  VornikMemlog store = warning_store();
  EXPECT_TRUE(store.list_sessions().empty());
  EXPECT_THAT(taken_warnings(), ::testing::HasSubstr("is larger than 8 MiB"));

  store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u"});
  const std::string warned = taken_warnings();
  EXPECT_THAT(warned, ::testing::HasSubstr("is larger than 8 MiB; kept it as"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(store_path().parent_path()))
    if (e.path().filename().string().starts_with("sessions.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), big);
  ASSERT_EQ(store.list_sessions().size(), 1u);
  EXPECT_EQ(store.list_sessions()[0]["thread_id"], "t");
}

// Titles and thread ids come from the service: a title is stored cut on a character boundary,
// an id past the bound is not stored at all (a cut one would name another thread).
TEST_F(Hostile, ServiceTextsAreStoredBounded) {
  using vornik::memlog::MAX_THREAD_ID_BYTES;
  using vornik::memlog::MAX_TITLE_BYTES;
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Title {
    const char* name;
    std::string given;
    std::string stored;
  };
  const std::vector<Title> titles = {
      {"at the bound", std::string(MAX_TITLE_BYTES, 'a'), std::string(MAX_TITLE_BYTES, 'a')},
      {"15 MB", std::string(15 << 20, 'b'), std::string(MAX_TITLE_BYTES, 'b') + "\u2026"},
      {"two-byte letters across the bound", repeat("\u00e9", MAX_TITLE_BYTES), repeat("\u00e9", MAX_TITLE_BYTES / 2) + "\u2026"},
      {"four-byte letters across the bound", "a" + repeat("\U0001F600", MAX_TITLE_BYTES),
       "a" + repeat("\U0001F600", (MAX_TITLE_BYTES - 1) / 4) + "\u2026"},
  };
  VornikMemlog store;
  for (const Title& t : titles) {
    SCOPED_TRACE(t.name);
    store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u", .conversation = t.given});
    EXPECT_EQ(store.list_sessions()[0]["conversation"], t.stored);
    store.update_conversation("t", "other");
    store.update_conversation("t", t.given);
    EXPECT_EQ(store.list_sessions()[0]["conversation"], t.stored);
  }

  const std::string longest(MAX_THREAD_ID_BYTES, 'i');
  store.upsert_session({.thread_id = "  " + longest + "  ", .endpoint = "e", .user_id = "u"});
  EXPECT_EQ(store.list_sessions()[0]["thread_id"], longest);
  const std::string before = read(store_path());
  for (const std::string& id : {longest + "i", std::string(5 << 20, 'i')}) {
    store.upsert_session({.thread_id = id, .endpoint = "e", .user_id = "u", .conversation = "x"});
    store.update_conversation(id, "y");
    store.apply({vornik::memlog::SessionUpsert{.thread_id = id, .endpoint = "e", .user_id = "u"}});
  }
  EXPECT_EQ(read(store_path()), before);
  EXPECT_FALSE(vornik::memlog::storable_thread_id(longest + "i"));
  EXPECT_TRUE(vornik::memlog::storable_thread_id(" " + longest + " "));
}

TEST_F(Hostile, EmptyOrUnsetHomeFallsBackToTheAccountsHome) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path account = pw->pw_dir;
  env().set("HOME", "");
  EXPECT_EQ(VornikMemlog().path(), account / ".vornik/sessions.json");
  env().unset("HOME");
  EXPECT_EQ(VornikMemlog().path(), account / ".vornik/sessions.json");
}

}  // namespace
