// Damaged, foreign and unwritable store files: no crash, nothing silently lost.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_home.hpp"
#include "test_process.hpp"

namespace {

using memlog_test::TempHome;
using vornik::memlog::Json;
using vornik::memlog::StoreError;
using vornik::memlog::VornikMemlog;

class Damage : public TempHome {
 protected:
  std::vector<std::filesystem::path> siblings(const std::string& marker) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(store_path().parent_path())) {
      if (e.path().filename().string().find(marker) != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
  void upsert(VornikMemlog& store, const std::string& id) {
    store.upsert_session({.thread_id = id, .endpoint = "e", .user_id = "u", .language = "en"});
  }
};

TEST_F(Damage, UnparsableFileIsSetAsideWithAWarningBeforeANewOneIsWritten) {
  const std::string junk = "[{\"thread_id\": \"t1\", ";  // cut off mid-write
  write(store_path(), junk);
  VornikMemlog store = warning_store();

  // Reading neither moves nor changes it.
  EXPECT_TRUE(store.list_sessions().empty());
  EXPECT_TRUE(siblings(".corrupt-").empty());
  EXPECT_EQ(read(store_path()), junk);

  // The warning goes to the store's sink alone: the library prints nothing itself.
  taken_warnings();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  upsert(store, "t2");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string err = taken_warnings();
  const auto aside = siblings(".corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), junk);
  EXPECT_THAT(err, ::testing::HasSubstr(aside[0].string()));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(Json::parse(read(store_path())).at(0)["thread_id"], "t2");

  // A second damaged file gets its own name; the first copy stays.
  write(store_path(), "\xff\xfe not json");
  upsert(store, "t3");
  EXPECT_THAT(taken_warnings(), ::testing::HasSubstr("could not be read"));
  EXPECT_EQ(siblings(".corrupt-").size(), 2u);
}

TEST_F(Damage, OddShapesReadAsNoRecords) {
  const std::vector<std::string> shapes = {
      R"({"sessions": 5})", R"({"sessions": true})", R"({"sessions": {"thread_id": "x"}})",
      R"({"sessions": "abc"})", R"({"sessions": null})", R"({"other": []})", "42", "\"text\"",
      "null", "[1, \"a\", null, [], {\"thread_id\": null}, {\"thread_id\": 0}]",
  };
  for (const auto& shape : shapes) {
    write(store_path(), shape);
    VornikMemlog store;
    EXPECT_TRUE(store.load_entries().empty()) << shape;
    EXPECT_TRUE(store.list_sessions().empty()) << shape;
    EXPECT_EQ(read(store_path()), shape);
  }
}

TEST_F(Damage, ForeignShapesAreKeptAsideButStoreShapesAreRewritten) {
  struct Case {
    std::string text;
    bool kept_aside;
  };
  const std::vector<Case> cases = {
      {R"({"sessions": 5})", true},
      {"42", true},
      {R"({"sessions": null, "x": 1})", false},
      {R"({"sessions": [], "x": 1})", false},
      {"[1, 2]", false},
      {"  \n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(store_path().parent_path());
    write(store_path(), c.text);
    VornikMemlog store = warning_store();
    upsert(store, "t");
    const std::string err = taken_warnings();
    EXPECT_EQ(siblings(".corrupt-").size(), c.kept_aside ? 1u : 0u) << c.text;
    EXPECT_EQ(err.empty(), !c.kept_aside) << c.text;
    EXPECT_EQ(Json::parse(read(store_path())).size(), 1u) << c.text;
  }
}

TEST_F(Damage, NumericThreadIdsAreRecordsAndMatchByText) {
  write(store_path(), R"([{"thread_id": 17, "updated_at": 5}])");
  VornikMemlog store;
  ASSERT_EQ(store.list_sessions().size(), 1u);
  store.update_conversation("17", "Title");
  const Json r = Json::parse(read(store_path())).at(0);
  EXPECT_EQ(r["thread_id"], 17);
  EXPECT_EQ(r["conversation"], "Title");
}

TEST_F(Damage, UnreadableFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write(store_path(), R"([{"thread_id": "t1"}])");
  std::filesystem::permissions(store_path(), std::filesystem::perms::none);
  VornikMemlog store;
  EXPECT_THROW(upsert(store, "t2"), StoreError);
  std::filesystem::permissions(store_path(), std::filesystem::perms::owner_read);
  EXPECT_EQ(read(store_path()), R"([{"thread_id": "t1"}])");
}

TEST_F(Damage, FolderThatCannotBeCreatedFailsAndLeavesTheStore) {
  write(home_ / "blocker", "a file where a folder should be");
  VornikMemlog store((home_ / "blocker" / "sessions.json").string());
  EXPECT_THROW(upsert(store, "t"), StoreError);
  EXPECT_EQ(read(home_ / "blocker"), "a file where a folder should be");
}

TEST_F(Damage, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  // A file-size limit makes every write past a few bytes fail, as a full disk would.
  write(store_path(), R"([{"thread_id": "t1"}])");
  const std::string before = read(store_path());
  const auto status = vornik::test_support::exit_status_in_fork([] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    VornikMemlog store;
    try {
      store.upsert_session({.thread_id = "t2", .endpoint = "e", .user_id = "u", .language = "en"});
    } catch (const StoreError&) {
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(status, 0) << "the failed write was not reported";
  EXPECT_EQ(read(store_path()), before);
  EXPECT_TRUE(siblings(".tmp").empty());
}

TEST_F(Damage, InvalidUtf8ArgumentIsSavedWithAReplacementCharacter) {
  write(store_path(), R"([{"thread_id": "t1"}])");
  VornikMemlog store;
  store.upsert_session({.thread_id = "t2", .endpoint = "e", .user_id = "u", .language = "en", .conversation = "bad \xc3"});
  const Json saved = Json::parse(read(store_path()));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["conversation"], "bad \uFFFD");
  EXPECT_EQ(saved[1]["thread_id"], "t1");
}

}  // namespace
