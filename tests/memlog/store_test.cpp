// The store's operations on a well-formed file.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_home.hpp"

namespace {

using memlog_test::TempHome;
using vornik::memlog::Json;
using vornik::memlog::SessionQuery;
using vornik::memlog::SessionUpsert;
using vornik::memlog::VornikMemlog;

// Fixture for the store tests; the store under test finds its file at store_path() because
// VornikMemlog's default path resolves under the fixture's private home.
class Store : public TempHome {
 protected:
  // Parses the whole store file as written, so a test sees exactly what the store put on disk.
  Json file_json() { return Json::parse(read(store_path())); }

  // A file of records "t<i>" whose updated_at counts down, so file order is newest first.
  void write_records(int count, const std::string& extra = "") {
    Json array = Json::array();
    for (int i = 0; i < count; ++i) {
      Json r = Json::object();
      std::string id = "t";
      id += std::to_string(i);
      r["thread_id"] = id;
      r["endpoint"] = "wss://e";
      r["user_id"] = "u";
      r["updated_at"] = 1700000000 - i;  // numbers count as seconds
      array.push_back(r);
    }
    // The extra text is appended after the JSON, which lets a test leave bytes the store's own
    // writer would not produce, such as a trailing newline.
    write(store_path(), array.dump(2) + extra);
  }
};

// The argument wins, an empty argument or an empty variable counts as unset, a leading "~/"
// expands to the home, and a relative path is kept unchanged. Building a store never creates its
// folder.
TEST_F(Store, PathComesFromArgumentThenEnvironmentThenDefault) {
  EXPECT_EQ(VornikMemlog().path(), home_ / ".vornik/sessions.json");
  env().set("VORNIK_MEMLOG", "");
  EXPECT_EQ(VornikMemlog().path(), home_ / ".vornik/sessions.json");
  env().set("VORNIK_MEMLOG", "~/other/s.json");
  EXPECT_EQ(VornikMemlog().path(), home_ / "other/s.json");
  env().set("VORNIK_MEMLOG", "rel/s.json");
  EXPECT_EQ(VornikMemlog().path(), "rel/s.json");
  EXPECT_EQ(VornikMemlog(std::string("~/x.json")).path(), home_ / "x.json");
  EXPECT_EQ(VornikMemlog(std::string("")).path(), "rel/s.json");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".vornik"));
}

TEST_F(Store, FirstUpsertCreatesFolderAndOneRecordInFixedOrder) {
  VornikMemlog store;
  // The thread id is trimmed ("  t1 " becomes "t1") but the endpoint keeps its trailing space. An
  // absent language is written as "", and branch defaults to "-".
  store.upsert_session({.thread_id = "  t1 ", .endpoint = "wss://e ", .user_id = "u1", .language = std::nullopt});
  const std::string text = read(store_path());
  const std::regex layout(
      "\\[\n  \\{\n    \"thread_id\": \"t1\",\n    \"created_at\": \"([^\"]+)\",\n"
      "    \"endpoint\": \"wss://e \",\n    \"user_id\": \"u1\",\n    \"language\": \"\",\n"
      "    \"cwd\": \"\",\n    \"branch\": \"-\",\n    \"conversation\": \"\",\n"
      "    \"updated_at\": \"([^\"]+)\"\n  \\}\n\\]");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  // On the first write created_at and updated_at are the same stamp.
  EXPECT_EQ(m[1], m[2]);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".vornik").c_str(), &st), 0);
  // The store's folder is created owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Store, BlankThreadIdTouchesNothing) {
  VornikMemlog store;
  // A thread id of only blanks, or a conversation title of only blanks, is ignored before any file
  // or folder is made.
  store.upsert_session({.thread_id = " \t ", .endpoint = "e", .user_id = "u", .language = "en"});
  store.update_conversation("t", "   ");
  store.update_conversation("  ", "title");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".vornik"));
}

TEST_F(Store, UpsertKeepsStoredValuesAndUnknownMembers) {
  write(store_path(), R"([{"thread_id":" t1 ","flag":true,"language":"de","cwd":"/w",
    "branch":"main","conversation":"Old title","created_at":"c","updated_at":"2020-01-01T00:00:00Z"}])");
  VornikMemlog store;
  store.upsert_session({.thread_id = "t1", .endpoint = "e", .user_id = "u", .language = std::nullopt,
                        .cwd = "", .branch = "", .conversation = "   "});
  // The stored " t1 " matches "t1" after trimming and is rewritten trimmed. Empty or blank new
  // values leave language, cwd, branch and conversation as stored, created_at is kept, the unknown
  // "flag" survives, and the new endpoint and user_id are appended after the existing members.
  const Json r = file_json().at(0);
  EXPECT_EQ(r.dump(), Json::parse(R"({"thread_id":"t1","flag":true,"language":"de","cwd":"/w",
    "branch":"main","conversation":"Old title","created_at":"c","updated_at":")" +
                                  r["updated_at"].get<std::string>() + R"(","endpoint":"e","user_id":"u"})")
                          .dump());

  // Non-blank values replace the stored ones, and the conversation is trimmed (" New " becomes
  // "New").
  store.upsert_session({.thread_id = "t1", .endpoint = "e2", .user_id = "u", .language = "fr",
                        .cwd = "/x", .branch = "dev", .conversation = " New "});
  const Json r2 = file_json().at(0);
  EXPECT_EQ(r2["language"], "fr");
  EXPECT_EQ(r2["cwd"], "/x");
  EXPECT_EQ(r2["branch"], "dev");
  EXPECT_EQ(r2["conversation"], "New");
  EXPECT_EQ(r2["endpoint"], "e2");
  EXPECT_EQ(r2["flag"], true);
  EXPECT_EQ(file_json().size(), 1u);
}

TEST_F(Store, UpsertSortsNewestFirstAndKeepsTwoHundred) {
  write_records(200);
  VornikMemlog store;
  // Upsert stamps "new" with the current time, later than every t<i>. The 201 records are sorted
  // newest first and cut to 200, so the oldest (t199, updated_at 1700000000 - 199) drops.
  store.upsert_session({.thread_id = "new", .endpoint = "e", .user_id = "u", .language = "en"});
  const Json all = file_json();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0]["thread_id"], "new");
  EXPECT_EQ(all[1]["thread_id"], "t0");
  EXPECT_EQ(all[199]["thread_id"], "t198");  // t199, the oldest, is gone
}

TEST_F(Store, SortIsStableAndUnreadableTimesComeLast) {
  write(store_path(), R"([
    {"thread_id":"bad","updated_at":"not a date"},
    {"thread_id":"z","updated_at":"2024-01-02T03:04:05Z"},
    {"thread_id":"none"},
    {"thread_id":"plus","updated_at":"2024-01-02T03:04:05+00:00"},
    {"thread_id":"old","updated_at":"1999-01-01"}])");
  const auto listed = VornikMemlog().list_sessions({.limit = 10});
  std::vector<std::string> ids;
  for (const auto& r : listed) ids.push_back(r["thread_id"]);
  // "z" and "plus" name the same instant and keep their file order. "bad" and "none" parse to 0,
  // so they sort after "old" (1999) while still keeping their file order.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "plus", "old", "bad", "none"}));
}

TEST_F(Store, ObjectWithSessionsBecomesBareArrayAndNonRecordsDrop) {
  // Of the five entries under "sessions" only "keep" has a non-empty string thread_id, so 5, "x",
  // the empty id and the array id are dropped.
  write(store_path(), R"({"version":3,"sessions":[5,{"thread_id":""},{"thread_id":[]},"x",
    {"thread_id":"keep","updated_at":"2020-01-01T00:00:00Z"}]})");
  VornikMemlog store;
  ASSERT_EQ(store.load_entries().size(), 1u);
  store.upsert_session({.thread_id = "t2", .endpoint = "e", .user_id = "u", .language = "en"});
  const Json all = file_json();
  // After any write the object wrapper is gone and the file holds a bare array.
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["thread_id"], "t2");
  EXPECT_EQ(all[1]["thread_id"], "keep");
}

TEST_F(Store, UpdateConversationChangesFirstMatchInPlaceWithoutCut) {
  write_records(205);
  VornikMemlog store;
  // Both the id and the title are trimmed before matching and storing.
  store.update_conversation(" t150 ", "  Titel über Straße ");
  const Json all = file_json();
  // All 205 records stay in file order: updating a conversation neither re-sorts nor cuts to 200.
  ASSERT_EQ(all.size(), 205u);
  EXPECT_EQ(all[150]["conversation"], "Titel über Straße");
  EXPECT_TRUE(all[150]["updated_at"].is_string());
  EXPECT_NE(read(store_path()).find("Titel über Straße"), std::string::npos);
}

TEST_F(Store, UpdateConversationForUnknownThreadDoesNotRewrite) {
  write_records(3, "\n");  // a trailing newline the store itself never writes
  const std::string before = read(store_path());
  struct stat st_before {};
  ::stat(store_path().c_str(), &st_before);
  VornikMemlog().update_conversation("missing", "Title");
  struct stat st_after {};
  ::stat(store_path().c_str(), &st_after);
  EXPECT_EQ(read(store_path()), before);
  // Same bytes and same inode show the file was not replaced when no record matched.
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
}

TEST_F(Store, ListFiltersExactlyAndLimitsToAtLeastOne) {
  write(store_path(), R"([
    {"thread_id":"a","endpoint":"e1","user_id":"u1","updated_at":3},
    {"thread_id":"b","endpoint":"e1 ","user_id":"u1","updated_at":2},
    {"thread_id":"c","endpoint":"e2","user_id":"u2","updated_at":1},
    {"thread_id":"d","user_id":"u1","updated_at":4}])");
  VornikMemlog store;
  auto ids = [](const std::vector<Json>& rs) {
    std::string out;
    for (const auto& r : rs) out += r["thread_id"].get<std::string>();
    return out;
  };
  struct Case {
    SessionQuery query;
    std::string expected;
  };
  // Sorted by updated_at the order is d(4), a(3), b(2), c(1). Matching is exact and
  // case-sensitive, so "e1 " and "E1" do not match "e1". An empty endpoint filters nothing, and a
  // limit of zero or less still returns one record.
  const std::vector<Case> cases = {
      {{}, "dabc"},
      {{.endpoint = "e1"}, "a"},
      {{.endpoint = "", .user_id = "u1"}, "dab"},
      {{.endpoint = "e1", .user_id = "u2"}, ""},
      {{.limit = 2}, "da"},
      {{.limit = 0}, "d"},
      {{.limit = -5}, "d"},
      {{.endpoint = "E1"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store.list_sessions(c.query)), c.expected)
        << c.query.endpoint.value_or("-") << "/" << c.query.user_id.value_or("-") << "/" << c.query.limit;
  }
  // The records come back with every stored member.
  EXPECT_EQ(store.list_sessions({.endpoint = "e2"}).at(0).dump(),
            R"({"thread_id":"c","endpoint":"e2","user_id":"u2","updated_at":1})");
}

TEST_F(Store, MissingOrEmptyFileListsNothing) {
  VornikMemlog store;
  // A missing file and an empty file both read as no records.
  EXPECT_TRUE(store.list_sessions().empty());
  write(store_path(), "");
  EXPECT_TRUE(store.list_sessions().empty());
}

}  // namespace
