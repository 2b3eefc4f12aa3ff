// A store object that read the file ahead (or wrote it last) must still see every change made
// to it since: nothing another writer saved in between is lost.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "temp_home.hpp"

namespace {

using memlog_test::TempHome;
using vornik::memlog::format_entries;
using vornik::memlog::Json;
using vornik::memlog::VornikMemlog;

class ReadAhead : public TempHome {
 protected:
  // Records "t0".."t4", newest first, each titled "title-<i>".
  void write_records() {
    Json array = Json::array();
    for (int i = 0; i < 5; ++i) {
      array.push_back({{"thread_id", "t" + std::to_string(i)},
                       {"endpoint", "e"},
                       {"user_id", "u"},
                       {"conversation", "title-" + std::to_string(i)},
                       {"updated_at", 1700000000 - i}});
    }
    write(store_path(), array.dump(2));
  }

  static void upsert(VornikMemlog& store, const std::string& id) {
    store.upsert_session({.thread_id = id, .endpoint = "e", .user_id = "u", .language = "en"});
  }
};

struct Between {
  const char* name;
  std::function<void(ReadAhead&, const std::filesystem::path&)> change;
  std::set<std::string> ids;  // besides the new record
  std::string t3_title;
  bool set_aside = false;
};

TEST_F(ReadAhead, ChangesMadeSinceTheStoreLastSawTheFileAreKept) {
  const std::set<std::string> base = {"t0", "t1", "t2", "t3", "t4"};
  const std::vector<Between> cases = {
      {"nothing", [](ReadAhead&, const std::filesystem::path&) {}, base, "title-3"},
      {"another process adds a record",
       [](ReadAhead&, const std::filesystem::path&) {
         VornikMemlog other;
         upsert(other, "other");
       },
       {"t0", "t1", "t2", "t3", "t4", "other"}, "title-3"},
      {"another process retitles a record",
       [](ReadAhead&, const std::filesystem::path&) { VornikMemlog().update_conversation("t3", "renamed"); },
       base, "renamed"},
      {"an edit by hand that keeps the size",
       [](ReadAhead&, const std::filesystem::path& path) {
         std::string text = read(path);
         const auto at = text.find("title-3");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 7, "TITLE-3");
         write(path, text);
       },
       base, "TITLE-3"},
      {"the file is damaged",
       [](ReadAhead&, const std::filesystem::path& path) { write(path, "[{\"thread_id\": \"t9\", "); }, {}, "",
       true},
  };
  for (const bool by_own_change : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_own_change ? ", after the store's own change" : ", after a read-ahead"));
      std::filesystem::remove_all(store_path().parent_path());
      write_records();
      VornikMemlog store = warning_store();
      if (by_own_change) {
        store.update_conversation("t0", "title-0");  // rewrites the file as the store formats it
      } else {
        store.preloader()();
      }
      c.change(*this, store_path());

      taken_warnings();
      upsert(store, "new");
      const std::string err = taken_warnings();
      EXPECT_EQ(err.find("could not be read") != std::string::npos, c.set_aside) << err;

      const std::string text = read(store_path());
      const Json file = Json::parse(text);
      std::set<std::string> ids;
      for (const auto& r : file) {
        ids.insert(r["thread_id"].get<std::string>());
        if (r["thread_id"] == "t3") {
          EXPECT_EQ(r["conversation"], c.t3_title);
        }
      }
      std::set<std::string> expected = c.ids;
      expected.insert("new");
      EXPECT_EQ(ids, expected);
      EXPECT_EQ(file.size(), expected.size());
      EXPECT_EQ(text, format_entries(std::vector<Json>(file.begin(), file.end())));
    }
  }
}

TEST_F(ReadAhead, TheJobOutlivesItsStore) {
  write_records();
  std::function<void()> job = VornikMemlog().preloader();
  job();
  VornikMemlog store;
  upsert(store, "new");
  EXPECT_EQ(Json::parse(read(store_path())).size(), 6u);
}

}  // namespace
